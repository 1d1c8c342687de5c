// The phone app: views by URL fragment (#/ inbox, #/q/<id> one question,
// #/tokens), sign-in by e-mailed code, answers, live updates.
import { api, ApiError } from './api.js';
import { EventFeed } from './events.js';
import { disablePush, enablePush, pushState } from './push.js';

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
const nav = document.getElementById('nav');

// What the app knows, keyed by id so that events replayed after a
// reconnect replace rather than repeat.
const state = { questions: new Map(), notifications: new Map(), signedIn: false, feed: null, fresh: new Set() };

// Builds an element: h('p', {class: 'x'}, 'text', child...). Text is set
// as text, never parsed as markup.
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

function say(text) {
  statusLine.textContent = text || '';
}

function fail(err) {
  if (err instanceof ApiError && err.status === 401) {
    signedOut();
    return;
  }
  say(err.message || String(err));
}

// "5 min ago", "in 2 h": rough, for people.
function span(ms) {
  const s = Math.round(Math.abs(ms) / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  if (s < 86400) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}
const ago = (iso) => `${span(Date.now() - Date.parse(iso))} ago`;
const left = (iso) => {
  const ms = Date.parse(iso) - Date.now();
  return ms > 0 ? `${span(ms)} left` : 'expiring';
};

function answerText(a) {
  if (!a) return '';
  const parts = [];
  if (a.selected && a.selected.length) parts.push(a.selected.join(', '));
  if (a.text) parts.push(a.text);
  return parts.join(' — ');
}

function meta(item, extra) {
  return h('p', { class: 'meta' },
    item.tool ? h('span', {}, item.tool) : null,
    item.topic ? h('span', {}, item.topic) : null,
    h('span', {}, h('time', { datetime: item.createdAt }, ago(item.createdAt))),
    extra);
}

// One question with its answer form (pending) or its outcome.
function questionCard(q, single) {
  const titleId = `q-${q.id}-title`;
  const card = h('article', { class: `card${state.fresh.has(q.id) ? ' new' : ''}`, 'aria-labelledby': titleId });
  const title = single ? h('h2', { id: titleId }, q.prompt) : h('h3', { id: titleId }, h('a', { href: `#/q/${encodeURIComponent(q.id)}` }, q.prompt));
  const stateWord = q.state === 'pending' ? left(q.expiresAt) : q.state === 'answered' ? 'Answered' : 'Expired';
  card.append(title, meta(q, h('span', { class: `state ${q.state}` }, stateWord)));
  if (q.state === 'answered') {
    card.append(h('p', { class: 'answer' }, h('span', { class: 'muted' }, 'Answer: '), answerText(q.answer)));
    return card;
  }
  if (q.state === 'expired') {
    card.append(h('p', { class: 'muted' }, 'This question can no longer be answered.'));
    return card;
  }
  card.append(answerForm(q));
  return card;
}

function answerForm(q) {
  const err = h('p', { class: 'error', role: 'alert' });
  const options = q.options || [];
  const form = h('form', {});
  const commentId = `c-${q.id}`;
  const send = async (selected) => {
    const text = form.querySelector('textarea') ? form.querySelector('textarea').value.trim() : '';
    if (!selected.length && !text) {
      err.textContent = options.length ? 'Choose an option.' : 'Write an answer.';
      return;
    }
    for (const b of form.querySelectorAll('button, input, textarea')) b.disabled = true;
    err.textContent = '';
    try {
      const answer = await api.answer(q.id, selected, text);
      update({ ...q, state: 'answered', answer });
      say('Answer sent.');
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) return fail(e);
      err.textContent = e.message;
      for (const b of form.querySelectorAll('button, input, textarea')) b.disabled = false;
      if (e instanceof ApiError && (e.status === 409 || e.status === 410)) refresh();
    }
  };
  if (options.length && !q.allowMultiple) {
    const group = h('div', { class: 'options', role: 'group', 'aria-label': 'Options' });
    for (const o of options) group.append(h('button', { type: 'button', onclick: () => send([o]) }, o));
    form.append(group);
  } else if (options.length) {
    const group = h('fieldset', { class: 'options' }, h('legend', { class: 'muted' }, 'Choose any'));
    options.forEach((o, i) => {
      const id = `o-${q.id}-${i}`;
      group.append(h('label', { class: 'check', for: id }, h('input', { type: 'checkbox', id, value: o }), o));
    });
    form.append(group);
  }
  form.append(
    h('label', { for: commentId }, options.length ? 'Comment (optional)' : 'Your answer'),
    h('textarea', { id: commentId, name: 'text', maxlength: '10000' }));
  if (!options.length || q.allowMultiple) {
    form.append(h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Send')));
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const selected = [...form.querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value);
    send(selected);
  });
  form.append(err);
  return form;
}

function notificationCard(n) {
  return h('article', { class: `card${state.fresh.has(n.id) ? ' new' : ''}` }, h('p', {}, n.body), meta(n));
}

const newestFirst = (a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt);

function renderInbox() {
  const qs = [...state.questions.values()].sort(newestFirst);
  const pending = qs.filter((q) => q.state === 'pending');
  const done = qs.filter((q) => q.state !== 'pending');
  const ns = [...state.notifications.values()].sort(newestFirst);
  const view = [h('h2', { id: 'pending-h' }, `Waiting for you (${pending.length})`)];
  view.push(pending.length ? h('section', { 'aria-labelledby': 'pending-h' }, pending.map((q) => questionCard(q, false)))
    : h('p', { class: 'muted' }, 'No question is waiting.'));
  view.push(pushCard());
  if (ns.length) view.push(h('h2', { id: 'notes-h' }, 'Notifications'), h('section', { 'aria-labelledby': 'notes-h' }, ns.map(notificationCard)));
  if (done.length) view.push(h('h2', { id: 'done-h' }, 'Earlier questions'), h('section', { 'aria-labelledby': 'done-h' }, done.map((q) => questionCard(q, false))));
  return view;
}

// The notifications switch; its contents are filled in once the state is known.
function pushCard() {
  const card = h('section', { class: 'card', 'aria-labelledby': 'push-h' }, h('h2', { id: 'push-h' }, 'Phone notifications'));
  const body = h('div', {}, h('p', { class: 'muted' }, 'Checking…'));
  card.append(body);
  pushState().then((s) => {
    body.replaceChildren();
    if (s === 'homescreen') {
      body.append(h('p', {}, 'On iPhone, notifications work from the Home Screen app: tap the Share button, then “Add to Home Screen”, and open quillpost from there.'));
    } else if (s === 'unsupported') {
      body.append(h('p', { class: 'muted' }, 'This browser cannot receive notifications.'));
    } else if (s === 'denied') {
      body.append(h('p', {}, 'Notifications are blocked for this site. Allow them in the browser’s site settings.'));
    } else if (s === 'on') {
      body.append(h('p', {}, 'Notifications are on for this device.'),
        h('button', { type: 'button', onclick: () => disablePush().then(() => { say('Notifications are off.'); render(); }, fail) }, 'Turn off'));
    } else {
      body.append(h('p', {}, 'Get a notification when an agent asks.'),
        h('button', { type: 'button', class: 'primary', onclick: () => enablePush().then(() => { say('Notifications are on.'); render(); }, fail) }, 'Turn on notifications'));
    }
  }, () => body.replaceChildren(h('p', { class: 'muted' }, 'Notifications are not available here.')));
  return card;
}

function renderQuestion(id) {
  const q = state.questions.get(id);
  const back = h('p', {}, h('a', { href: '#/' }, '← Inbox'));
  if (!q) return [back, h('p', {}, 'This question is not in your inbox (it may have been removed).')];
  return [back, questionCard(q, true)];
}

async function renderTokens() {
  const list = h('ul', { class: 'plain' });
  const view = [h('h2', {}, 'API tokens'), h('p', { class: 'muted' }, 'Programs signed in to your account. Revoking one signs it out at once.'), list];
  try {
    const { tokens } = await api.tokens();
    if (!tokens.length) list.append(h('li', { class: 'muted' }, 'No tokens.'));
    for (const t of tokens) {
      list.append(h('li', { class: 'card row' },
        h('div', {}, h('strong', {}, t.name),
          h('p', { class: 'meta' }, h('span', {}, `created ${ago(t.createdAt)}`), h('span', {}, t.lastUsedAt ? `used ${ago(t.lastUsedAt)}` : 'never used'))),
        h('button', {
          type: 'button', 'aria-label': `Revoke ${t.name}`,
          onclick: async () => {
            if (!window.confirm(`Revoke “${t.name}”? Programs using it will be signed out.`)) return;
            try {
              await api.revokeToken(t.name);
              say(`Revoked ${t.name}.`);
              render();
            } catch (e) { fail(e); }
          },
        }, 'Revoke')));
    }
  } catch (e) {
    fail(e);
  }
  return view;
}

function renderSignIn() {
  const err = h('p', { class: 'error', role: 'alert' });
  const email = h('input', { type: 'email', id: 'email', name: 'email', autocomplete: 'email', required: true });
  const code = h('input', { type: 'text', id: 'code', name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', pattern: '[0-9]{6}', maxlength: '6', required: true });
  const codeForm = h('form', { hidden: true, 'aria-label': 'Code' },
    h('label', { for: 'code' }, 'The 6-digit code from the e-mail'), code,
    h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Sign in')));
  const emailForm = h('form', { 'aria-label': 'E-mail' },
    h('label', { for: 'email' }, 'E-mail address'), email,
    h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Send me a code')));
  emailForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.textContent = '';
    try {
      await api.requestCode(email.value.trim());
      codeForm.hidden = false;
      say(`If ${email.value.trim()} has an account, a code is on its way.`);
      code.focus();
    } catch (x) { err.textContent = x.message; }
  });
  codeForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.textContent = '';
    try {
      const { sessionId } = await api.verifyCode(email.value.trim(), code.value.trim());
      await api.startSession(sessionId);
      say('');
      await signedIn();
    } catch (x) { err.textContent = x instanceof ApiError && x.status === 401 ? 'That code is wrong or has expired.' : x.message; }
  });
  return [h('h2', {}, 'Sign in'), h('p', { class: 'muted' }, 'We e-mail you a code; no password.'), emailForm, codeForm, err];
}

let rendering = 0;
async function render() {
  const mine = ++rendering;
  const route = location.hash.replace(/^#/, '') || '/';
  nav.hidden = !state.signedIn;
  for (const a of nav.querySelectorAll('a')) {
    if (a.getAttribute('href') === `#${route}` || (route === '/' && a.getAttribute('href') === '#/')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  let view;
  if (!state.signedIn) view = renderSignIn();
  else if (route.startsWith('/q/')) view = renderQuestion(decodeURIComponent(route.slice(3)));
  else if (route === '/tokens') view = await renderTokens();
  else view = renderInbox();
  if (mine !== rendering) return;
  // Keep the focused control's place when an event redraws the page.
  const focusedId = document.activeElement && document.activeElement.id;
  main.replaceChildren(...view);
  if (focusedId && document.getElementById(focusedId)) document.getElementById(focusedId).focus();
  state.fresh.clear();
}

// Takes in one record from the inbox or the event stream.
function update(q) {
  state.questions.set(q.id, q);
  render();
}

async function refresh() {
  const inbox = await api.inbox();
  state.questions = new Map(inbox.questions.map((q) => [q.id, q]));
  state.notifications = new Map(inbox.notifications.map((n) => [n.id, n]));
  return inbox.lastEventId;
}

async function signedIn() {
  let lastEventId;
  try {
    lastEventId = await refresh();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return signedOut();
    throw e;
  }
  state.signedIn = true;
  if (state.feed) state.feed.stop();
  state.feed = new EventFeed(lastEventId, (kind, record) => {
    if (kind === 'notification') state.notifications.set(record.id, record);
    else state.questions.set(record.id, record);
    if (kind === 'question' || kind === 'notification') state.fresh.add(record.id);
    render();
  }, (s) => say(s === 'live' ? '' : 'Connection lost; reconnecting…'));
  state.feed.start();
  render();
}

function signedOut() {
  state.signedIn = false;
  if (state.feed) state.feed.stop();
  state.feed = null;
  state.questions.clear();
  state.notifications.clear();
  render();
}

document.getElementById('logout').addEventListener('click', async () => {
  try { await api.logout(); } catch { /* signed out either way */ }
  signedOut();
  say('Signed out.');
});

window.addEventListener('hashchange', () => {
  say('');
  render().then(() => main.focus());
});
// Times left and ages move on.
setInterval(() => { if (state.signedIn && !document.querySelector('main :focus')) render(); }, 30000);

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register('/static/sw.js', { scope: '/' }).catch(() => {});
  navigator.serviceWorker.addEventListener('message', (e) => {
    if (e.data && e.data.open) location.hash = `#/q/${encodeURIComponent(e.data.open)}`;
  });
}

signedIn().catch(fail);
