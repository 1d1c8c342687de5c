// Screenshots of the phone app against the real quillpost-server (sign-in,
// the inbox, a busy day's notifications with runs folded and unseen items
// marked, one question) at 390×844, light and dark, into a directory:
//   QUILLPOST_SERVER=… QUILLPOST=… node testing/node/screenshots.js OUT_DIR
// (docs/screenshots/ is made so). The items go in through the API; their
// times are then moved back in the database, so that a day's spread and
// yesterday's heading show.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { startServer } = require('./realserver');
const { launch } = require('./browser');

const minute = 60000;

// The sample: what agents sent over a busy day. ago: how long before now
// each came (ms); seen: whether it has been on a screen already.
async function sample(srv) {
  const at = {};  // id -> ago
  const seen = [];
  const notify = async (body, tool, topic, ago, isSeen = true) => {
    const r = await srv.api('POST', '/notifications', { body, tool, topic });
    if (r.status !== 200) throw new Error(`notify: ${r.status}`);
    at[r.body.id] = ago;
    if (isSeen) seen.push(r.body.id);
    return r.body.id;
  };
  const ask = async (q, ago, isSeen = true) => {
    const r = await srv.api('POST', '/questions', q);
    if (r.status !== 200) throw new Error(`ask: ${r.status}`);
    at[r.body.id] = ago;
    if (isSeen) seen.push(r.body.id);
    return r.body.id;
  };
  await notify('Nightly backup done (2.1 GB)', 'backup', '', 26 * 60 * minute);
  const merge = await ask({ prompt: 'Merge branch feature/cart into main?', options: ['yes', 'no'], timeoutSeconds: 3600, tool: 'Claude Code', topic: 'shop' }, 120 * minute);
  await srv.api('POST', `/questions/${merge}/answer`, { selected: ['yes'], text: 'after CI is green' });
  await notify('Migration is ready; run `make migrate` when the queue is empty.', 'Claude Code', 'shop', 25 * minute);
  for (let i = 1; i <= 12; i++) await notify(`Batch job ${i} finished`, 'batch', 'nightly', (19 - i) * minute, i < 11);
  await notify('Build finished: 258 tests passed\nReport: https://ci.example.com/runs/4182', 'Junie', 'api', 5 * minute, false);
  await ask({ prompt: 'Anything to add to the release notes?', options: [], timeoutSeconds: 7200, tool: 'Claude Code', topic: 'shop' }, 10 * minute);
  await ask({ prompt: 'Which test suites should run before merging?', options: ['unit', 'end-to-end', 'fuzz'], allowMultiple: true, timeoutSeconds: 3600, tool: 'Junie', topic: 'api' }, 4 * minute);
  const deploy = await ask({ prompt: 'Deploy the checkout service to production now?', options: ['Deploy', 'Wait', 'Cancel'], timeoutSeconds: 900, tool: 'Claude Code', topic: 'shop' }, 1.5 * minute, false);
  const r = await srv.api('POST', '/inbox/seen', { ids: seen });
  if (r.status !== 200) throw new Error(`seen: ${r.status}`);
  // Each item's time moved back by its age (an item's expiry with it).
  const now = Date.now();
  let sql = 'BEGIN;';
  for (const [id, ago] of Object.entries(at)) {
    const t = Math.round(now - ago);
    sql += `UPDATE notifications SET created_at = ${t} WHERE id = '${id}';`;
    sql += `UPDATE questions SET expires_at = expires_at - (created_at - ${t}), created_at = ${t} WHERE id = '${id}';`;
  }
  execFileSync('sqlite3', [path.join(srv.dir, 'server.db')], { input: `${sql}COMMIT;` });
  return { deploy };
}

async function shoot(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const srv = await startServer();
  const browser = await launch();
  const written = [];
  try {
    const { deploy } = await sample(srv);
    for (const scheme of ['light', 'dark']) {
      const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: scheme, reducedMotion: 'reduce' });
      // The page without the focus: what is new stays marked for the
      // picture instead of being seen.
      await ctx.addInitScript(() => { Document.prototype.hasFocus = () => false; });
      const page = await ctx.newPage();
      await page.goto(srv.url + '/');
      await page.getByLabel('E-mail address').waitFor();
      const shot = async (name) => {
        const file = path.join(outDir, `${name}-${scheme}.png`);
        await page.screenshot({ path: file });
        written.push(file);
      };
      await shot('signin');
      await srv.signIn(page);
      await page.getByText('Batch job 12 finished').waitFor();
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await shot('inbox');
      // Further down: the notifications of a busy day, runs folded.
      await page.getByRole('heading', { name: 'Notifications', exact: true }).evaluate((el) => el.scrollIntoView());
      await shot('busy');
      await page.goto(`${srv.url}/#/q/${deploy}`);
      await page.getByRole('heading', { name: /Deploy the checkout/ }).waitFor();
      await shot('question');
      await ctx.close();
    }
  } finally {
    await browser.close();
    await srv.stop();
  }
  return { written };
}

module.exports = { shoot };

if (require.main === module) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node screenshots.js OUT_DIR');
    process.exit(2);
  }
  shoot(out).then(({ written }) => {
    for (const f of written) console.log(f);
  }, (e) => {
    console.error(e);
    process.exit(1);
  });
}
