// Signing browsers in without mail, in Debian's Chromium at 390×844
// against the real quillpost-server: the link `quillpost-server user link`
// prints signs a fresh browser in once; "Sign in another device" shows a
// QR code (read back by zbarimg from a screenshot) whose link signs a
// second browser in; on a terminal, `user link` draws a QR code that reads
// back as its link; an agent's API token cannot make such links.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, axeFindings } = require('./browser');
const { startServer } = require('./realserver');

const viewport = { width: 390, height: 844 };
let browser;
let srv;

test.before(async () => {
  srv = await startServer();
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

// Opens url in a fresh context; resolves when the page shows either the
// inbox or the sign-in form.
async function open(url) {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  await page.getByRole('heading', { name: /Waiting for you|Sign in$/ }).waitFor();
  return { ctx, page, errors };
}

const signedInView = async (page) => (await page.getByRole('heading', { name: /Waiting for you/ }).count()) === 1;

test('a link from `user link` signs a fresh browser in once; a second use signs nobody in', async () => {
  const out = execFileSync(process.env.QUILLPOST_SERVER, ['user', 'link', 'phone@example.com', '--public-url', srv.url,
    '--db', path.join(srv.dir, 'server.db')]).toString();
  const lines = out.trimEnd().split('\n');
  const link = lines[lines.length - 1];
  assert.match(link, new RegExp(`^${srv.url.replace(/\./g, '\\.')}/#/link/[A-Za-z0-9_-]{43}$`));
  assert.strictEqual(lines.length, 1, 'no QR code when the output is no terminal');

  const first = await open(link);
  const second = await open(link);
  try {
    assert.ok(await signedInView(first.page), 'the first browser is signed in');
    assert.strictEqual(await first.page.evaluate(() => location.hash), '#/', 'the code is off the address');
    // It is phone@example.com's inbox: a notification to another user is not in it.
    await srv.api('POST', '/notifications', { body: 'For me@example.com only' });
    await first.page.reload();
    await first.page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
    assert.strictEqual(await first.page.getByText('For me@example.com only').count(), 0);

    assert.strictEqual(await signedInView(second.page), false, 'the second use signs nobody in');
    await second.page.getByText('This sign-in link is used up or has expired').waitFor();
    assert.deepStrictEqual(await axeFindings(second.page), []);
    assert.deepStrictEqual([...first.errors, ...second.errors], []);
  } finally {
    await first.ctx.close();
    await second.ctx.close();
  }
});

test('"Sign in another device" shows a QR code whose link signs a second browser in', async () => {
  const out = execFileSync(process.env.QUILLPOST_SERVER, ['user', 'link', 'me@example.com', '--public-url', srv.url,
    '--db', path.join(srv.dir, 'server.db')]).toString().trimEnd().split('\n');
  const laptop = await open(out[out.length - 1]);
  let phone;
  try {
    await laptop.page.getByRole('link', { name: 'Add device' }).click();
    await laptop.page.getByRole('heading', { name: 'Sign in another device' }).waitFor();
    await laptop.page.getByRole('button', { name: 'Show a sign-in link' }).click();
    const qr = laptop.page.getByRole('img', { name: 'QR code of the sign-in link' });
    await qr.waitFor();
    const shown = await laptop.page.locator('.link-text code').textContent();
    assert.match(shown, /\/#\/link\/[A-Za-z0-9_-]{43}$/);
    assert.deepStrictEqual(await axeFindings(laptop.page), []);

    // What a camera reads from the code on the screen.
    const png = path.join(srv.dir, 'qr.png');
    await qr.screenshot({ path: png });
    const read = execFileSync('zbarimg', ['--raw', '-q', png], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    fs.rmSync(png);
    assert.strictEqual(read, shown);

    phone = await open(read);
    assert.ok(await signedInView(phone.page), 'the phone is signed in');
    await srv.api('POST', '/notifications', { body: 'Seen on the phone' });
    await phone.page.getByText('Seen on the phone').waitFor();
    assert.deepStrictEqual([...laptop.errors, ...phone.errors], []);
  } finally {
    await laptop.ctx.close();
    if (phone) await phone.ctx.close();
  }
});

// The modules a terminal shows for the output of `user link` (black on
// white half blocks, two rows a line), as a PBM image 4 pixels a module.
function terminalQrImage(out) {
  const rows = [];
  for (const line of out.split('\n')) {
    if (!line.includes('\x1b[30;47m')) continue;
    const text = line.replace(/\x1b\[[0-9;]*m/g, '').replace(/\r/g, '');
    rows.push([...text].map((c) => c === '█' || c === '▀'), [...text].map((c) => c === '█' || c === '▄'));
  }
  const scale = 4;
  let pbm = `P1\n${rows[0].length * scale} ${rows.length * scale}\n`;
  for (const r of rows) pbm += `${r.flatMap((d) => Array(scale).fill(d ? '1' : '0')).join(' ')}\n`.repeat(scale);
  return pbm;
}

test('on a terminal, `user link` also draws its link as a QR code that reads back as the link', () => {
  const quote = (a) => `'${a.replace(/'/g, "'\\''")}'`;
  const cmd = [process.env.QUILLPOST_SERVER, 'user', 'link', 'me@example.com', '--public-url', srv.url,
    '--db', path.join(srv.dir, 'server.db')].map(quote).join(' ');
  // script(1) runs it on a pseudo-terminal.
  const out = execFileSync('script', ['-qec', cmd, '/dev/null']).toString();
  const lines = out.replace(/\r/g, '').trimEnd().split('\n');
  const link = lines[lines.length - 1];
  assert.match(link, /\/#\/link\/[A-Za-z0-9_-]{43}$/);
  const pbm = path.join(srv.dir, 'terminal-qr.pbm');
  fs.writeFileSync(pbm, terminalQrImage(out));
  const read = execFileSync('zbarimg', ['--raw', '-q', pbm], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  fs.rmSync(pbm);
  assert.strictEqual(read, link);
});

test('an API token cannot make a sign-in link; a browser without a session cannot either', async () => {
  assert.strictEqual((await srv.api('POST', '/auth/link', {})).status, 403);
  const res = await fetch(`${srv.url}/auth/link`, { method: 'POST', headers: { Origin: srv.url } });
  assert.strictEqual(res.status, 401);
});
