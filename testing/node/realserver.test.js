// The phone app in Debian's Chromium against the real quillpost-server
// and the real program: sign-in with the mailed code, answers of each
// kind while `quillpost ask` / `notify --reply` waits (the program prints
// exactly that answer), a new question appearing without reload, an
// answer made through the API showing, a withdrawn question that cannot
// be answered, and a token revoked on the tokens page signing the
// program out. Prints the time from `quillpost ask` to the question on
// the page and the first load's page weight.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { launch, axeFindings } = require('./browser');
const { startServer } = require('./realserver');

let browser;
let srv;

test.before(async () => {
  srv = await startServer();
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

test('the real server and program, answered in the browser', async () => {
  const ctx = await browser.newContext({ viewport: { width: 360, height: 740 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const bodies = [];
  page.on('response', (r) => bodies.push(r.body().then((b) => b.length, () => 0)));  // redirects and 204s carry none
  await page.goto(srv.url + '/');
  await page.waitForLoadState('networkidle');
  const firstLoad = (await Promise.all(bodies)).reduce((a, b) => a + b, 0);

  // Sign in with the code from the mail directory.
  await srv.signIn(page);
  assert.deepStrictEqual(await axeFindings(page), []);

  // Single choice: the question appears without reload while ask waits.
  const t0 = Date.now();
  const single = srv.program(['ask', 'Deploy now?', '--options', 'yes,no', '--timeout', '120']);
  const card = page.getByRole('article', { name: 'Deploy now?' });
  try {
    await card.waitFor({ timeout: 15000 });
  } catch (e) {
    // Say why: the program may have ended on an error of its own.
    single.child.kill();
    const ended = await single.done;
    throw new Error(`the question did not appear (program: ${JSON.stringify(ended)}): ${e.message}`);
  }
  const askToPage = Date.now() - t0;
  await card.getByRole('button', { name: 'yes' }).click();
  let r = await single.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":["yes"],"text":""}\n');

  // Multiple choice with a comment.
  const multi = srv.program(['ask', 'Which tests?', '--options', 'unit,e2e,fuzz', '--multiple', '--timeout', '120']);
  const m = page.getByRole('article', { name: 'Which tests?' });
  await m.waitFor();
  await m.getByLabel('unit').check();
  await m.getByLabel('fuzz').check();
  await m.getByLabel('Comment (optional)').fill('quick ones');
  await m.getByRole('button', { name: 'Send' }).click();
  r = await multi.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":["unit","fuzz"],"text":"quick ones"}\n');

  // Free text through notify --reply.
  const free = srv.program(['notify', '--reply', 'Anything else?', '--timeout', '120']);
  const f = page.getByRole('article', { name: 'Anything else?' });
  await f.waitFor();
  await f.getByLabel('Your answer').fill('ship it');
  await f.getByRole('button', { name: 'Send' }).click();
  r = await free.done;
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(r.out, '{"selected":[],"text":"ship it"}\n');

  // An answer made through the API shows on the page.
  let q = await srv.api('POST', '/questions', { prompt: 'Merge?', options: ['yes', 'no'], timeoutSeconds: 120 });
  assert.strictEqual(q.status, 200);
  await page.getByRole('article', { name: 'Merge?' }).waitFor();
  assert.strictEqual((await srv.api('POST', `/questions/${q.body.id}/answer`, { selected: ['no'], text: 'wait' })).status, 200);
  await page.getByRole('article', { name: 'Merge?' }).getByText('Answered', { exact: true }).waitFor();

  // A question that has ended (withdrawn: expired) cannot be answered.
  q = await srv.api('POST', '/questions', { prompt: 'Too late?', options: ['a', 'b'], timeoutSeconds: 120 });
  const late = page.getByRole('article', { name: 'Too late?' });
  await late.getByRole('button', { name: 'a', exact: true }).waitFor();
  assert.strictEqual((await srv.api('DELETE', `/questions/${q.body.id}`)).status, 204);
  await late.getByText('Expired', { exact: true }).waitFor();
  assert.strictEqual(await late.getByRole('button', { name: 'a', exact: true }).count(), 0);
  assert.strictEqual((await srv.api('POST', `/questions/${q.body.id}/answer`, { selected: ['a'], text: '' })).status, 410);

  // Revoking the program's token on the tokens page signs it out.
  await page.goto(srv.url + '/#/tokens');
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Revoke cli' }).click();
  await page.getByText('Revoked cli.').waitFor();
  r = await srv.program(['notify', 'after revoke']).done;
  assert.notStrictEqual(r.code, 0);
  assert.match(r.err, /401|token|sign/i);

  assert.deepStrictEqual(errors, []);
  console.log(`figures: ask to the question on the page ${askToPage} ms; first load ${firstLoad} bytes`);
  await ctx.close();
});
