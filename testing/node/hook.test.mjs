// quillpost-hook fed recorded Claude Code hook inputs
// (contrib/claude-code/testdata/) against the service (see service.mjs).
//   node --test testing/node/hook.test.mjs
// with QUILLPOST_HOOK (the binary) and QUILLPOST_SERVER.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from './service.mjs';

const testdata = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../contrib/claude-code/testdata');
const input = (name) => fs.readFileSync(path.join(testdata, name));

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.stop());

// Runs the hook on one input; resolves with its exit status and output.
function runHook(stdin, { args = [], url = svc.url } = {}) {
  const child = spawn(process.env.QUILLPOST_HOOK, args, {
    env: {
      HOME: svc.dir,
      QUILLPOST_CONFIG: path.join(svc.dir, 'no-config'),
      QUILLPOST_API_URL: url,
      QUILLPOST_TOKEN: svc.token,
    },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  child.stdin.end(stdin);
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, out, err })));
}

const deployPrompt = 'Allow Bash?\ncommand: npm run deploy -- --prod\ndescription: Deploy the shop to production';
const writePrompt = 'Allow Write?\nfile_path: /home/dev/shop/.env\ncontent: STRIPE_KEY=sk_test_123\n';

test('Notification and Stop send a notification', async () => {
  for (const name of ['notification.json', 'stop.json']) {
    const r = await runHook(input(name));
    assert.equal(r.status, 0, r.err);
    assert.equal(r.out, '');
  }
});

const decisions = [
  ['PermissionRequest', 'permission_request.json', deployPrompt, 'Allow',
    { hookSpecificOutput: { hookEventName: 'PermissionRequest', decision: { behavior: 'allow' } } }],
  ['PermissionRequest', 'permission_request.json', deployPrompt, 'Deny',
    { hookSpecificOutput: { hookEventName: 'PermissionRequest', decision: { behavior: 'deny', message: 'Denied on the phone' } } }],
  ['PreToolUse', 'pre_tool_use.json', writePrompt, 'Allow',
    { hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'allow', permissionDecisionReason: 'Allowed on the phone' } }],
  ['PreToolUse', 'pre_tool_use.json', writePrompt, 'Deny',
    { hookSpecificOutput: { hookEventName: 'PreToolUse', permissionDecision: 'deny', permissionDecisionReason: 'Denied on the phone' } }],
];
for (const [event, file, prompt, choice, want] of decisions) {
  test(`${event}: ${choice} on the phone gives the documented decision`, async () => {
    const run = runHook(input(file));
    const q = await svc.waitForQuestion(prompt);
    assert.equal(q.tool, 'Claude Code');
    assert.equal(q.topic, 'shop');
    await svc.answer(q.id, [choice]);
    const r = await run;
    assert.equal(r.status, 0, r.err);
    assert.deepEqual(JSON.parse(r.out), want);
  });
}

test('no answer in time withdraws the question and falls back to the terminal', async () => {
  const r = await runHook(input('pre_tool_use.json'), { args: ['--timeout', '5'] });
  assert.equal(r.status, 0, r.err);
  const out = JSON.parse(r.out);
  assert.equal(out.hookSpecificOutput.permissionDecision, 'ask');
  assert.doesNotMatch(r.out, /"allow"/);
  await svc.waitForQuestion(writePrompt, 'expired');
  assert.equal((await svc.questions()).filter((q) => q.prompt.trim() === writePrompt.trim() && q.state === 'pending').length, 0);
});

test('a service that is down never allows', async () => {
  for (const [file, check] of [
    ['permission_request.json', (o) => assert.equal(o.hookSpecificOutput, undefined)],
    ['pre_tool_use.json', (o) => assert.equal(o.hookSpecificOutput.permissionDecision, 'ask')],
  ]) {
    const r = await runHook(input(file), { url: 'http://127.0.0.1:9' });
    assert.equal(r.status, 0, r.err);
    const out = JSON.parse(r.out);
    check(out);
    assert.match(out.systemMessage, /^quillpost: .*; asking here instead$/);
  }
});
