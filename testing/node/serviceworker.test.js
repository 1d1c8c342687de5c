// The app's service worker in Debian's Chromium: a push delivered through
// the DevTools protocol shows a notification; a click opens the question;
// an action button answers it with the session. And the subscribe flow up
// to PushManager.subscribe, with a stand-in PushManager (no vendor push
// service is reachable from a test).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { start } = require('./app_stand_in');
const { launch } = require('./browser');

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser.close(); });

async function signIn(page, svc) {
  await page.goto(svc.url + '/');
  await page.getByLabel('E-mail address').fill('me@example.com');
  await page.getByRole('button', { name: 'Send me a code' }).click();
  await page.getByLabel('The 6-digit code from the e-mail').fill('123456');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
}

async function until(fn, what) {
  for (let i = 0; i < 200; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

test('a push shows a notification; a tap opens the question; an action answers it', async () => {
  const svc = await start().listen();
  const q = svc.question('q_sw', 'Deploy now?', ['yes', 'no'], false);
  svc.state.questions.push(q);
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  await ctx.grantPermissions(['notifications'], { origin: svc.url });
  const page = await ctx.newPage();
  try {
    await signIn(page, svc);
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
    const cdp = await ctx.newCDPSession(page);
    const registrations = [];
    cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
    await cdp.send('ServiceWorker.enable');
    const reg = await until(() => registrations.find((r) => r.scopeURL === svc.url + '/' && !r.isDeleted), 'the registration');

    const payload = { kind: 'question', id: 'q_sw', text: 'Deploy now?', tool: 'Claude Code', topic: 'shop', options: ['yes', 'no'], allowMultiple: false };
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: svc.url, registrationId: reg.registrationId, data: JSON.stringify(payload) });
    const shown = await until(() => page.evaluate(async () => {
      const r = await navigator.serviceWorker.ready;
      return (await r.getNotifications()).map((n) => ({ title: n.title, body: n.body, tag: n.tag, actions: n.actions.map((a) => a.title) }));
    }).then((ns) => (ns.length ? ns : null)), 'a notification');
    const maxActions = await page.evaluate(() => Notification.maxActions);
    assert.deepStrictEqual(shown, [{ title: 'Claude Code · shop', body: 'Deploy now?', tag: 'q-q_sw', actions: maxActions >= 2 ? ['yes', 'no'] : [] }]);

    // A tap on the notification itself opens the question in the app.
    const worker = ctx.serviceWorkers()[0] || await ctx.waitForEvent('serviceworker');
    const click = (action) => worker.evaluate(async (act) => {
      const [n] = await self.registration.getNotifications();
      self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n, action: act }));
    }, action);
    await page.goto(svc.url + '/#/tokens');
    await click('');
    await until(() => page.evaluate(() => location.hash === '#/q/q_sw'), 'the question view');
    await page.getByRole('heading', { name: 'Deploy now?' }).waitFor();

    // A tap on an action button answers from the worker with the cookie.
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: svc.url, registrationId: reg.registrationId, data: JSON.stringify(payload) });
    await until(() => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications()).length > 0), 'the second notification');
    await click('option-1');
    const answer = await until(() => svc.answers()[0], 'the answer');
    assert.deepStrictEqual(answer.body, { selected: ['no'], text: '' });
    assert.strictEqual(answer.headers.origin, svc.url);
    // The notification now says it was answered.
    const after = await until(() => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => n.body)).then((b) => (b[0] === 'Answered: no' ? b : null)), 'the answered notification');
    assert.deepStrictEqual(after, ['Answered: no']);
  } finally {
    await ctx.close();
    await svc.close();
  }
});

test('turning notifications on asks permission on a tap and posts the subscription', async () => {
  const svc = await start().listen();
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  // A stand-in PushManager: the browser's vendor push service is not
  // reachable from a test.
  await ctx.addInitScript(() => {
    let sub = null;
    const bytes = (n, v) => new Uint8Array(n).fill(v).buffer;
    globalThis.__asked = [];
    Notification.requestPermission = async () => { globalThis.__asked.push('permission'); return 'granted'; };
    PushManager.prototype.getSubscription = async () => sub;
    PushManager.prototype.subscribe = async (opts) => {
      globalThis.__asked.push({ userVisibleOnly: opts.userVisibleOnly, keyLength: opts.applicationServerKey.byteLength });
      sub = { endpoint: 'https://push.example.com/send/abc', getKey: (k) => (k === 'p256dh' ? bytes(65, 4) : bytes(16, 7)), unsubscribe: async () => true };
      return sub;
    };
  });
  const page = await ctx.newPage();
  try {
    await signIn(page, svc);
    const button = page.getByRole('button', { name: 'Turn on notifications' });
    await button.waitFor();
    assert.deepStrictEqual(await page.evaluate(() => globalThis.__asked), [], 'nothing asked before the tap');
    await button.click();
    await page.getByText('Notifications are on for this device.').waitFor();
    assert.deepStrictEqual(await page.evaluate(() => globalThis.__asked), ['permission', { userVisibleOnly: true, keyLength: 65 }]);
    assert.deepStrictEqual(svc.state.subscriptions, [{
      endpoint: 'https://push.example.com/send/abc',
      keys: { p256dh: Buffer.alloc(65, 4).toString('base64url'), auth: Buffer.alloc(16, 7).toString('base64url') },
    }]);
  } finally {
    await ctx.close();
    await svc.close();
  }
});

test('on iPhone outside the Home Screen app, the app explains how to add it', async () => {
  const svc = await start().listen();
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1',
  });
  const page = await ctx.newPage();
  try {
    await signIn(page, svc);
    await page.getByText('Add to Home Screen').waitFor();
  } finally {
    await ctx.close();
    await svc.close();
  }
});
