// The service the end-to-end tests talk to: the real quillpost-server
// (QUILLPOST_SERVER) on 127.0.0.1 with a fresh database, a full API token
// (what answers and reads the inbox), an agent token (what an agent holds)
// and a revoked one.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Starts a child and resolves with the first match of re in its output.
function startAndRead(cmd, args, stream, re) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start: ${seen}`)), 20000);
    child[stream].on('data', (d) => {
      seen += d;
      const m = seen.match(re);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    });
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}: ${seen}`)));
  });
}

export async function startService() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-e2e-'));
  const server = process.env.QUILLPOST_SERVER;
  if (!server || !fs.existsSync(server)) throw new Error('QUILLPOST_SERVER must name the quillpost-server binary');
  const db = path.join(dir, 'server.db');
  const email = 'agent@example.com';
  const create = (name, scope = 'full') =>
    execFileSync(server, ['token', 'create', email, '--name', name, '--scope', scope, '--db', db]).toString().trim();
  const token = create('e2e');
  const agent = create('agent', 'agent');
  const revoked = create('old');
  execFileSync(server, ['token', 'revoke', email, 'old', '--db', db]);
  const { child, match: [, url] } = await startAndRead(
    server, ['serve', '--listen', '127.0.0.1:0', '--db', db, '--post-rate', '0'], 'stderr',
    /listening on (http:\/\/[0-9.:]+)/);
  const api = async (method, p, body) => {
    const res = await fetch(url + p, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  return {
    url, token, agentToken: agent, revoked, dir,
    // Every question on the service, newest first, with id, prompt and state.
    async questions() {
      return (await api('GET', '/inbox')).body.questions;
    },
    // Waits for a question with this prompt in the given state.
    async waitForQuestion(prompt, state = 'pending') {
      for (let i = 0; i < 400; i++) {
        const q = (await this.questions()).find((x) => x.prompt.trim() === prompt.trim() && x.state === state);
        if (q) return q;
        await new Promise((r) => setTimeout(r, 25));
      }
      throw new Error(`no ${state} question "${prompt}"`);
    },
    // Answers as the phone does.
    async answer(id, selected, text = '') {
      const r = await api('POST', `/questions/${encodeURIComponent(id)}/answer`, { selected, text });
      if (r.status !== 200) throw new Error(`answer gave ${r.status}`);
    },
    stop() {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
