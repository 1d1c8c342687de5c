// The app people keep open, in Debian's Chromium at 390×844 against the
// real quillpost-server: a signed-out load that asks nothing, message
// text (line breaks, code, http(s) links and nothing else), runs of
// notifications folded with day headings and exact times, no push card
// when Web Push is off, a question shown expired by the page's own clock,
// feedback in words, the last inbox offline, the unseen count in the
// title (kept by the service, so two screens agree), and notifications
// dismissed and cleared for good.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { launch, axeFindings } = require('./browser');
const { startServer, waitFor } = require('./realserver');

const viewport = { width: 390, height: 844 };
let browser;
let srv;
let session;  // cookies and storage of one signed-in browser

test.before(async () => {
  srv = await startServer();
  browser = await launch();
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  await page.goto(srv.url + '/');
  await srv.signIn(page);
  session = await ctx.storageState();
  await ctx.close();
});

test.after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

// A new context in the signed-in session (fresh: a sign-in of its own
// with a mailed code); errors collects the page's own errors.
async function signedIn({ fresh = false } = {}) {
  const ctx = await browser.newContext({ viewport, storageState: fresh ? undefined : session });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(srv.url + '/');
  if (fresh) await srv.signIn(page);
  else await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
  return { ctx, page, errors };
}

const notify = async (body, tool = '', topic = '') => {
  const r = await srv.api('POST', '/notifications', { body, tool, topic });
  assert.strictEqual(r.status, 200, JSON.stringify(r.body));
  return r.body.id;
};

test('a signed-out load asks nothing that fails and logs nothing', async () => {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  const logged = [];
  const asked = [];
  page.on('console', (m) => logged.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => logged.push(`pageerror: ${e.message}`));
  page.on('requestfailed', (r) => logged.push(`failed: ${r.url()}`));
  page.on('response', (r) => asked.push(`${r.status()} ${new URL(r.url()).pathname}`));
  try {
    await page.goto(srv.url + '/');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.waitForLoadState('networkidle');
    assert.deepStrictEqual(logged, []);
    assert.deepStrictEqual(asked.filter((a) => !/^200 (\/|\/static\/)/.test(a)), []);
    assert.deepStrictEqual(await axeFindings(page), []);
  } finally {
    await ctx.close();
  }
});

test('message text keeps line breaks, shows code, links http(s) and nothing else', async () => {
  const { ctx, page, errors } = await signedIn();
  try {
    await notify('Deploy done\nlog: https://example.com/run/7.\nrun `make test` then\n```\nmake install\n```\n' +
      'javascript:alert(1) <b>bold</b> ftp://example.com/x', 'ci', 'links');
    const card = page.getByRole('article').filter({ hasText: 'Deploy done' });
    await card.waitFor();
    const link = card.getByRole('link');
    assert.strictEqual(await link.count(), 1, 'only the https URL is a link');
    assert.strictEqual(await link.textContent(), 'https://example.com/run/7');
    assert.strictEqual(await link.getAttribute('href'), 'https://example.com/run/7');
    assert.strictEqual(await link.getAttribute('rel'), 'noopener');
    assert.deepStrictEqual(await card.locator('code').allTextContents(), ['make test', 'make install']);
    assert.strictEqual(await card.locator('pre').count(), 1);
    assert.strictEqual(await card.locator('b').count(), 0);
    const text = await card.locator('.rich').innerText();
    assert.match(text, /^Deploy done\nlog: https:\/\/example\.com\/run\/7\.\nrun /);
    assert.match(text, /javascript:alert\(1\) <b>bold<\/b> ftp:\/\/example\.com\/x/);
    assert.deepStrictEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('runs of one tool and topic fold under a day heading; a tap shows the exact time; no push card without Web Push', async () => {
  const { ctx, page, errors } = await signedIn();
  try {
    for (let i = 1; i <= 4; i++) await notify(`Batch job ${i} finished`, 'batch', 'nightly');
    await notify('Coffee is ready', 'kitchen', '');
    for (let i = 5; i <= 6; i++) await notify(`Batch job ${i} finished`, 'batch', 'nightly');
    await page.reload();
    await page.getByText('Batch job 6 finished').waitFor();
    const newer = page.getByRole('article', { name: 'batch · nightly: 2 notifications' });
    const older = page.getByRole('article', { name: 'batch · nightly: 4 notifications' });
    await newer.waitFor();
    await older.getByText('Batch job 4 finished').waitFor();
    assert.strictEqual(await older.getByText('Batch job 1 finished').isVisible(), false, 'folded');
    await older.getByText('3 more from batch · nightly').click();
    await older.getByText('Batch job 1 finished').waitFor();
    assert.strictEqual(await page.getByRole('heading', { name: 'Today' }).count(), 1);

    const time = newer.getByRole('button', { name: 'just now' }).first();
    await time.click();
    await waitFor(async () => /\d{1,2}:\d{2}:\d{2}/.test(await newer.locator('time').first().textContent()), 'the exact time');

    // The service has Web Push off: the app asked it, and offers nothing.
    await waitFor(() => page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/push/key'))), 'the push key asked for');
    assert.strictEqual(await page.getByRole('heading', { name: 'Phone notifications' }).count(), 0);
    assert.strictEqual(await page.getByRole('button', { name: 'Turn on notifications' }).count(), 0);
    assert.deepStrictEqual(await axeFindings(page), []);
    assert.deepStrictEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('a question past its expiry shows expired by the page clock; a used code is refused in words; limits give the real wait', async () => {
  const { ctx, page, errors } = await signedIn();
  try {
    await page.clock.install();
    await page.reload();
    const q = await srv.api('POST', '/questions', { prompt: 'Still there?', options: ['yes', 'no'], timeoutSeconds: 60 });
    const card = page.getByRole('article', { name: 'Still there?' });
    await card.getByRole('button', { name: 'yes' }).waitFor();
    await page.clock.fastForward('02:10');
    await page.getByRole('heading', { name: 'Earlier questions' }).waitFor();
    await card.getByText('Expired', { exact: true }).waitFor();
    assert.strictEqual(await card.getByRole('button', { name: 'yes' }).count(), 0);
    // The service has not expired it yet.
    const inbox = await srv.api('GET', '/inbox');
    assert.strictEqual(inbox.body.questions.find((x) => x.id === q.body.id).state, 'pending');
    assert.deepStrictEqual(errors, []);
  } finally {
    await ctx.close();
  }

  // A code that signed one browser in is used up for the next.
  const one = await browser.newContext({ viewport });
  const two = await browser.newContext({ viewport });
  try {
    const p1 = await one.newPage();
    const p2 = await two.newPage();
    await p1.goto(srv.url + '/');
    let code = '';
    p1.on('request', (r) => { if (r.url().endsWith('/auth/otp/verify')) code = JSON.parse(r.postData()).code; });
    await srv.signIn(p1);
    await p2.goto(srv.url + '/');
    await p2.getByLabel('E-mail address').fill('me@example.com');
    await p2.evaluate(() => { document.querySelector('form[aria-label="Code"]').hidden = false; });
    await p2.getByLabel('The 6-digit code from the e-mail').fill(code);
    await p2.getByRole('button', { name: 'Sign in' }).click();
    await p2.getByText('this code is used up — send a new one').waitFor();

    // Past the sign-in limit for one address, the wait the service gives.
    await p2.getByLabel('E-mail address').fill('limit@example.com');
    for (let i = 0; i < 6; i++) {
      await p2.getByRole('button', { name: 'Send me a code' }).click();
      await p2.getByText(i < 5 ? 'a code is on its way' : 'Too many codes asked for').waitFor();
      if (i < 5) await p2.getByRole('status').filter({ hasText: 'Sending' }).waitFor({ state: 'detached' }).catch(() => {});
    }
    assert.match(await p2.getByRole('alert').textContent(), /Too many codes asked for\. Try again in (59|60) minutes\./);
  } finally {
    await one.close();
    await two.close();
  }
});

test('offline, a reload shows the app and the last inbox marked offline; an answer is not sent, in words; sign-out wipes the copy', async () => {
  const { ctx, page, errors } = await signedIn({ fresh: true });
  try {
    await notify('Kept for the train', 'ci', 'offline');
    await srv.api('POST', '/questions', { prompt: 'Answer offline?', options: ['sure', 'no'], timeoutSeconds: 600 });
    await page.getByRole('article', { name: 'Answer offline?' }).waitFor();
    await page.getByText('Kept for the train').waitFor();
    // The worker controls the page and holds the app's files.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await waitFor(() => page.evaluate(async () => navigator.serviceWorker.controller !== null &&
      (await (await caches.open('quillpost-shell')).keys()).length >= 8), 'the app kept by the worker');

    await ctx.setOffline(true);
    await page.reload();
    await page.locator('#offline').waitFor();
    await page.getByText('Kept for the train').waitFor();
    const card = page.getByRole('article', { name: 'Answer offline?' });
    await card.getByRole('button', { name: 'sure' }).click();
    await card.getByText("can't reach the service; your answer was not sent").waitFor();
    assert.strictEqual(await card.getByRole('button', { name: 'sure' }).isEnabled(), true, 'ready to send again');

    await ctx.setOffline(false);
    await page.reload();
    await page.getByText('Kept for the train').waitFor();
    assert.strictEqual(await page.locator('#offline').isVisible(), false);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    assert.deepStrictEqual(await page.evaluate(() => Object.keys(localStorage)), []);
    assert.deepStrictEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

// Every item seen, so that a test counts from zero.
async function allSeen() {
  const inbox = await srv.api('GET', '/inbox');
  const r = await srv.api('POST', '/inbox/seen', { upTo: inbox.body.lastEventId });
  assert.strictEqual(r.status, 200, JSON.stringify(r.body));
}

const titleIs = (page, title) => waitFor(async () => (await page.title()) === title, `the title "${title}"`);

test('the unseen count in the title rises with a new notification and falls, on both screens, once it is on one', async () => {
  await allSeen();
  const laptop = await signedIn();
  const phone = await signedIn();
  try {
    await titleIs(laptop.page, 'quillpost');
    // Neither screen shows the inbox: nothing is seen.
    await laptop.page.goto(srv.url + '/#/tokens');
    await phone.page.goto(srv.url + '/#/tokens');
    await laptop.page.getByRole('heading', { name: 'API tokens' }).waitFor();
    await phone.page.getByRole('heading', { name: 'API tokens' }).waitFor();
    await notify('Tests passed on main', 'ci', 'unread');
    await titleIs(laptop.page, '(1) quillpost');
    await titleIs(phone.page, '(1) quillpost');
    await notify('Coverage report ready', 'docs', 'unread');
    await titleIs(phone.page, '(2) quillpost');
    assert.strictEqual((await srv.api('GET', '/inbox')).body.unseen, 2);

    // The phone shows the inbox and scrolls to the notifications (below the
    // questions still waiting): both cards are on its screen, marked new
    // until they have been seen.
    await phone.page.getByRole('link', { name: 'Inbox' }).click();
    const card = phone.page.getByRole('article').filter({ hasText: 'Tests passed on main' });
    await card.getByText('New', { exact: true }).waitFor();
    await phone.page.getByRole('heading', { name: 'Notifications' }).evaluate((e) => e.scrollIntoView());
    await titleIs(phone.page, 'quillpost');
    await titleIs(laptop.page, 'quillpost');
    assert.strictEqual(await card.getByText('New', { exact: true }).count(), 0);
    const inbox = await srv.api('GET', '/inbox');
    assert.strictEqual(inbox.body.unseen, 0);
    assert.ok(inbox.body.notifications.filter((n) => n.topic === 'unread').every((n) => n.seen));
    assert.deepStrictEqual(await axeFindings(phone.page), []);
    assert.deepStrictEqual([...laptop.errors, ...phone.errors], []);
  } finally {
    await laptop.ctx.close();
    await phone.ctx.close();
  }
});

test('a dismissed notification and a cleared list stay so after a reload and on the other screen', async () => {
  const laptop = await signedIn();
  const phone = await signedIn();
  try {
    await notify('Disk almost full', 'monitor', 'dismiss');
    await notify('Nightly build 1 finished', 'nightly', 'dismiss');
    await notify('Nightly build 2 finished', 'nightly', 'dismiss');
    const disk = phone.page.getByRole('article').filter({ hasText: 'Disk almost full' });
    await disk.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await disk.waitFor({ state: 'detached' });
    const nightly = (page) => page.getByRole('article', { name: 'nightly · dismiss: 2 notifications' });
    await nightly(laptop.page).waitFor();
    await laptop.page.getByText('Disk almost full').waitFor({ state: 'detached' });
    await phone.page.reload();
    await nightly(phone.page).waitFor();
    assert.strictEqual(await phone.page.getByText('Disk almost full').count(), 0);

    await phone.page.getByRole('button', { name: 'Clear all' }).click();
    await phone.page.getByText('Notifications cleared.').waitFor();
    await nightly(laptop.page).waitFor({ state: 'detached' });
    for (const page of [phone.page, laptop.page]) {
      await page.reload();
      await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
      assert.strictEqual(await page.getByRole('heading', { name: 'Notifications' }).count(), 0);
    }
    // What comes after the clearing is shown.
    await notify('After the clear-out', 'monitor', 'dismiss');
    await laptop.page.getByText('After the clear-out').waitFor();
    assert.deepStrictEqual(await axeFindings(laptop.page), []);
    assert.deepStrictEqual([...laptop.errors, ...phone.errors], []);
  } finally {
    await laptop.ctx.close();
    await phone.ctx.close();
  }
});
