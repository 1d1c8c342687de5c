// Turning on notifications: only when the service sends them (it is asked
// first), only from a tap (iPhone requires it), with instructions for
// adding the app to the Home Screen where Safari needs it.
import { api, ApiError } from './api.js';

let serviceKey = null;  // a promise of the VAPID key, or of '' when Web Push is off

// The service's VAPID public key, or '' when it has Web Push off (404);
// asked once per page. Other failures reject and are asked again later.
export function servicePushKey() {
  if (!serviceKey) {
    serviceKey = api.pushKey().then((r) => r.publicKey || '', (e) => {
      if (e instanceof ApiError && e.status === 404) return '';
      serviceKey = null;
      throw e;
    });
  }
  return serviceKey;
}

export function isIos() {
  return /iPhone|iPad|iPod/.test(navigator.userAgent) ||
    (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
}

export function isStandalone() {
  return window.matchMedia('(display-mode: standalone)').matches || navigator.standalone === true;
}

// What the notifications card should offer: 'unsupported', 'homescreen'
// (iPhone outside the Home Screen app), 'denied', 'on' or 'off'.
export async function pushState() {
  if (isIos() && !isStandalone()) return 'homescreen';
  if (!('serviceWorker' in navigator) || !('PushManager' in window) || !('Notification' in window)) {
    return 'unsupported';
  }
  if (Notification.permission === 'denied') return 'denied';
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.getSubscription();
  return sub ? 'on' : 'off';
}

function keyBytes(b64url) {
  const s = atob(b64url.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

function b64url(buffer) {
  const bytes = new Uint8Array(buffer);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Asks for permission and subscribes; call from a tap's handler only.
export async function enablePush() {
  const permission = await Notification.requestPermission();
  if (permission !== 'granted') throw new Error('Notifications were not allowed.');
  const publicKey = await servicePushKey();
  if (!publicKey) throw new Error('This service does not send notifications.');
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(publicKey) });
  await api.subscribe({
    endpoint: sub.endpoint,
    keys: { p256dh: b64url(sub.getKey('p256dh')), auth: b64url(sub.getKey('auth')) },
  });
}

// At sign-out: the service ends this browser's subscription with its
// session, and the browser forgets it too, so that the next user of the
// browser is offered notifications afresh rather than shown them on.
export async function forgetPush() {
  if (!('serviceWorker' in navigator)) return;
  const reg = await navigator.serviceWorker.getRegistration();
  const sub = reg && reg.pushManager ? await reg.pushManager.getSubscription() : null;
  if (sub) await sub.unsubscribe();
}

export async function disablePush() {
  const reg = await navigator.serviceWorker.ready;
  const sub = await reg.pushManager.getSubscription();
  if (!sub) return;
  await api.unsubscribe(sub.endpoint);
  await sub.unsubscribe();
}
