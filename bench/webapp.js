// Figures for the phone web app in Debian's Chromium (playwright-core, as
// the browser tests drive it) against the real quillpost-server and the
// real program: the bytes of the first load of the app, the first paint on
// a slow network (every request answered after LATENCY ms, signed out and
// signed in), and the time from starting `quillpost ask` (and from POST
// /questions) to the question on the signed-in page, which the event
// stream brings.
//
//   node bench/webapp.js [BUILD_DIR] [RUNS] [LATENCY]
//
// Rewrites the web app's section of docs/benchmarks.md (BENCH_OUT=file
// writes elsewhere). Needs the npm packages of testing/node
// (scripts/install-deps.sh) and the build's quillpost and quillpost-server.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const root = path.resolve(__dirname, '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const runs = Number(process.argv[3] || 20);
const latency = Number(process.argv[4] || 2500);
process.env.QUILLPOST_SERVER = path.join(build, 'quillpost-server');
process.env.QUILLPOST = path.join(build, 'quillpost');
const { launch } = require(path.join(root, 'testing/node/browser'));
const { startServer } = require(path.join(root, 'testing/node/realserver'));

const BEGIN = '<!-- web app benchmarks: bench/webapp.js rewrites from here to the end marker -->';
const END = '<!-- end of web app benchmarks -->';

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))];
  return { median: at(50), min: v[0], max: v[v.length - 1] };
}
const ms = (x) => `${x.toFixed(1)} ms`;

// The time from navigating to / in a fresh context (nothing cached, no
// service worker yet; the cookies and storage given) until heading is on the page, with
// every request answered latency ms late (the DevTools protocol's
// emulation, which adds the wait to each response).
async function slowFirstPaint(browser, url, storageState, heading) {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, storageState });
  try {
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
    const t0 = performance.now();
    await page.goto(url + '/', { waitUntil: 'commit', timeout: 120000 });
    await page.getByRole('heading', { name: heading }).waitFor({ timeout: 120000 });
    return performance.now() - t0;
  } finally {
    await ctx.close();
  }
}

async function main() {
  const srv = await startServer();
  const browser = await launch();
  try {
    // The first load: a fresh context, nothing cached, until the network
    // is idle. Body bytes as the page got them, and what went over the
    // wire (headers included) as the DevTools protocol counts it.
    const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    let wire = 0;
    let requests = 0;
    cdp.on('Network.loadingFinished', (e) => { wire += e.encodedDataLength; requests++; });
    const sizes = [];
    page.on('response', (r) => sizes.push(r.body().then((b) => b.length, () => 0)));
    await page.goto(srv.url + '/');
    await page.waitForLoadState('networkidle');
    const bodies = (await Promise.all(sizes)).reduce((a, b) => a + b, 0);
    const firstLoad = { bodies, wire, requests };

    const slowSignedOut = await slowFirstPaint(browser, srv.url, undefined, 'Sign in');
    await srv.signIn(page);
    const slowSignedIn = await slowFirstPaint(browser, srv.url, await ctx.storageState(), /Waiting for you/);
    const askTimes = [];
    const postTimes = [];
    for (let i = 0; i < runs; i++) {
      // Through the program: process start, its POST, the event, the page.
      const prompt = `Ask ${i}?`;
      const t0 = performance.now();
      const ask = srv.program(['ask', prompt, '--options', 'yes,no', '--timeout', '120']);
      await page.getByRole('article', { name: prompt }).waitFor({ timeout: 15000 });
      askTimes.push(performance.now() - t0);
      await page.getByRole('article', { name: prompt }).getByRole('button', { name: 'yes' }).click();
      const end = await ask.done;
      if (end.code !== 0) throw new Error(`ask ended with ${end.code}: ${end.err}`);
      // Through the API alone: the server, the event stream and the page.
      const p2 = `Post ${i}?`;
      const t1 = performance.now();
      const r = await srv.api('POST', '/questions', { prompt: p2, options: ['a', 'b'], timeoutSeconds: 120 });
      if (r.status !== 200) throw new Error(`POST /questions gave ${r.status}`);
      await page.getByRole('article', { name: p2 }).waitFor({ timeout: 15000 });
      postTimes.push(performance.now() - t1);
      await srv.api('DELETE', `/questions/${r.body.id}`);
    }
    await ctx.close();
    return { firstLoad, slow: { signedOut: slowSignedOut, signedIn: slowSignedIn }, ask: stats(askTimes), post: stats(postTimes), version: await version() };
  } finally {
    await browser.close();
    await srv.stop();
  }
}

async function version() {
  const { execFileSync } = require('node:child_process');
  const server = execFileSync(process.env.QUILLPOST_SERVER, ['version']).toString().trim();
  let chromium = 'chromium';
  try { chromium = execFileSync(process.env.CHROMIUM || '/usr/bin/chromium', ['--version']).toString().trim(); } catch { /* keep */ }
  return { server, chromium };
}

function section(f) {
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
  return `${BEGIN}

# The phone web app

Figures, not tests: \`node bench/webapp.js [BUILD_DIR] [RUNS] [LATENCY]\` measures them and rewrites this section. The
browser is Debian's Chromium driven by playwright-core, as in the browser tests; the service is the real
\`quillpost-server\` on 127.0.0.1 over plain HTTP, with a fresh database.

- Date: ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC; ${os.cpus().length} CPUs; load average (1 min) at the end: ${load}
- ${f.version.server}; ${f.version.chromium}

| Figure | Result |
|---|---|
| First load of \`/\` (fresh context, until the network is idle) | **${f.firstLoad.bodies.toLocaleString('en-US')} bytes** of bodies; ${f.firstLoad.wire.toLocaleString('en-US')} bytes over the wire with headers, in ${f.firstLoad.requests} requests |
| First paint with ${latency} ms per request, signed out (the sign-in form) | **${ms(f.slow.signedOut)}** (${(f.slow.signedOut / latency).toFixed(1)} round trips) |
| First paint with ${latency} ms per request, signed in (the inbox) | **${ms(f.slow.signedIn)}** (${(f.slow.signedIn / latency).toFixed(1)} round trips) |
| Starting \`quillpost ask\` to the question on the signed-in page (${runs} runs) | median **${ms(f.ask.median)}**, min ${ms(f.ask.min)}, max ${ms(f.ask.max)} |
| \`POST /questions\` to the question on the page (${runs} runs) | median **${ms(f.post.median)}**, min ${ms(f.post.min)}, max ${ms(f.post.max)} |

First paint: a fresh context (signed in: with the session's cookie and the app's stored sign-in
mark) navigates to \`/\` while the DevTools protocol answers every request ${latency} ms late; the time
runs until the sign-in form's or the inbox's heading is on the page. Before the page preloaded its
modules (\`modulepreload\`, at most six files at once, so HTTP/1.1's six connections take them in one
round trip) and before a signed-out load stopped asking for the inbox, the same figures were 11,124 ms
(4.4 round trips) signed out and 11,186 ms (4.5) signed in (commit 14e2c49, 3 runs).

The page is open and signed in; the question reaches it through the event stream (\`GET /events\`). Times are
from just before the program is started (or the request is sent) to playwright seeing the question's card,
so they include playwright's own polling of the page. The app is served uncompressed; no file comes from
another origin.
${END}
`;
}

function write(out, text) {
  let old = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
  if (old.includes(BEGIN) && old.includes(END)) {
    old = old.slice(0, old.indexOf(BEGIN)) + text.trimEnd() + old.slice(old.indexOf(END) + END.length);
  } else {
    // Before the service's section, which bench/server.sh rewrites.
    const mark = '<!-- service benchmarks:';
    const at = old.indexOf(mark);
    old = at < 0 ? old + '\n' + text : old.slice(0, at) + text + '\n' + old.slice(at);
  }
  fs.writeFileSync(out, old);
}

main().then((f) => {
  const text = section(f);
  const out = process.env.BENCH_OUT || path.join(root, 'docs/benchmarks.md');
  write(out, text);
  process.stdout.write(text);
  process.exit(0);
}, (e) => {
  console.error(`bench/webapp.js: ${e.stack || e}`);
  process.exit(1);
});
