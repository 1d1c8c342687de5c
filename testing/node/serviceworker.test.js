// The app's service worker in Debian's Chromium, against the real
// quillpost-server and the real program: a push delivered through the
// DevTools protocol shows a notification; a click opens the question; an
// action button answers it with the session, and the waiting program
// prints that answer. And the subscribe flow up to PushManager.subscribe,
// with a stand-in PushManager (no vendor push service is reachable from a
// test), ending in a subscription the server holds.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { launch } = require('./browser');
const { startServer, waitFor } = require('./realserver');

let browser;
let srv;
test.before(async () => {
  srv = await startServer(['--push-contact', 'mailto:ops@example.com']);
  browser = await launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

test('a push shows a notification; a tap opens the question; an action answers it', async () => {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  await ctx.grantPermissions(['notifications'], { origin: srv.url });
  const page = await ctx.newPage();
  const ask = srv.program(['ask', 'Deploy now?', '--options', 'yes,no', '--timeout', '120']);
  try {
    await page.goto(srv.url + '/');
    await srv.signIn(page);
    const id = await waitFor(async () => {
      const inbox = await srv.api('GET', '/inbox');
      return inbox.body.questions.length ? inbox.body.questions[0].id : '';
    }, 'the question');
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
    const cdp = await ctx.newCDPSession(page);
    const registrations = [];
    cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
    await cdp.send('ServiceWorker.enable');
    const reg = await waitFor(() => registrations.find((r) => r.scopeURL === srv.url + '/' && !r.isDeleted), 'the registration');

    // The payload the server pushes for this question.
    const payload = { kind: 'question', id, text: 'Deploy now?', tool: 'test', topic: 'browser', options: ['yes', 'no'], allowMultiple: false };
    const deliver = () => cdp.send('ServiceWorker.deliverPushMessage', { origin: srv.url, registrationId: reg.registrationId, data: JSON.stringify(payload) });
    const shownNow = () => page.evaluate(async () => {
      const r = await navigator.serviceWorker.ready;
      return (await r.getNotifications()).map((n) => ({ title: n.title, body: n.body, tag: n.tag, actions: n.actions.map((a) => a.title) }));
    });
    // DevTools' delivery is sometimes dropped on a loaded machine (the
    // worker being started as it arrives), as a push service's can be:
    // like one, it delivers again after a while when nothing was shown.
    // The notification has one tag, so a second delivery only replaces it.
    const deliverUntilShown = async (what) => {
      for (let tries = 1; ; ++tries) {
        await deliver();
        try {
          return await waitFor(() => shownNow().then((ns) => (ns.length ? ns : null)), what, 4000);
        } catch (e) {
          if (tries === 4) throw e;
        }
      }
    };
    const shown = await deliverUntilShown('a notification');
    const maxActions = await page.evaluate(() => Notification.maxActions);
    assert.deepStrictEqual(shown, [{ title: 'test · browser', body: 'Deploy now?', tag: `q-${id}`, actions: maxActions >= 2 ? ['yes', 'no'] : [] }]);

    // A tap on the notification itself opens the question in the app.
    const worker = ctx.serviceWorkers()[0] || await ctx.waitForEvent('serviceworker');
    const click = (action) => worker.evaluate(async (act) => {
      const [n] = await self.registration.getNotifications();
      self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n, action: act }));
    }, action);
    await page.goto(srv.url + '/#/tokens');
    await click('');
    await waitFor(() => page.evaluate((want) => location.hash === want, `#/q/${id}`), 'the question view');
    await page.getByRole('heading', { name: 'Deploy now?' }).waitFor();

    // A tap on an action button answers from the worker with the cookie
    // (and the app's Origin, or the server refuses it), and the waiting
    // program prints that answer. The tap above closed the first
    // notification; the second (of the same tag) is shown only once that
    // close has been carried out, or the close could take it too.
    await waitFor(() => shownNow().then((ns) => ns.length === 0), 'the first notification closed');
    await deliverUntilShown('the second notification');
    await click('option-1');
    const ended = await ask.done;
    assert.strictEqual(ended.code, 0, ended.err);
    assert.strictEqual(ended.out, '{"selected":["no"],"text":""}\n');
    // The notification now says it was answered.
    const after = await waitFor(() => shownNow().then((ns) => (ns.length && ns[0].body === 'Answered: no' ? ns.map((n) => n.body) : null)), 'the answered notification');
    assert.deepStrictEqual(after, ['Answered: no']);
  } finally {
    ask.child.kill();
    await ctx.close();
  }
});

test('turning notifications on asks permission on a tap and posts the subscription', async () => {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  // A stand-in PushManager: the browser's vendor push service is not
  // reachable from a test. Its keys are a real P-256 point and 16 bytes,
  // which the server checks.
  const ecdh = crypto.createECDH('prime256v1');
  const p256dh = ecdh.generateKeys();
  await ctx.addInitScript((point) => {
    let sub = null;
    globalThis.__asked = [];
    Notification.requestPermission = async () => { globalThis.__asked.push('permission'); return 'granted'; };
    PushManager.prototype.getSubscription = async () => sub;
    PushManager.prototype.subscribe = async (opts) => {
      globalThis.__asked.push({ userVisibleOnly: opts.userVisibleOnly, keyLength: opts.applicationServerKey.byteLength });
      sub = { endpoint: 'https://push.example.com/send/abc', getKey: (k) => (k === 'p256dh' ? new Uint8Array(point).buffer : new Uint8Array(16).fill(7).buffer), unsubscribe: async () => true };
      return sub;
    };
  }, [...p256dh]);
  const page = await ctx.newPage();
  try {
    await page.goto(srv.url + '/');
    await srv.signIn(page);
    const button = page.getByRole('button', { name: 'Turn on notifications' });
    await button.waitFor();
    assert.deepStrictEqual(await page.evaluate(() => globalThis.__asked), [], 'nothing asked before the tap');
    await button.click();
    await page.getByText('Notifications are on for this device.').waitFor();
    assert.deepStrictEqual(await page.evaluate(() => globalThis.__asked), ['permission', { userVisibleOnly: true, keyLength: 65 }]);
    // The server holds the subscription: deleting it finds it (once).
    assert.strictEqual((await srv.api('DELETE', '/push/subscriptions', { endpoint: 'https://push.example.com/send/abc' })).status, 204);
    assert.strictEqual((await srv.api('DELETE', '/push/subscriptions', { endpoint: 'https://push.example.com/send/abc' })).status, 404);
  } finally {
    await ctx.close();
  }
});

test('on iPhone outside the Home Screen app, the app explains how to add it', async () => {
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1',
  });
  const page = await ctx.newPage();
  try {
    await page.goto(srv.url + '/');
    await srv.signIn(page);
    await page.getByText('Add to Home Screen').waitFor();
  } finally {
    await ctx.close();
  }
});
