// What this browser keeps between loads: whether it is signed in (so a
// signed-out load asks the service nothing) and the last inbox read (shown,
// marked offline, when the service cannot be reached). Both are wiped at
// sign-out. Storage that is full or refused keeps nothing, silently.

const signedInKey = 'quillpost.signedIn';
const inboxKey = 'quillpost.inbox';

function get(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function put(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch { /* nothing kept */ }
}

export const saved = {
  signedIn: () => get(signedInKey) === '1',
  markSignedIn: () => put(signedInKey, '1'),

  // The inbox as last read ({questions, notifications, savedAt}) or null.
  inbox() {
    try {
      const v = JSON.parse(get(inboxKey) || 'null');
      return v && Array.isArray(v.questions) && Array.isArray(v.notifications) ? v : null;
    } catch {
      return null;
    }
  },
  keepInbox: (questions, notifications) => put(inboxKey, JSON.stringify({ questions, notifications, savedAt: new Date().toISOString() })),

  wipe() {
    try {
      localStorage.removeItem(signedInKey);
      localStorage.removeItem(inboxKey);
    } catch { /* nothing kept */ }
  },
};
