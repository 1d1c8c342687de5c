// A stand-in for the service's API as the phone app uses it, serving the
// app's own files from server/web/ with the service's security headers.
// Browser tests drive the app against it: it records what the app sends
// and lets a test push events down the app's event stream.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const web = path.resolve(__dirname, '../../server/web');
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.webmanifest': 'application/manifest+json',
};
// The same policy as server/web/assets.h.
const csp = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

function iso(offsetMs) {
  return new Date(Date.now() + offsetMs).toISOString().replace(/\.\d+Z$/, 'Z');
}

function question(id, prompt, options, allowMultiple, extra = {}) {
  return {
    id, prompt, options, allowMultiple, tool: 'Claude Code', topic: 'shop',
    createdAt: iso(-60000), expiresAt: iso(3600000), state: 'pending', answer: null, ...extra,
  };
}

function start() {
  const st = {
    signedIn: false,
    questions: [],
    notifications: [],
    tokens: [{ name: 'laptop', scope: 'agent', createdAt: iso(-86400000), lastUsedAt: iso(-60000) }],
    sessions: [
      { id: '0123456789abcdef', device: 'Firefox on Linux', createdAt: iso(-60000), expiresAt: iso(86400000), current: true },
      { id: 'fedcba9876543210', device: 'Chrome on Android', createdAt: iso(-86400000), expiresAt: iso(86400000), current: false },
    ],
    events: [],        // every event sent: {id, kind, record}
    streams: new Set(),
    requests: [],      // {method, path, body, headers}
    subscriptions: [],
  };
  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(body === undefined ? '' : JSON.stringify(body));
  };
  const unseen = () => [...st.questions, ...st.notifications].filter((x) => x.seen === false).length;
  const writeEvent = (res, e) => res.write(`event: ${e.kind}\nid: ${e.id}\ndata: ${JSON.stringify(e.record)}\n\n`);
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const u = new URL(req.url, 'http://stand-in');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      st.requests.push({ method: req.method, path: u.pathname, body, headers: req.headers });
      if (req.method === 'GET' && (u.pathname === '/' || u.pathname.startsWith('/static/'))) {
        const rel = u.pathname === '/' ? 'index.html' : u.pathname.slice(1);
        const file = path.join(web, rel);
        if (!file.startsWith(web + path.sep) || !fs.existsSync(file)) return send(res, 404, { message: 'not found' });
        const headers = { 'Content-Type': types[path.extname(rel)], 'Content-Security-Policy': csp,
          'X-Content-Type-Options': 'nosniff' };
        if (rel === 'static/sw.js') headers['Service-Worker-Allowed'] = '/';
        res.writeHead(200, headers);
        return res.end(fs.readFileSync(file));
      }
      if (u.pathname === '/auth/otp/request') return send(res, 200, {});
      if (u.pathname === '/auth/otp/verify') {
        return body && body.code === '123456' ? send(res, 200, { sessionId: 'sess' }) : send(res, 401, { message: 'invalid or expired code' });
      }
      if (u.pathname === '/auth/session') {
        if (req.headers.token !== 'sess') return send(res, 401, { message: 'invalid or expired session' });
        st.signedIn = true;
        return send(res, 204, undefined, { 'Set-Cookie': 'qp_session=c; Path=/; HttpOnly; SameSite=Strict' });
      }
      const authed = st.signedIn && /qp_session=c/.test(req.headers.cookie || '');
      if (!authed) return send(res, 401, { message: 'invalid or missing API token' });
      if (u.pathname === '/auth/logout') { st.signedIn = false; return send(res, 204); }
      if (u.pathname === '/inbox') {
        const last = st.events.length ? st.events[st.events.length - 1].id : '0';
        return send(res, 200, { questions: st.questions, notifications: st.notifications, lastEventId: last, unseen: unseen() });
      }
      if ((u.pathname === '/inbox/seen' || u.pathname === '/inbox/dismiss') && req.method === 'POST') {
        // Marks as the service puts them (an item without seen counts as seen).
        const dismiss = u.pathname === '/inbox/dismiss';
        const which = body || {};
        const named = (x) => which.upTo !== undefined || (which.ids || []).includes(x.id);
        const marked = (dismiss ? st.notifications : [...st.questions, ...st.notifications])
          .filter((x) => named(x) && (dismiss || x.seen === false)).map((x) => x.id);
        if (dismiss) st.notifications = st.notifications.filter((x) => !marked.includes(x.id));
        for (const x of [...st.questions, ...st.notifications]) if (marked.includes(x.id)) x.seen = true;
        if (marked.length) api.emit(dismiss ? 'dismissed' : 'seen', { ids: marked, unseen: unseen() });
        return send(res, 200, { marked, unseen: unseen() });
      }
      if (u.pathname === '/events') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.write(': hello\n\n');
        const after = Number(req.headers['last-event-id'] || u.searchParams.get('lastEventId') || 0);
        for (const e of st.events) if (Number(e.id) > after) writeEvent(res, e);
        st.streams.add(res);
        res.on('close', () => st.streams.delete(res));
        return;
      }
      let m = /^\/questions\/([^/]+)\/answer$/.exec(u.pathname);
      if (m && req.method === 'POST') {
        const q = st.questions.find((x) => x.id === decodeURIComponent(m[1]));
        if (!q) return send(res, 404, { message: 'question not found' });
        if (q.state === 'expired') return send(res, 410, { message: 'question expired' });
        if (q.state === 'answered') return send(res, 409, { message: 'question already answered' });
        q.state = 'answered';
        q.answer = { selected: body.selected || [], text: body.text || '' };
        api.emit('answered', q);
        return send(res, 200, q.answer);
      }
      if (u.pathname === '/tokens' && req.method === 'GET') return send(res, 200, { tokens: st.tokens });
      if (u.pathname === '/auth/sessions' && req.method === 'GET') return send(res, 200, { sessions: st.sessions });
      m = /^\/auth\/sessions\/([^/]+)$/.exec(u.pathname);
      if (m && req.method === 'DELETE') {
        st.sessions = st.sessions.filter((s) => s.id !== m[1]);
        return send(res, 204);
      }
      if (u.pathname === '/tokens' && req.method === 'POST') {
        const { name, scope } = body;
        st.tokens.push({ name, scope, createdAt: iso(0), lastUsedAt: null });
        return send(res, 200, { token: 'qp_made', scope });
      }
      m = /^\/tokens\/([^/]+)$/.exec(u.pathname);
      if (m && req.method === 'DELETE') {
        st.tokens = st.tokens.filter((t) => t.name !== decodeURIComponent(m[1]));
        return send(res, 204);
      }
      if (u.pathname === '/push/key') return send(res, 200, { publicKey: 'BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4' });
      if (u.pathname === '/push/subscriptions' && req.method === 'POST') {
        st.subscriptions.push(body);
        return send(res, 201, { endpoint: body.endpoint });
      }
      return send(res, 404, { message: 'not found' });
    });
  });
  const api = {
    state: st,
    question,
    iso,
    url: '',
    // Records an event and sends it to every open stream.
    emit(kind, record) {
      const e = { id: String(st.events.length + 1), kind, record: { ...record } };
      st.events.push(e);
      for (const res of st.streams) writeEvent(res, e);
    },
    // Ends every open stream, as a restart or a lost connection would.
    dropStreams() {
      for (const res of st.streams) res.destroy();
      st.streams.clear();
    },
    // The body bytes of the app's files among requests.
    bytesOfFiles(requests) {
      let n = 0;
      for (const r of requests) {
        if (r.method !== 'GET' || !(r.path === '/' || r.path.startsWith('/static/'))) continue;
        const rel = r.path === '/' ? 'index.html' : r.path.slice(1);
        if (fs.existsSync(path.join(web, rel))) n += fs.statSync(path.join(web, rel)).size;
      }
      return n;
    },
    answers: () => st.requests.filter((r) => r.method === 'POST' && /\/answer$/.test(r.path)),
    listen: () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
      api.url = `http://127.0.0.1:${server.address().port}`;
      resolve(api);
    })),
    close: () => new Promise((resolve) => { api.dropStreams(); server.closeAllConnections(); server.close(resolve); }),
  };
  return api;
}

module.exports = { start };
