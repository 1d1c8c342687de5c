// The service's API as the page uses it: calls with the signed-in
// session's cookie, where every failure becomes an ApiError whose message
// says, in words, what happened and what to do next; and the event stream
// (EventFeed). One file, so that the first load fetches fewer.

export class ApiError extends Error {
  constructor(status, message, detail = '') {
    super(message);
    this.status = status;
    this.detail = detail;  // the service's own message, for the console
  }
}

// "in 30 seconds", "in 55 minutes", "in 2 hours" for a wait in seconds.
export function inWords(seconds) {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 90) return `in ${s} second${s === 1 ? '' : 's'}`;
  const m = Math.ceil(s / 60);
  if (m < 90) return `in ${m} minutes`;
  const h = Math.round(m / 60);
  return `in ${h} hour${h === 1 ? '' : 's'}`;
}

// The seconds a Retry-After header asks for (a number or an HTTP date),
// or 0 when it says nothing usable.
function retryAfter(res) {
  const v = (res.headers.get('Retry-After') || '').trim();
  if (/^\d+$/.test(v)) return Number(v);
  const at = Date.parse(v);
  return Number.isNaN(at) ? 0 : Math.max(0, (at - Date.now()) / 1000);
}

// Words for a status; a call may give its own for some (words[status]).
function reason(status, wait, words) {
  if (words[status]) return typeof words[status] === 'function' ? words[status](wait) : words[status];
  switch (status) {
    case 0: return 'No connection: can\'t reach the service. Check the connection and try again.';
    case 401: return 'You are signed out. Sign in again.';
    case 403: return 'The service refused this. Reload the page and try again.';
    case 404: return 'Not found: it may have been removed. Reload to see what is there now.';
    case 409: return 'Already answered: the first answer counts.';
    case 410: return 'This question has expired or was withdrawn.';
    case 413: return 'That is too long. Shorten it and send it again.';
    case 422: return 'That is not valid here. Check it and send it again.';
    case 429: return wait ? `Too many tries. Try again ${inWords(wait)}.` : 'Too many tries. Wait a while and try again.';
    default:
      return status >= 500 ? `The service has a problem (error ${status}). Try again in a moment.`
        : `Something went wrong (error ${status}). Reload and try again.`;
  }
}

// Sends one call; resolves to the parsed JSON body (null for 204). words
// overrides the message for some statuses (0: the service not reached).
export async function call(method, path, body, { headers = {}, words = {} } = {}) {
  const init = { method, credentials: 'same-origin', headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, reason(0, 0, words));
  }
  if (res.status === 204) return null;
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const detail = data && typeof data.message === 'string' ? data.message : '';
    throw new ApiError(res.status, reason(res.status, retryAfter(res), words), detail);
  }
  return data;
}

const answerWords = { 0: 'No connection: can\'t reach the service; your answer was not sent. Send it again when the connection is back.' };

export const api = {
  requestCode: (email) => call('POST', '/auth/otp/request', { email }, {
    words: {
      422: 'That does not look like an e-mail address.',
      429: (wait) => `Too many codes asked for. Try again ${wait ? inWords(wait) : 'later'}.`,
    },
  }),
  verifyCode: (email, code) => call('POST', '/auth/otp/verify', { email, code }, {
    words: { 401: 'Wrong or expired code, or this code is used up — send a new one.' },
  }),
  startSession: (sessionId) => call('POST', '/auth/session', {}, { headers: { Token: sessionId } }),
  redeemLink: (code) => call('POST', '/auth/session', {}, {
    headers: { Token: code },
    words: { 401: 'This sign-in link is used up or has expired — ask for a new one, or sign in with a code.' },
  }),
  deviceLink: () => call('POST', '/auth/link', {}, {
    words: { 429: (wait) => `Too many sign-in links made. Try again ${wait ? inWords(wait) : 'later'}.` },
  }),
  logout: () => call('POST', '/auth/logout', {}),
  inbox: () => call('GET', '/inbox?limit=50'),
  // which: {ids: [...]} (at most 100) or {upTo: eventId}; resolves to
  // {marked, unseen}.
  seen: (which) => call('POST', '/inbox/seen', which),
  dismiss: (which) => call('POST', '/inbox/dismiss', which),
  answer: (id, selected, text) => call('POST', `/questions/${encodeURIComponent(id)}/answer`, { selected, text }, { words: answerWords }),
  tokens: () => call('GET', '/tokens'),
  revokeToken: (name) => call('DELETE', `/tokens/${encodeURIComponent(name)}`),
  createToken: (name, scope) => call('POST', '/tokens', { name, scope }),
  sessions: () => call('GET', '/auth/sessions'),
  endSession: (id) => call('DELETE', `/auth/sessions/${encodeURIComponent(id)}`),
  pushKey: () => call('GET', '/push/key'),
  subscribe: (sub) => call('POST', '/push/subscriptions', sub),
  unsubscribe: (endpoint) => call('DELETE', '/push/subscriptions', { endpoint }),
};

// The service's event stream, kept open: the browser reconnects by itself
// with Last-Event-ID; when the stream is closed for good (a restart, an
// error status) it is opened again after a pause from the last event seen,
// so nothing is lost. Items are keyed by id, so a replayed event is no
// duplicate.

const kinds = ['question', 'answered', 'expired', 'notification', 'seen', 'dismissed'];

export class EventFeed {
  // onEvent(kind, record) for every event; onState('live'|'reconnecting').
  constructor(lastEventId, onEvent, onState) {
    this.lastId = lastEventId || '';
    this.onEvent = onEvent;
    this.onState = onState;
    this.source = null;
    this.delay = 1000;
    this.timer = 0;
    this.stopped = false;
  }

  start() {
    if (this.stopped) return;
    const url = this.lastId ? `/events?lastEventId=${encodeURIComponent(this.lastId)}` : '/events';
    const es = new EventSource(url);
    this.source = es;
    es.onopen = () => {
      this.delay = 1000;
      this.onState('live');
    };
    for (const kind of kinds) {
      es.addEventListener(kind, (e) => {
        if (e.lastEventId) this.lastId = e.lastEventId;
        let record;
        try {
          record = JSON.parse(e.data);
        } catch {
          return;
        }
        this.onEvent(kind, record);
      });
    }
    es.onerror = () => {
      this.onState('reconnecting');
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.start(), this.delay);
        this.delay = Math.min(this.delay * 2, 30000);
      }
    };
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.source) this.source.close();
  }
}
