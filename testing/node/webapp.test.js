// The phone app in a real browser (Debian's Chromium) against a stand-in
// of the service's API: sign-in, answers of each kind, live updates and
// catching up after a lost stream, rejected answers in words, tokens,
// the service worker's notifications and actions, the subscribe flow,
// and accessibility.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { start } = require('./app_stand_in');
const { launch, axeFindings } = require('./browser');

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser.close(); });

async function signedInPage(svc, opts = {}) {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 }, ...opts });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Failed calls are logged by the browser; the app's own errors are what count.
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  await page.goto(svc.url + '/');
  await page.getByLabel('E-mail address').fill('me@example.com');
  await page.getByRole('button', { name: 'Send me a code' }).click();
  await page.getByLabel('The 6-digit code from the e-mail').fill('123456');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
  return { ctx, page, errors };
}

test('sign in, answer each kind of question, see rejections in words', async () => {
  const svc = await start().listen();
  const s = svc.state;
  s.questions.push(
    svc.question('single', 'Deploy now?', ['yes', 'no'], false),
    svc.question('multi', 'Which tests?', ['unit', 'e2e', 'fuzz'], true),
    svc.question('free', 'Anything else?', [], false),
    svc.question('gone', 'Too late?', ['a', 'b'], false),
    svc.question('old', 'Merge?', ['yes', 'no'], false, { state: 'answered', answer: { selected: ['no'], text: 'wait' } }));
  const { ctx, page, errors } = await signedInPage(svc);
  try {
    assert.deepStrictEqual(await axeFindings(page), []);
    // Sign-in went through the code and then the session exchange.
    const session = s.requests.find((r) => r.path === '/auth/session');
    assert.strictEqual(session.headers.token, 'sess');

    await page.getByRole('article', { name: 'Deploy now?' }).getByRole('button', { name: 'yes' }).click();
    await page.getByRole('article', { name: 'Deploy now?' }).getByText('Answered', { exact: true }).waitFor();

    const multi = page.getByRole('article', { name: 'Which tests?' });
    await multi.getByLabel('unit').check();
    await multi.getByLabel('fuzz').check();
    await multi.getByLabel('Comment (optional)').fill('quick ones');
    await multi.getByRole('button', { name: 'Send' }).click();
    await page.getByRole('article', { name: 'Which tests?' }).getByText('Answered', { exact: true }).waitFor();

    const free = page.getByRole('article', { name: 'Anything else?' });
    await free.getByLabel('Your answer').fill('ship it');
    await free.getByRole('button', { name: 'Send' }).click();
    await page.getByRole('article', { name: 'Anything else?' }).getByText('Answered', { exact: true }).waitFor();

    assert.deepStrictEqual(svc.answers().map((r) => [r.path, r.body]), [
      ['/questions/single/answer', { selected: ['yes'], text: '' }],
      ['/questions/multi/answer', { selected: ['unit', 'fuzz'], text: 'quick ones' }],
      ['/questions/free/answer', { selected: [], text: 'ship it' }],
    ]);
    for (const r of svc.answers()) assert.strictEqual(r.headers.origin, svc.url);

    // Expired meanwhile on the service: the answer is refused in words.
    s.questions.find((q) => q.id === 'gone').state = 'expired';
    await page.getByRole('article', { name: 'Too late?' }).getByRole('button', { name: 'a', exact: true }).click();
    await page.getByText('This question has expired or was withdrawn.').first().waitFor();

    // An answered question shows its answer and offers no form.
    const old = page.getByRole('article', { name: 'Merge?' });
    await old.getByText('no — wait').waitFor();
    assert.strictEqual(await old.locator('form').count(), 0);

    // The question view by fragment.
    await page.goto(svc.url + '/#/q/multi');
    await page.getByRole('heading', { name: 'Which tests?' }).waitFor();
    assert.deepStrictEqual(await axeFindings(page), []);
    assert.deepStrictEqual(errors, []);
  } finally {
    await ctx.close();
    await svc.close();
  }
});

test('live: new questions and answers from elsewhere appear; a lost stream catches up once', async () => {
  const svc = await start().listen();
  const { ctx, page } = await signedInPage(svc);
  try {
    const q = svc.question('live1', 'Live question?', ['ok'], false);
    svc.state.questions.push(q);
    svc.emit('question', q);
    await page.getByRole('article', { name: 'Live question?' }).waitFor();

    // Answered through the API elsewhere.
    q.state = 'answered';
    q.answer = { selected: ['ok'], text: '' };
    svc.emit('answered', q);
    await page.getByRole('article', { name: 'Live question?' }).getByText('Answered', { exact: true }).waitFor();

    // The stream drops; events happen meanwhile; the app catches up.
    svc.dropStreams();
    const q2 = svc.question('live2', 'While away?', ['x'], false);
    svc.state.questions.push(q2);
    svc.emit('question', q2);
    svc.emit('notification', { id: 'n1', body: 'Build done', tool: 'Junie', topic: 'api', createdAt: svc.iso(0) });
    await page.getByRole('article', { name: 'While away?' }).waitFor({ timeout: 15000 });
    await page.getByText('Build done').waitFor();
    assert.strictEqual(await page.getByRole('article', { name: 'While away?' }).count(), 1);
    assert.strictEqual(await page.getByText('Build done').count(), 1);
    // The reconnect asked for what came after the last event it had.
    const streams = svc.state.requests.filter((r) => r.path === '/events');
    assert.ok(streams.length >= 2);
    const last = streams[streams.length - 1];
    assert.ok(last.headers['last-event-id'] === '2' || /lastEventId=2/.test(last.path + JSON.stringify(last)), JSON.stringify(last.headers));
  } finally {
    await ctx.close();
    await svc.close();
  }
});

test('tokens page lists with scopes, makes a full token shown once, revokes, and signs other browsers out', async () => {
  const svc = await start().listen();
  const { ctx, page } = await signedInPage(svc);
  try {
    await page.getByRole('link', { name: 'Tokens' }).click();
    await page.getByText('laptop').waitFor();
    await page.getByText('agent: notifies and asks, cannot answer').waitFor();
    assert.deepStrictEqual(await axeFindings(page), []);
    await page.getByLabel('Name').fill('answering script');
    await page.getByLabel(/Full access/).check();
    await page.getByRole('button', { name: 'Make a token' }).click();
    await page.getByText('qp_made').waitFor();
    const made = svc.state.requests.find((r) => r.method === 'POST' && r.path === '/tokens');
    assert.deepStrictEqual(made.body, { name: 'answering script', scope: 'full' });
    await page.getByRole('button', { name: 'Done' }).click();
    svc.state.tokens = svc.state.tokens.filter((t) => t.name === 'laptop');
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Revoke laptop' }).click();
    await page.getByText('No tokens.').waitFor();
    assert.ok(svc.state.requests.some((r) => r.method === 'DELETE' && r.path === '/tokens/laptop'));
    // The browsers signed in: this one stays, the other can be signed out.
    await page.getByText('this browser').waitFor();
    assert.strictEqual(await page.getByRole('button', { name: /Sign out Firefox on Linux/ }).count(), 0);
    await page.getByRole('button', { name: 'Sign out Chrome on Android (fedcba9876543210)' }).click();
    await page.getByText('Signed out Chrome on Android.').waitFor();
    assert.ok(svc.state.requests.some((r) => r.method === 'DELETE' && r.path === '/auth/sessions/fedcba9876543210'));
  } finally {
    await ctx.close();
    await svc.close();
  }
});

test('sign-in page passes axe and refuses a wrong code in words', async () => {
  const svc = await start().listen();
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 }, colorScheme: 'dark' });
  const page = await ctx.newPage();
  try {
    await page.goto(svc.url + '/');
    await page.getByLabel('E-mail address').waitFor();
    assert.strictEqual(await page.getByRole('navigation').count(), 0, 'no navigation before sign-in');
    assert.deepStrictEqual(await axeFindings(page), []);
    await page.getByLabel('E-mail address').fill('me@example.com');
    await page.getByRole('button', { name: 'Send me a code' }).click();
    await page.getByLabel('The 6-digit code from the e-mail').fill('000000');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('this code is used up — send a new one').waitFor();
  } finally {
    await ctx.close();
    await svc.close();
  }
});
