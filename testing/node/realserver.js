// The real quillpost-server and the real program for the browser tests
// (QUILLPOST_SERVER and QUILLPOST name the binaries): a server on
// 127.0.0.1 with a fresh database and mail directory, a user with an API
// token, the program run with that token, and sign-in in a page with the
// code from the mail directory.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const EMAIL = 'me@example.com';

// Polls fn (sync or async) every 50 ms until it gives a true value.
async function waitFor(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The .eml files of the mail directory, oldest first.
function mails(mailDir) {
  return fs.existsSync(mailDir) ? fs.readdirSync(mailDir).filter((f) => f.endsWith('.eml')).sort() : [];
}

// Starts the server with extraArgs after the usual ones.
async function startServer(extraArgs = []) {
  const SERVER = process.env.QUILLPOST_SERVER;
  const PROGRAM = process.env.QUILLPOST;
  assert.ok(SERVER && PROGRAM, 'QUILLPOST_SERVER and QUILLPOST name the binaries');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-real-'));
  const db = path.join(dir, 'server.db');
  const mailDir = path.join(dir, 'mail');
  execFileSync(SERVER, ['user', 'add', EMAIL, '--db', db], { stdio: 'ignore' });
  const token = execFileSync(SERVER, ['token', 'create', EMAIL, '--name', 'cli', '--scope', 'full', '--db', db]).toString().trim();
  const child = spawn(SERVER, ['serve', '--listen', '127.0.0.1:0', '--db', db, '--mail-dir', mailDir,
    '--log-level', 'warn', ...extraArgs]);
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('close', resolve));
  const url = await waitFor(() => (/listening on (\S+)/.exec(log) || [])[1], 'the server to listen');

  return {
    url, dir, token, mailDir,
    log: () => log,

    // Runs the program with the API's address and token; done resolves to
    // how it ended.
    program(args) {
      const p = spawn(PROGRAM, args, {
        env: { PATH: process.env.PATH, HOME: dir, QUILLPOST_API_URL: url, QUILLPOST_TOKEN: token, QUILLPOST_TOOL: 'test', QUILLPOST_TOPIC: 'browser' },
      });
      let out = '';
      let err = '';
      p.stdout.on('data', (d) => { out += d; });
      p.stderr.on('data', (d) => { err += d; });
      const done = new Promise((resolve) => p.on('close', (code) => resolve({ code, out, err })));
      return { child: p, done };
    },

    // One API call with the token; the body is JSON (null for 204).
    async api(method, p, body) {
      const res = await fetch(url + p, {
        method,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: res.status === 204 ? null : await res.json() };
    },

    // Signs in on page (at the app) with the code mailed for this sign-in.
    async signIn(page) {
      const before = mails(mailDir).length;
      await page.getByLabel('E-mail address').fill(EMAIL);
      await page.getByRole('button', { name: 'Send me a code' }).click();
      const code = await waitFor(() => {
        const all = mails(mailDir);
        if (all.length <= before) return '';
        const m = /code is (\d{6})/.exec(fs.readFileSync(path.join(mailDir, all[all.length - 1]), 'utf8'));
        return m ? m[1] : '';
      }, 'the mailed code');
      await page.getByLabel('The 6-digit code from the e-mail').fill(code);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
    },

    async stop() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startServer, waitFor };
