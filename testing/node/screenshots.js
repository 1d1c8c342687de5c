// Screenshots of the phone app (sign-in, inbox, a busy day's notifications,
// one question) at 390×844,
// light and dark, into a directory; also prints the first load's weight.
//   node testing/node/screenshots.js OUT_DIR
// The app runs against the API stand-in with a fixed set of sample items.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./app_stand_in');
const { launch } = require('./browser');

function sample(svc) {
  const s = svc.state;
  s.questions.push(
    svc.question('q_deploy', 'Deploy the checkout service to production now?', ['Deploy', 'Wait', 'Cancel'], false,
      { createdAt: svc.iso(-90000), expiresAt: svc.iso(840000) }),
    svc.question('q_tests', 'Which test suites should run before merging?', ['unit', 'end-to-end', 'fuzz'], true,
      { tool: 'Junie', topic: 'api', createdAt: svc.iso(-240000), expiresAt: svc.iso(3300000) }),
    svc.question('q_notes', 'Anything to add to the release notes?', [], false,
      { createdAt: svc.iso(-600000), expiresAt: svc.iso(6600000) }),
    svc.question('q_merge', 'Merge branch feature/cart into main?', ['yes', 'no'], false,
      { state: 'answered', answer: { selected: ['yes'], text: 'after CI is green' }, createdAt: svc.iso(-7200000) }));
  // A busy day: a run of batch jobs (folded), a message with a link and
  // code, and yesterday's items under their own heading.
  s.notifications.push({ id: 'n_build', body: 'Build finished: 258 tests passed\nReport: https://ci.example.com/runs/4182', tool: 'Junie', topic: 'api', createdAt: svc.iso(-300000) });
  for (let i = 12; i >= 1; i--) {
    s.notifications.push({ id: `n_batch${i}`, body: `Batch job ${i} finished`, tool: 'batch', topic: 'nightly', createdAt: svc.iso(-420000 - (12 - i) * 60000) });
  }
  s.notifications.push({ id: 'n_migrate', body: 'Migration is ready; run `make migrate` when the queue is empty.', tool: 'Claude Code', topic: 'shop', createdAt: svc.iso(-1500000) });
  s.notifications.push({ id: 'n_old', body: 'Nightly backup done (2.1 GB)', tool: 'backup', topic: '', createdAt: svc.iso(-26 * 3600000) });
}

async function shoot(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const svc = await start().listen();
  sample(svc);
  const browser = await launch();
  const written = [];
  let weight = 0;
  try {
    for (const scheme of ['light', 'dark']) {
      svc.state.signedIn = false;
      const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: scheme, reducedMotion: 'reduce' });
      const page = await ctx.newPage();
      const before = svc.state.requests.length;
      await page.goto(svc.url + '/');
      await page.getByLabel('E-mail address').waitFor();
      await page.waitForLoadState('networkidle');
      // The first load's weight: the bodies of the app's files it fetched
      // (the service worker's own fetch included), without compression.
      if (scheme === 'light') weight = svc.bytesOfFiles(svc.state.requests.slice(before));
      const shot = async (name) => {
        const file = path.join(outDir, `${name}-${scheme}.png`);
        await page.screenshot({ path: file });
        written.push(file);
      };
      await shot('signin');
      await page.getByLabel('E-mail address').fill('me@example.com');
      await page.getByRole('button', { name: 'Send me a code' }).click();
      await page.getByLabel('The 6-digit code from the e-mail').fill('123456');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('heading', { name: /Waiting for you/ }).waitFor();
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await shot('inbox');
      // Further down: the notifications of a busy day, runs folded.
      await page.getByRole('heading', { name: 'Notifications', exact: true }).evaluate((el) => el.scrollIntoView());
      await shot('busy');
      await page.goto(svc.url + '/#/q/q_deploy');
      await page.getByRole('heading', { name: /Deploy the checkout/ }).waitFor();
      await shot('question');
      await ctx.close();
    }
  } finally {
    await browser.close();
    await svc.close();
  }
  return { written, weight };
}

module.exports = { shoot };

if (require.main === module) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node screenshots.js OUT_DIR');
    process.exit(2);
  }
  shoot(out).then(({ written, weight }) => {
    for (const f of written) console.log(f);
    console.log(`first load (sign-in page): ${weight} bytes`);
  }, (e) => {
    console.error(e);
    process.exit(1);
  });
}
