// The phone app in Debian's Chromium against the real quillpost-server
// and the real program: sign-in with the mailed code, answers of each
// kind while `quillpost ask` / `notify --reply` waits (the program prints
// exactly that answer), a new question appearing without reload, an
// answer made through the API showing, a withdrawn question that cannot
// be answered, and a token revoked on the tokens page signing the
// program out. Prints the time from `quillpost ask` to the question on
// the page and the first load's page weight.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { launch, axeFindings } = require('./browser');

const SERVER = process.env.QUILLPOST_SERVER;
const PROGRAM = process.env.QUILLPOST;

let browser;
let dir;
let server;
let url;
let token;

function newestCode(mailDir) {
  const files = fs.existsSync(mailDir) ? fs.readdirSync(mailDir).filter((f) => f.endsWith('.eml')).sort() : [];
  if (files.length === 0) return '';
  const m = /code is (\d{6})/.exec(fs.readFileSync(path.join(mailDir, files[files.length - 1]), 'utf8'));
  return m ? m[1] : '';
}

async function waitFor(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs the program with the API's address and token; resolves to how it ended.
function program(args) {
  const child = spawn(PROGRAM, args, {
    env: { PATH: process.env.PATH, HOME: dir, QUILLPOST_API_URL: url, QUILLPOST_TOKEN: token, QUILLPOST_TOOL: 'test', QUILLPOST_TOPIC: 'browser' },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => child.on('close', (code) => resolve({ code, out, err })));
  return { child, done };
}

async function api(method, p, body) {
  const res = await fetch(url + p, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: res.status === 204 ? null : await res.json() };
}

test.before(async () => {
  assert.ok(SERVER && PROGRAM, 'QUILLPOST_SERVER and QUILLPOST name the binaries');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-real-'));
  const db = path.join(dir, 'server.db');
  execFileSync(SERVER, ['user', 'add', 'me@example.com', '--db', db], { stdio: 'ignore' });
  token = execFileSync(SERVER, ['token', 'create', 'me@example.com', '--name', 'cli', '--db', db]).toString().trim();
  server = spawn(SERVER, ['serve', '--listen', '127.0.0.1:0', '--db', db, '--mail-dir', path.join(dir, 'mail'),
    '--log-level', 'warn']);
  let log = '';
  server.stderr.on('data', (d) => { log += d; });
  url = await waitFor(() => (/listening on (\S+)/.exec(log) || [])[1], 'the server to listen');
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the real server and program, answered in the browser', async () => {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  let bytes = 0;
  page.on('response', async (r) => {
    try { bytes += (await r.body()).length; } catch { /* redirects and 204s carry none */ }
  });
  await page.goto(url + '/');
  await page.waitForLoadState('networkidle');
  const firstLoad = bytes;

  // Sign in with the code from the mail directory.
  await page.getByLabel('E-mail address').fill('me@example.com');
  await page.getByRole('button', { name: 'Send me a code' }).click();
  const code = await waitFor(() => newestCode(path.join(dir, 'mail')), 'the mailed code');
  await page.getByLabel('The 6-digit code from the e-mail').fill(code);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
  assert.deepStrictEqual(await axeFindings(page), []);

  // Single choice: the question appears without reload while ask waits.
  const t0 = Date.now();
  const single = program(['ask', 'Deploy now?', '--options', 'yes,no', '--timeout', '120']);
  const card = page.getByRole('article', { name: 'Deploy now?' });
  try {
    await card.waitFor({ timeout: 15000 });
  } catch (e) {
    // Say why: the program may have ended on an error of its own.
    single.child.kill();
    const ended = await single.done;
    throw new Error(`the question did not appear (program: ${JSON.stringify(ended)}): ${e.message}`);
  }
  const askToPage = Date.now() - t0;
  await card.getByRole('button', { name: 'yes' }).click();
  let r = await single.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":["yes"],"text":""}\n');

  // Multiple choice with a comment.
  const multi = program(['ask', 'Which tests?', '--options', 'unit,e2e,fuzz', '--multiple', '--timeout', '120']);
  const m = page.getByRole('article', { name: 'Which tests?' });
  await m.waitFor();
  await m.getByLabel('unit').check();
  await m.getByLabel('fuzz').check();
  await m.getByLabel('Comment (optional)').fill('quick ones');
  await m.getByRole('button', { name: 'Send' }).click();
  r = await multi.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":["unit","fuzz"],"text":"quick ones"}\n');

  // Free text through notify --reply.
  const free = program(['notify', '--reply', 'Anything else?', '--timeout', '120']);
  const f = page.getByRole('article', { name: 'Anything else?' });
  await f.waitFor();
  await f.getByLabel('Your answer').fill('ship it');
  await f.getByRole('button', { name: 'Send' }).click();
  r = await free.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":[],"text":"ship it"}\n');

  // An answer made through the API shows on the page.
  let q = await api('POST', '/questions', { prompt: 'Merge?', options: ['yes', 'no'], timeoutSeconds: 120 });
  assert.strictEqual(q.status, 200);
  await page.getByRole('article', { name: 'Merge?' }).waitFor();
  assert.strictEqual((await api('POST', `/questions/${q.body.id}/answer`, { selected: ['no'], text: 'wait' })).status, 200);
  await page.getByRole('article', { name: 'Merge?' }).getByText('Answered', { exact: true }).waitFor();

  // A question that has ended (withdrawn: expired) cannot be answered.
  q = await api('POST', '/questions', { prompt: 'Too late?', options: ['a', 'b'], timeoutSeconds: 120 });
  const late = page.getByRole('article', { name: 'Too late?' });
  await late.getByRole('button', { name: 'a' }).waitFor();
  assert.strictEqual((await api('DELETE', `/questions/${q.body.id}`)).status, 204);
  await late.getByText('Expired', { exact: true }).waitFor();
  assert.strictEqual(await late.getByRole('button', { name: 'a' }).count(), 0);
  assert.strictEqual((await api('POST', `/questions/${q.body.id}/answer`, { selected: ['a'], text: '' })).status, 410);

  // Revoking the program's token on the tokens page signs it out.
  await page.goto(url + '/#/tokens');
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Revoke cli' }).click();
  await page.getByText('Revoked cli.').waitFor();
  r = await program(['notify', 'after revoke']).done;
  assert.notStrictEqual(r.code, 0);
  assert.match(r.err, /401|token|sign/i);

  assert.deepStrictEqual(errors, []);
  console.log(`figures: ask to the question on the page ${askToPage} ms; first load ${firstLoad} bytes`);
  await ctx.close();
});
