// Calls to the service's JSON API with the signed-in session's cookie.
// Every failure becomes an ApiError whose message is fit to show as is.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Words for the statuses an answer or a call can meet.
const reasons = {
  401: 'You are signed out. Sign in again.',
  403: 'This request was refused.',
  404: 'Not found: it may have been removed.',
  409: 'Already answered (the first answer counts).',
  410: 'This question has expired or was withdrawn.',
  413: 'That is too long.',
  422: 'That answer is not valid for this question.',
  429: 'Too many tries. Wait a little and try again.',
};

// Sends one call; resolves to the parsed JSON body (null for 204).
export async function call(method, path, body, headers = {}) {
  const init = { method, credentials: 'same-origin', headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'The service cannot be reached. Check the connection.');
  }
  if (res.status === 204) return null;
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const fallback = reasons[res.status] || `The service answered ${res.status}.`;
    const detail = data && typeof data.message === 'string' ? data.message : '';
    const text = reasons[res.status] && detail && res.status !== 401 ? `${fallback} (${detail})` : detail || fallback;
    throw new ApiError(res.status, text);
  }
  return data;
}

export const api = {
  requestCode: (email) => call('POST', '/auth/otp/request', { email }),
  verifyCode: (email, code) => call('POST', '/auth/otp/verify', { email, code }),
  startSession: (sessionId) => call('POST', '/auth/session', {}, { Token: sessionId }),
  logout: () => call('POST', '/auth/logout', {}),
  inbox: () => call('GET', '/inbox?limit=50'),
  answer: (id, selected, text) => call('POST', `/questions/${encodeURIComponent(id)}/answer`, { selected, text }),
  tokens: () => call('GET', '/tokens'),
  revokeToken: (name) => call('DELETE', `/tokens/${encodeURIComponent(name)}`),
  pushKey: () => call('GET', '/push/key'),
  subscribe: (sub) => call('POST', '/push/subscriptions', sub),
  unsubscribe: (endpoint) => call('DELETE', '/push/subscriptions', { endpoint }),
};
