// The service worker: keeps the app's files so that the app opens
// offline, shows a notification for every push (Safari takes the
// permission back otherwise), opens the question on a tap, and answers a
// single-choice question from its action buttons with the signed-in
// session's cookie. Served from /static/ with Service-Worker-Allowed: /.
'use strict';

const shellCache = 'quillpost-shell';
const shell = ['/', '/static/app.css', '/static/app.js', '/static/api.js', '/static/format.js',
  '/static/push.js', '/static/saved.js', '/static/manifest.webmanifest', '/static/icon.svg', '/static/icon-192.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(shellCache).then((c) => c.addAll(shell.map((u) => new Request(u, { cache: 'no-cache' }))))
    .catch(() => {}).then(() => self.skipWaiting()));
});
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// Whether a request is for one of the app's own files (not the API).
function isShell(request) {
  if (request.method !== 'GET') return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && (url.pathname === '/' || url.pathname.startsWith('/static/'));
}

// The app's files come from the network while it answers, so an update is
// seen at once, and each answer is kept; without a network, from the copy.
self.addEventListener('fetch', (event) => {
  if (!isShell(event.request)) return;
  const key = new URL(event.request.url).pathname;
  event.respondWith((async () => {
    try {
      const res = await fetch(event.request);
      if (res.ok) {
        const copy = res.clone();
        event.waitUntil(caches.open(shellCache).then((c) => c.put(key, copy)).catch(() => {}));
      }
      return res;
    } catch (e) {
      const kept = await caches.match(key, { cacheName: shellCache });
      if (kept) return kept;
      throw e;
    }
  })());
});

function maxActions() {
  return (self.Notification && self.Notification.maxActions) || 0;
}

// The notification for one push payload (see the server's push payload).
function notificationFor(p) {
  const tag = `q-${p.id}`;
  const heading = [p.tool, p.topic].filter(Boolean).join(' · ') || 'quillpost';
  const base = { tag, data: p, icon: '/static/icon-192.png', badge: '/static/icon-192.png' };
  switch (p.kind) {
    case 'question': {
      const options = p.options || [];
      const actions = !p.allowMultiple && options.length > 0 && options.length <= maxActions()
        ? options.map((o, i) => ({ action: `option-${i}`, title: o }))
        : [];
      return { title: heading, options: { ...base, body: p.text, actions, requireInteraction: true, renotify: true } };
    }
    case 'answered':
      return { title: heading, options: { ...base, body: p.text ? `Answered: ${p.text}` : 'Answered' } };
    case 'expired':
      return { title: heading, options: { ...base, body: 'This question expired.' } };
    default:
      return { title: heading, options: { ...base, tag: `n-${p.id}`, body: p.text } };
  }
}

self.addEventListener('push', (event) => {
  let p;
  try {
    p = event.data ? event.data.json() : null;
  } catch {
    p = null;
  }
  if (!p || typeof p !== 'object') p = { kind: 'notification', id: 'unknown', text: event.data ? event.data.text() : 'New activity' };
  const n = notificationFor(p);
  event.waitUntil(self.registration.showNotification(n.title, n.options));
});

async function openQuestion(id) {
  const url = new URL(`/#/q/${encodeURIComponent(id)}`, self.location.origin).href;
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  for (const w of windows) {
    if (new URL(w.url).origin === self.location.origin) {
      w.postMessage({ open: id });
      return w.focus();
    }
  }
  return self.clients.openWindow(url);
}

async function answer(p, option) {
  const res = await fetch(`/questions/${encodeURIComponent(p.id)}/answer`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ selected: [option], text: '' }),
  });
  const words = { 409: 'Already answered', 410: 'Expired', 401: 'Signed out: open the app' };
  const body = res.ok ? `Answered: ${option}` : words[res.status] || `Not answered (${res.status})`;
  await self.registration.showNotification(notificationFor(p).title, { tag: `q-${p.id}`, body, data: p });
  if (!res.ok && res.status === 401) await openQuestion(p.id);
}

self.addEventListener('notificationclick', (event) => {
  const p = event.notification.data || {};
  event.notification.close();
  const m = /^option-(\d+)$/.exec(event.action || '');
  if (m && p.kind === 'question' && p.options && p.options[Number(m[1])] !== undefined) {
    event.waitUntil(answer(p, p.options[Number(m[1])]));
    return;
  }
  if (p.id) event.waitUntil(openQuestion(p.id));
});
