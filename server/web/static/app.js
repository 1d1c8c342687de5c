// The phone app: views by URL fragment (#/ inbox, #/q/<id> one question,
// #/tokens, #/device to sign in another device), sign-in by e-mailed code
// or by a one-time link (#/link/<code>), answers, live updates, items
// marked seen once on screen with the page in focus (the count in the
// title and on the app's badge), notifications dismissed and cleared, and
// the last inbox shown offline.
import { api, ApiError, EventFeed } from './api.js';
import { ago, byDay, exactTime, richText, runs, timeLeft } from './format.js';
import { disablePush, enablePush, forgetPush, pushState, servicePushKey } from './push.js';
import { saved } from './saved.js';

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
const nav = document.getElementById('nav');
const offlineMark = document.getElementById('offline');

// What the app knows, keyed by id so that events replayed after a
// reconnect replace rather than repeat. exact: ids whose time is shown to
// the second; drafts: answers being written, by question id; offline: the
// inbox shown is the stored copy; unseen: the service's count of items no
// screen has shown; lastEventId: the inbox's, until the stream moves on.
const state = {
  questions: new Map(), notifications: new Map(), signedIn: false, feed: null, fresh: new Set(),
  exact: new Set(), drafts: new Map(), offline: false, push: null, unseen: 0, lastEventId: '',
};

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

// The status line under the bar: kind 'ok' for a success, 'error' for a
// failure, 'info' otherwise; each looks different.
function say(text, kind = 'info') {
  statusLine.textContent = text || '';
  statusLine.className = `status ${kind}`;
}

function fail(err) {
  if (err instanceof ApiError && err.status === 401) {
    signedOut();
    say(err.message, 'error');
    return;
  }
  if (err instanceof ApiError && err.detail) console.info(`quillpost: ${err.status} ${err.detail}`);
  say(err.message || String(err), 'error');
}

// A question's state as of now: a pending one past its expiry is expired
// even before the service's event says so.
function stateOf(q, now = Date.now()) {
  return q.state === 'pending' && Date.parse(q.expiresAt) <= now ? 'expired' : q.state;
}

function answerText(a) {
  if (!a) return '';
  const parts = [];
  if (a.selected && a.selected.length) parts.push(a.selected.join(', '));
  if (a.text) parts.push(a.text);
  return parts.join(' — ');
}

// The time an item came, as "5 min ago"; a tap shows it to the second.
function when(item) {
  const exact = state.exact.has(item.id);
  return h('button', {
    type: 'button', class: 'when', 'aria-pressed': exact ? 'true' : 'false', title: exactTime(item.createdAt),
    onclick: () => {
      if (state.exact.has(item.id)) state.exact.delete(item.id);
      else state.exact.add(item.id);
      render();
    },
  }, h('time', { datetime: item.createdAt }, exact ? exactTime(item.createdAt) : ago(item.createdAt)));
}

// Whether some of the items have not been on a screen yet.
const unseenAmong = (items) => items.some((it) => it.seen === false);

function meta(item, extra) {
  return h('p', { class: 'meta' },
    item.seen === false ? h('span', { class: 'unseen-mark' }, 'New') : null,
    item.tool ? h('span', {}, item.tool) : null,
    item.topic ? h('span', {}, item.topic) : null,
    when(item),
    extra);
}

// One question with its answer form (pending) or its outcome.
function questionCard(q, single) {
  const titleId = `q-${q.id}-title`;
  const now = stateOf(q);
  const card = h('article', {
    class: `card${state.fresh.has(q.id) ? ' new' : ''}${q.seen === false ? ' unseen' : ''}`, 'aria-labelledby': titleId, 'data-ids': q.id,
  });
  const title = single ? h('h2', { id: titleId, class: 'rich' }, richText(q.prompt))
    : h('h3', { id: titleId }, h('a', { href: `#/q/${encodeURIComponent(q.id)}` }, q.prompt));
  const stateWord = now === 'pending' ? timeLeft(q.expiresAt) : now === 'answered' ? 'Answered' : 'Expired';
  card.append(title, meta(q, h('span', { class: `state ${now}` }, stateWord)));
  if (now === 'answered') {
    card.append(h('p', { class: 'answer' }, h('span', { class: 'muted' }, 'Answer: '), answerText(q.answer)));
    // Who approved, from where: the browser's device or the token's name.
    if (q.answeredBy || q.answeredAt) {
      card.append(h('p', { class: 'meta' }, q.answeredBy ? h('span', {}, `by ${q.answeredBy}`) : null,
        q.answeredAt ? h('time', { datetime: q.answeredAt, title: exactTime(q.answeredAt) }, ago(q.answeredAt)) : null));
    }
    return card;
  }
  if (now === 'expired') {
    card.append(h('p', { class: 'muted' }, 'This question can no longer be answered.'));
    return card;
  }
  card.append(answerForm(q));
  return card;
}

function answerForm(q) {
  const note = h('p', { class: 'note', role: 'status' });
  const options = q.options || [];
  const form = h('form', {});
  const commentId = `c-${q.id}`;
  const controls = () => form.querySelectorAll('button, input, textarea');
  const send = async (selected) => {
    const text = form.querySelector('textarea') ? form.querySelector('textarea').value.trim() : '';
    if (!selected.length && !text) {
      note.className = 'note error';
      note.textContent = options.length ? 'Choose an option.' : 'Write an answer.';
      return;
    }
    for (const b of controls()) b.disabled = true;
    note.className = 'note';
    note.textContent = 'Sending…';
    try {
      const answer = await api.answer(q.id, selected, text);
      state.drafts.delete(q.id);
      update({ ...q, state: 'answered', answer });
      say('Answer sent.', 'ok');
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) return fail(e);
      for (const b of controls()) b.disabled = false;
      note.className = 'note error';
      note.textContent = e.message;
      // The question changed on the service: show it as it is now.
      if (e instanceof ApiError && (e.status === 409 || e.status === 410)) {
        say(e.message, 'error');
        refresh().then(render, fail);
      }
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
  const area = h('textarea', { id: commentId, name: 'text', maxlength: '10000', oninput: (e) => state.drafts.set(q.id, e.target.value) });
  area.value = state.drafts.get(q.id) || '';
  form.append(h('label', { for: commentId }, options.length ? 'Comment (optional)' : 'Your answer'), area);
  if (!options.length || q.allowMultiple) {
    form.append(h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Send')));
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const selected = [...form.querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value);
    send(selected);
  });
  form.append(note);
  return form;
}

// The button that dismisses notifications (one, or a whole run); none
// offline, where nothing can be sent.
function dismissButton(run) {
  if (state.offline) return null;
  return h('div', { class: 'card-actions' },
    h('button', { type: 'button', class: 'quiet', onclick: () => dismiss(run.map((n) => n.id)) },
      run.length === 1 ? 'Dismiss' : `Dismiss all ${run.length}`));
}

function notificationCard(n) {
  return h('article', { class: `card${state.fresh.has(n.id) ? ' new' : ''}${n.seen === false ? ' unseen' : ''}`, 'data-ids': n.id },
    h('div', { class: 'rich' }, richText(n.body)), meta(n), dismissButton([n]));
}

// A run of notifications from one tool and topic: the newest shown, the
// others folded under it. The card on screen shows the whole run (its
// count and its newest), so all of it counts as seen.
function runCard(run) {
  if (run.length === 1) return notificationCard(run[0]);
  const [first, ...rest] = run;
  const who = [first.tool, first.topic].filter(Boolean).join(' · ') || 'Notifications';
  const fresh = run.some((n) => state.fresh.has(n.id));
  return h('article', {
    class: `card group${fresh ? ' new' : ''}${unseenAmong(run) ? ' unseen' : ''}`, 'aria-label': `${who}: ${run.length} notifications`,
    'data-ids': run.map((n) => n.id).join(' '),
  },
  h('div', { class: 'rich' }, richText(first.body)), meta(first),
  h('details', {},
    h('summary', {}, `${rest.length} more from ${who}`),
    h('ul', { class: 'plain folded' }, rest.map((n) => h('li', {}, h('div', { class: 'rich' }, richText(n.body)), meta(n))))),
  dismissButton(run));
}

// Dismisses notifications on the service (at most 100 ids a call), then
// here; the service tells the user's other screens.
async function dismiss(ids) {
  try {
    let unseen = state.unseen;
    for (let i = 0; i < ids.length; i += 100) {
      const r = await api.dismiss({ ids: ids.slice(i, i + 100) });
      unseen = r.unseen;
    }
    for (const id of ids) state.notifications.delete(id);
    state.unseen = unseen;
    keep();
    render();
    say(ids.length === 1 ? 'Dismissed.' : `Dismissed ${ids.length} notifications.`, 'ok');
  } catch (e) {
    fail(e);
  }
}

// Clears every notification up to the last event this page has shown; one
// that came after it stays.
async function clearAll() {
  try {
    const upTo = state.feed && state.feed.lastId ? state.feed.lastId : state.lastEventId;
    const r = await api.dismiss({ upTo: upTo || '0' });
    for (const id of r.marked) state.notifications.delete(id);
    state.unseen = r.unseen;
    keep();
    render();
    say('Notifications cleared.', 'ok');
  } catch (e) {
    fail(e);
  }
}

const newestFirst = (a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt);

// Items under a heading per day; card draws one item (or run).
function daySections(idPrefix, items, card, group) {
  return byDay(items).map(({ day, items: those }, i) => {
    const id = `${idPrefix}-${i}`;
    return h('section', { 'aria-labelledby': id }, h('h3', { id, class: 'day' }, day), (group ? group(those) : those).map(card));
  });
}

function renderInbox() {
  const now = Date.now();
  const qs = [...state.questions.values()].sort(newestFirst);
  const pending = qs.filter((q) => stateOf(q, now) === 'pending');
  const done = qs.filter((q) => stateOf(q, now) !== 'pending');
  const ns = [...state.notifications.values()].sort(newestFirst);
  const view = [h('h2', { id: 'pending-h' }, `Waiting for you (${pending.length})`)];
  view.push(pending.length ? h('section', { 'aria-labelledby': 'pending-h' }, pending.map((q) => questionCard(q, false)))
    : h('p', { class: 'muted' }, 'No question is waiting.'));
  if (!state.offline) view.push(pushCard());
  if (ns.length) {
    view.push(h('div', { class: 'row heading' }, h('h2', { id: 'notes-h' }, 'Notifications'),
      state.offline ? null : h('button', { type: 'button', class: 'quiet', onclick: clearAll }, 'Clear all')),
    ...daySections('notes-d', ns, runCard, runs));
  }
  if (done.length) view.push(h('h2', { id: 'done-h' }, 'Earlier questions'), ...daySections('done-d', done, (q) => questionCard(q, false)));
  scheduleExpiry(pending);
  return view;
}

// Redraws when the first pending question's time runs out, so that it
// shows expired without waiting for the service's event.
let expiryTimer = 0;
function scheduleExpiry(pending) {
  clearTimeout(expiryTimer);
  const next = Math.min(...pending.map((q) => Date.parse(q.expiresAt)));
  if (Number.isFinite(next)) expiryTimer = setTimeout(() => { if (!focusInMain()) render(); }, Math.min(next - Date.now() + 50, 2 ** 31 - 1));
}

// The notifications switch, only when the service sends them; its
// contents are filled in once the service and the browser have said.
function pushCard() {
  const card = h('section', { class: 'card', 'aria-labelledby': 'push-h', hidden: state.push !== 'on' },
    h('h2', { id: 'push-h' }, 'Phone notifications'));
  const body = h('div', {}, h('p', { class: 'muted' }, 'Checking…'));
  card.append(body);
  servicePushKey().then((key) => {
    state.push = key ? 'on' : 'off';
    card.hidden = !key;
    return key ? pushState() : null;
  }).then((s) => {
    if (!s) return;
    body.replaceChildren();
    if (s === 'homescreen') {
      body.append(h('p', {}, 'On iPhone, notifications work from the Home Screen app: tap the Share button, then “Add to Home Screen”, and open quillpost from there.'));
    } else if (s === 'unsupported') {
      body.append(h('p', { class: 'muted' }, 'This browser cannot receive notifications.'));
    } else if (s === 'denied') {
      body.append(h('p', {}, 'Notifications are blocked for this site. Allow them in the browser’s site settings.'));
    } else if (s === 'on') {
      body.append(h('p', {}, 'Notifications are on for this device.'),
        h('button', { type: 'button', onclick: () => disablePush().then(() => { say('Notifications are off.', 'ok'); render(); }, fail) }, 'Turn off'));
    } else {
      body.append(h('p', {}, 'Get a notification when an agent asks.'),
        h('button', { type: 'button', class: 'primary', onclick: () => enablePush().then(() => { say('Notifications are on.', 'ok'); render(); }, fail) }, 'Turn on notifications'));
    }
  }).catch(() => body.replaceChildren(h('p', { class: 'muted' }, 'Notifications are not available here.')));
  return card;
}

function renderQuestion(id) {
  const q = state.questions.get(id);
  const back = h('p', {}, h('a', { href: '#/' }, '← Inbox'));
  if (!q) return [back, h('p', {}, 'This question is not in your inbox (it may have been removed).')];
  return [back, questionCard(q, true)];
}

// What each scope lets a token do, in words.
const scopeWords = {
  agent: 'agent: notifies and asks, cannot answer',
  full: 'full: can answer and read the inbox',
};

// The token last made here, kept until the person is done with it (a
// redraw of the page would otherwise lose the only sight of it).
let madeToken = null;

// What shows the token last made, with the button that puts it away.
function madeTokenView(shown) {
  if (!madeToken) return [];
  return [h('p', {}, `The ${madeToken.scope} token “${madeToken.name}”, shown only this once:`),
    h('pre', {}, h('code', {}, madeToken.token)),
    h('button', { type: 'button', onclick: () => { madeToken = null; shown.replaceChildren(); } }, 'Done')];
}

// The form that makes a token, shown once: an agent's unless full access
// is ticked.
function tokenForm() {
  const name = h('input', { type: 'text', id: 'token-name', name: 'name', maxlength: '200', required: true });
  const full = h('input', { type: 'checkbox', id: 'token-full' });
  const shown = h('div', { 'aria-live': 'polite' });
  shown.append(...madeTokenView(shown));
  const form = h('form', { 'aria-label': 'New token' },
    h('label', { for: 'token-name' }, 'Name'), name,
    h('label', { class: 'check', for: 'token-full' }, full, 'Full access: can answer questions and read the inbox (never give this to an agent)'),
    h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Make a token')), shown);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const made = await api.createToken(name.value.trim(), full.checked ? 'full' : 'agent');
      madeToken = { name: name.value.trim(), scope: made.scope, token: made.token };
      shown.replaceChildren(...madeTokenView(shown));
      say('Token made.', 'ok');
    } catch (x) { fail(x); }
  });
  return form;
}

// The user's signed-in browsers; each but this one can be signed out.
async function sessionList() {
  const list = h('ul', { class: 'plain' });
  try {
    const { sessions } = await api.sessions();
    for (const s of sessions) {
      list.append(h('li', { class: 'card row' },
        h('div', {}, h('strong', {}, s.device || 'a browser'),
          h('p', { class: 'meta' }, s.current ? h('span', {}, 'this browser') : null,
            s.createdAt ? h('span', {}, `signed in ${ago(s.createdAt)}`) : null)),
        s.current ? null : h('button', {
          type: 'button', 'aria-label': `Sign out ${s.device || 'a browser'} (${s.id})`,
          onclick: async () => {
            try {
              await api.endSession(s.id);
              say(`Signed out ${s.device || 'a browser'}.`, 'ok');
              render();
            } catch (e) { fail(e); }
          },
        }, 'Sign out')));
    }
  } catch (e) {
    fail(e);
  }
  return list;
}

async function renderTokens() {
  const list = h('ul', { class: 'plain' });
  const view = [h('h2', {}, 'API tokens'), h('p', { class: 'muted' }, 'Programs signed in to your account. Revoking one signs it out at once.'), list,
    h('h3', {}, 'New token'), tokenForm(),
    h('h2', {}, 'Browsers'), h('p', { class: 'muted' }, 'Browsers signed in to your account, such as your phone.'), await sessionList()];
  try {
    const { tokens } = await api.tokens();
    if (!tokens.length) list.append(h('li', { class: 'muted' }, 'No tokens.'));
    for (const t of tokens) {
      list.append(h('li', { class: 'card row' },
        h('div', {}, h('strong', {}, t.name),
          h('p', { class: 'meta' }, h('span', {}, scopeWords[t.scope] || t.scope),
            h('span', {}, `created ${ago(t.createdAt)}`), h('span', {}, t.lastUsedAt ? `used ${ago(t.lastUsedAt)}` : 'never used'))),
        h('button', {
          type: 'button', 'aria-label': `Revoke ${t.name}`,
          onclick: async () => {
            if (!window.confirm(`Revoke “${t.name}”? Programs using it will be signed out.`)) return;
            try {
              await api.revokeToken(t.name);
              say(`Revoked ${t.name}.`, 'ok');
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

// A QR code as SVG: size×size modules ('1' dark) with a quiet zone of 4,
// black on white in both colour schemes so that cameras read it.
function qrSvg(size, modules, label) {
  const ns = 'http://www.w3.org/2000/svg';
  const side = size + 8;
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${side} ${side}`);
  svg.setAttribute('class', 'qr');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  const back = document.createElementNS(ns, 'rect');
  back.setAttribute('width', String(side));
  back.setAttribute('height', String(side));
  back.setAttribute('fill', '#ffffff');
  let d = '';
  for (let i = 0; i < size * size; i++) {
    if (modules[i] === '1') d += `M${(i % size) + 4} ${Math.floor(i / size) + 4}h1v1h-1z`;
  }
  const dark = document.createElementNS(ns, 'path');
  dark.setAttribute('d', d);
  dark.setAttribute('fill', '#000000');
  svg.append(back, dark);
  return svg;
}

// Signing in another device: a one-time link (5 minutes) and its QR code
// for the other device's camera.
function renderDevice() {
  const out = h('div', {});
  const make = async () => {
    say('Making a link…');
    try {
      const { link, expiresAt, qr } = await api.deviceLink();
      say('');
      out.replaceChildren(
        qrSvg(qr.size, qr.modules, 'QR code of the sign-in link'),
        h('p', {}, 'Scan it with the other device’s camera, or open this link there:'),
        h('p', { class: 'link-text' }, h('code', {}, link)),
        h('p', { class: 'muted' }, `It works once, until ${exactTime(expiresAt)}.`),
        h('div', { class: 'actions' }, h('button', { type: 'button', onclick: make }, 'Make a new link')));
    } catch (e) {
      fail(e);
    }
  };
  out.append(h('div', { class: 'actions' }, h('button', { type: 'button', class: 'primary', onclick: make }, 'Show a sign-in link')));
  return [h('h2', {}, 'Sign in another device'),
    h('p', { class: 'muted' }, 'A link that signs one more browser in to your account, for example your phone, without a code.'), out];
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
    say('Sending…');
    try {
      await api.requestCode(email.value.trim());
      codeForm.hidden = false;
      say(`If ${email.value.trim()} has an account, a code is on its way.`, 'ok');
      code.value = '';
      code.focus();
    } catch (x) {
      say('');
      err.textContent = x.message;
    }
  });
  codeForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.textContent = '';
    say('Signing in…');
    try {
      const { sessionId } = await api.verifyCode(email.value.trim(), code.value.trim());
      await api.startSession(sessionId);
      say('');
      saved.markSignedIn();
      await signedIn();
    } catch (x) {
      say('');
      err.textContent = x.message;
    }
  });
  return [h('h2', {}, 'Sign in'), h('p', { class: 'muted' }, 'We e-mail you a code; no password.'), emailForm, codeForm, err];
}

const focusInMain = () => Boolean(document.querySelector('main :focus'));

let rendering = 0;
async function render() {
  const mine = ++rendering;
  const route = location.hash.replace(/^#/, '') || '/';
  nav.hidden = !state.signedIn;
  offlineMark.hidden = !(state.signedIn && state.offline);
  for (const a of nav.querySelectorAll('a')) {
    if (a.getAttribute('href') === `#${route}` || (route === '/' && a.getAttribute('href') === '#/')) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  let view;
  if (!state.signedIn) view = renderSignIn();
  else if (route.startsWith('/q/')) view = renderQuestion(decodeURIComponent(route.slice(3)));
  else if (route === '/tokens') view = await renderTokens();
  else if (route === '/device') view = renderDevice();
  else view = renderInbox();
  if (mine !== rendering) return;
  // Keep the focused control's place when an event redraws the page.
  const focusedId = document.activeElement && document.activeElement.id;
  main.replaceChildren(...view);
  if (focusedId && document.getElementById(focusedId)) document.getElementById(focusedId).focus();
  state.fresh.clear();
  showCount();
  watchCards();
}

// The unseen count in the title ("(2) quillpost") and on the app's badge
// where the browser has one; offline, counted from the stored copy.
function showCount() {
  let n = 0;
  if (state.signedIn && state.offline) {
    n = [...state.questions.values(), ...state.notifications.values()].filter((it) => it.seen === false).length;
  } else if (state.signedIn) {
    n = state.unseen;
  }
  document.title = n > 0 ? `(${n}) quillpost` : 'quillpost';
  if ('setAppBadge' in navigator) {
    (n > 0 ? navigator.setAppBadge(n) : navigator.clearAppBadge()).catch(() => {});
  }
}

// Seen: a card counts once it has been on screen (half of it, or half the
// window for a tall one) for a second while the page has the focus; the
// service is told its ids, and every screen of the user follows.
const onScreen = new Set();  // the cards on screen now
const told = new Set();      // ids the service has been told, or is being told
let seenTimer = 0;
const watcher = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
  for (const e of entries) {
    const half = Math.min(e.boundingClientRect.height, window.innerHeight) / 2;
    if (e.isIntersecting && e.intersectionRect.height >= half) onScreen.add(e.target);
    else onScreen.delete(e.target);
  }
  noteSeen();
}, { threshold: [0, 0.25, 0.5, 0.75, 1] }) : null;

function watchCards() {
  if (!watcher) return;
  watcher.disconnect();
  onScreen.clear();
  if (!state.signedIn || state.offline) return;
  for (const card of main.querySelectorAll('[data-ids]')) {
    if (card.classList.contains('unseen')) watcher.observe(card);
  }
}

// The unseen ids of the cards on screen, when the page has the focus.
function seenNow() {
  if (!state.signedIn || state.offline || document.visibilityState !== 'visible' || !document.hasFocus()) return [];
  const ids = [];
  for (const card of onScreen) {
    if (!card.isConnected) continue;
    for (const id of card.dataset.ids.split(' ')) {
      const it = state.questions.get(id) || state.notifications.get(id);
      if (it && it.seen === false && !told.has(id)) ids.push(id);
    }
  }
  return ids;
}

function noteSeen() {
  if (seenTimer || !seenNow().length) return;
  seenTimer = setTimeout(tellSeen, 1000);
}

async function tellSeen() {
  seenTimer = 0;
  const ids = seenNow().slice(0, 100);
  if (!ids.length) return;
  for (const id of ids) told.add(id);
  try {
    const r = await api.seen({ ids });
    markSeen(ids, r.unseen);
  } catch {
    // Told again in a while, if they are still on screen then.
    setTimeout(() => {
      for (const id of ids) told.delete(id);
      noteSeen();
    }, 30000);
    return;
  }
  for (const id of ids) told.delete(id);
  noteSeen();
}

// Takes in items marked seen, here or on another screen.
function markSeen(ids, unseen) {
  for (const id of ids) {
    for (const items of [state.questions, state.notifications]) {
      const it = items.get(id);
      if (it) items.set(id, { ...it, seen: true });
    }
  }
  state.unseen = unseen;
  keep();
  if (!focusInMain()) render();
  else showCount();
}
window.addEventListener('focus', noteSeen);
document.addEventListener('visibilitychange', noteSeen);

// Keeps a copy of what the inbox shows now, for offline.
function keep() {
  if (!state.offline) saved.keepInbox([...state.questions.values()], [...state.notifications.values()]);
}

// Takes in one question changed here.
function update(q) {
  state.questions.set(q.id, q);
  keep();
  render();
}

// Reads the inbox and keeps a copy for offline; resolves to the event
// id to follow the stream from.
async function refresh() {
  const inbox = await api.inbox();
  state.questions = new Map(inbox.questions.map((q) => [q.id, q]));
  state.notifications = new Map(inbox.notifications.map((n) => [n.id, n]));
  state.unseen = inbox.unseen || 0;
  state.lastEventId = inbox.lastEventId;
  state.offline = false;
  saved.keepInbox(inbox.questions, inbox.notifications);
  return inbox.lastEventId;
}

// Shows the stored inbox, marked offline, when the service cannot be
// reached; false when there is none.
function showOffline() {
  const copy = saved.inbox();
  if (!copy) return false;
  state.questions = new Map(copy.questions.map((q) => [q.id, q]));
  state.notifications = new Map(copy.notifications.map((n) => [n.id, n]));
  state.signedIn = true;
  state.offline = true;
  say(`Offline: this is the inbox as of ${exactTime(copy.savedAt)}. Answers can’t be sent until the connection is back.`, 'error');
  render();
  return true;
}

async function signedIn() {
  let lastEventId;
  try {
    lastEventId = await refresh();
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return signedOut();
    if (e instanceof ApiError && e.status === 0 && showOffline()) return undefined;
    throw e;
  }
  if (state.offline || statusLine.textContent.startsWith('Offline')) say('');
  state.signedIn = true;
  if (state.feed) state.feed.stop();
  state.feed = new EventFeed(lastEventId, (kind, record) => {
    if (kind === 'seen') return markSeen(record.ids || [], record.unseen);
    if (kind === 'dismissed') {
      for (const id of record.ids || []) state.notifications.delete(id);
      state.unseen = record.unseen;
    } else {
      const items = kind === 'notification' ? state.notifications : state.questions;
      const known = items.get(record.id);
      const isNew = kind === 'question' || kind === 'notification';
      // A new item is unseen; a change keeps what was known of it.
      items.set(record.id, { ...record, seen: known ? known.seen : !isNew });
      if (isNew && !known) {
        state.fresh.add(record.id);
        state.unseen += 1;
      }
    }
    keep();
    render();
    return undefined;
  }, (s) => {
    if (s === 'live') {
      if (statusLine.textContent === 'Connection lost; reconnecting…') say('');
    } else {
      say('Connection lost; reconnecting…', 'error');
    }
  });
  state.feed.start();
  render();
  return undefined;
}

// Forgets the session here: the state, the stored copy, the stream.
function signedOut() {
  state.signedIn = false;
  state.offline = false;
  if (state.feed) state.feed.stop();
  state.feed = null;
  state.questions.clear();
  state.notifications.clear();
  state.drafts.clear();
  state.unseen = 0;
  saved.wipe();
  render();
}

document.getElementById('logout').addEventListener('click', async () => {
  try { await api.logout(); } catch { /* signed out either way */ }
  try { await forgetPush(); } catch { /* the service has ended it already */ }
  signedOut();
  say('Signed out.', 'ok');
});

// Opens a sign-in link: its code is in the fragment (no server sees it
// there, nor a link preview), and is taken off the address at once.
async function redeemLink(code) {
  history.replaceState(null, '', '/#/');
  say('Signing in…');
  try {
    await api.redeemLink(code);
    saved.markSignedIn();
    say('Signed in.', 'ok');
    await signedIn();
  } catch (e) {
    if (saved.signedIn()) await signedIn().catch(() => {});
    else render();
    say(e.message, 'error');
  }
}
const linkCode = () => (/^#\/link\/([A-Za-z0-9_-]+)$/.exec(location.hash) || [])[1];

window.addEventListener('hashchange', () => {
  if (linkCode()) {
    redeemLink(linkCode());
    return;
  }
  say('');
  render().then(() => main.focus());
});
// Back online after showing the stored copy: read the inbox again.
window.addEventListener('online', () => { if (state.offline) signedIn().catch(fail); });
// Times left and ages move on.
setInterval(() => { if (state.signedIn && !focusInMain()) render(); }, 30000);

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register('/static/sw.js', { scope: '/' }).catch(() => {});
  navigator.serviceWorker.addEventListener('message', (e) => {
    if (e.data && e.data.open) location.hash = `#/q/${encodeURIComponent(e.data.open)}`;
  });
}

// A browser that has not signed in asks the service nothing.
if (linkCode()) redeemLink(linkCode());
else if (saved.signedIn()) signedIn().catch(fail);
else render();
