// quillpost-hook fed recorded Claude Code hook inputs
// (contrib/claude-code/testdata/, in the format of Claude Code's hooks
// reference) against the real service (see service.mjs), answered through
// its API as the phone does:
//   node --test testing/node/hook.test.mjs
// with QUILLPOST_HOOK (the binary) and QUILLPOST_SERVER.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from './service.mjs';

const contrib = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../contrib/claude-code');
const input = (name) => fs.readFileSync(path.join(contrib, 'testdata', name), 'utf8');
const recorded = (name) => JSON.parse(input(name));

let svc;
before(async () => {
  svc = await startService();
});
after(() => svc.stop());

// Starts the hook on one input; .done resolves with its exit status, its
// output and how long it ran, in milliseconds.
function startHook(stdin, { args = [], url = svc.url, configDir = svc.dir } = {}) {
  const started = Date.now();
  const child = spawn(process.env.QUILLPOST_HOOK, args, {
    env: {
      HOME: svc.dir,
      QUILLPOST_CONFIG: path.join(configDir, 'config'),
      QUILLPOST_API_URL: url,
      QUILLPOST_TOKEN: svc.agentToken ?? svc.token,
    },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  child.stdin.end(stdin);
  const done = new Promise((resolve) =>
    child.on('close', (status, signal) => resolve({ status, signal, out, err, ms: Date.now() - started })));
  return { child, done };
}
const runHook = (stdin, opts) => startHook(stdin, opts).done;

// The prompts the phone shows for the recorded inputs.
const bashPrompt = 'Allow Bash?\nRun the cart tests\n```\nnpm test -- --run cart\n```';
const editPrompt = 'Allow Edit of /home/dev/shop/src/cart.ts?\nBefore:\nconst total = price * qty;\n' +
  'After:\nconst total = Math.round(price * qty * 100) / 100;';
const writePrompt = 'Allow Write of /home/dev/shop/.env?\nSTRIPE_KEY=sk_test_123\n';
const deployPrompt = 'Allow Bash?\nDeploy the shop to production\n```\nnpm run deploy -- --prod\n```';
const planPrompt = "Approve Claude's plan?\n\n" + recorded('exit_plan_mode.json').tool_input.plan;
const paymentsPrompt = (of) => `Claude asks${of}, Payments:\nWhich payment provider should the checkout use?\n` +
  '\u2022 Stripe: Already has a test key in .env\n\u2022 PayPal: Needs a new account';
const currenciesPrompt = 'Claude asks (2 of 2), Currencies:\nWhich currencies should the shop accept?';
const stopPrompt = 'Claude finished: The checkout tests pass again; the fix is in cart.ts.';

const pre = (fields) => ({ hookSpecificOutput: { hookEventName: 'PreToolUse', ...fields } });
const perm = (decision) => ({ hookSpecificOutput: { hookEventName: 'PermissionRequest', decision } });
const terminal = 'Answer on the terminal';

// One recorded input, its questions answered on the phone (each answer:
// the prompt, the selected options, the text), and the exact output.
const cases = [
  ['PreToolUse Bash, Allow', 'pre_tool_use_bash.json', [], [[bashPrompt, ['Allow'], '']],
    pre({ permissionDecision: 'allow', permissionDecisionReason: 'Allowed on the phone' })],
  ['PreToolUse Bash, the terminal', 'pre_tool_use_bash.json', [], [[bashPrompt, [terminal], '']],
    pre({ permissionDecision: 'ask', permissionDecisionReason: 'To be answered on the terminal' })],
  ['PreToolUse Edit, Deny with a reply', 'pre_tool_use_edit.json', [], [[editPrompt, ['Deny'], 'use toFixed']],
    pre({ permissionDecision: 'deny', permissionDecisionReason: 'Denied on the phone: use toFixed' })],
  ['PreToolUse Write, Allow with a reply', 'pre_tool_use.json', [], [[writePrompt, ['Allow'], 'test key only']],
    pre({
      permissionDecision: 'allow', permissionDecisionReason: 'Allowed on the phone',
      additionalContext: 'The user allowed this on the phone and wrote: test key only',
    })],
  ['AskUserQuestion, one question', 'ask_user_question_one.json', [], [[paymentsPrompt(''), ['Stripe'], '']],
    pre({
      permissionDecision: 'allow', permissionDecisionReason: 'Answered on the phone',
      updatedInput: {
        questions: recorded('ask_user_question_one.json').tool_input.questions,
        answers: { 'Which payment provider should the checkout use?': 'Stripe' },
      },
    })],
  ['AskUserQuestion, two questions', 'ask_user_question_two.json', [],
    [[currenciesPrompt, ['EUR', 'GBP'], ''], [paymentsPrompt(' (1 of 2)'), ['PayPal'], '']],
    pre({
      permissionDecision: 'allow', permissionDecisionReason: 'Answered on the phone',
      updatedInput: {
        questions: recorded('ask_user_question_two.json').tool_input.questions,
        answers: {
          'Which payment provider should the checkout use?': 'PayPal',
          'Which currencies should the shop accept?': 'EUR, GBP',
        },
      },
    })],
  ['ExitPlanMode, Approve', 'exit_plan_mode.json', [], [[planPrompt, ['Approve'], '']],
    pre({
      permissionDecision: 'allow', permissionDecisionReason: 'Plan approved on the phone',
      updatedInput: recorded('exit_plan_mode.json').tool_input,
    })],
  ['ExitPlanMode, Keep planning with a reply', 'exit_plan_mode.json', [],
    [[planPrompt, ['Keep planning'], 'also cover refunds']],
    pre({ permissionDecision: 'deny', permissionDecisionReason: 'also cover refunds' })],
  ['PermissionRequest, Allow', 'permission_request.json', [], [[deployPrompt, ['Allow'], '']],
    perm({ behavior: 'allow' })],
  ['PermissionRequest, always allow', 'permission_request.json', [],
    [[deployPrompt, ['Always allow `npm run deploy:*` in this project'], '']],
    perm({ behavior: 'allow', updatedPermissions: recorded('permission_request.json').permission_suggestions })],
  ['PermissionRequest, Deny', 'permission_request.json', [], [[deployPrompt, ['Deny'], '']],
    perm({ behavior: 'deny', message: 'Denied on the phone' })],
  ['PermissionRequest, the terminal', 'permission_request.json', [], [[deployPrompt, [terminal], '']], null],
  ['Stop --ask-on-stop, a reply', 'stop.json', ['--ask-on-stop'], [[stopPrompt, [], 'now update the changelog']],
    { decision: 'block', reason: 'now update the changelog' }],
];
for (const [name, file, args, answers, want] of cases) {
  test(`${name}: the documented output`, async () => {
    const run = startHook(input(file), { args });
    for (const [prompt, selected, text] of answers) {
      const q = await svc.waitForQuestion(prompt);
      assert.equal(q.tool, 'Claude Code');
      assert.equal(q.topic, 'shop');
      await svc.answer(q.id, selected, text);
    }
    const r = await run.done;
    assert.equal(r.status, 0, r.err);
    if (want === null) assert.equal(r.out, '');
    else assert.deepEqual(JSON.parse(r.out), want);
  });
}

test('the offered options: labels, the terminal and always-allow in words', async () => {
  const run = startHook(input('ask_user_question_two.json'), { args: ['--timeout', '5'] });
  const payments = await svc.waitForQuestion(paymentsPrompt(' (1 of 2)'));
  const currencies = await svc.waitForQuestion(currenciesPrompt);
  assert.deepEqual([payments.options, payments.allowMultiple], [['Stripe', 'PayPal', terminal], false]);
  assert.deepEqual([currencies.options, currencies.allowMultiple], [['EUR', 'USD', 'GBP', terminal], true]);
  // Only one answered in time: the terminal asks, the other is withdrawn.
  await svc.answer(payments.id, ['Stripe']);
  const r = await run.done;
  assert.equal(r.status, 0, r.err);
  assert.deepEqual(JSON.parse(r.out), { systemMessage: 'quillpost: no answer on the phone in time; asking here instead' });
  await svc.waitForQuestion(currenciesPrompt, 'expired');

  const perm = startHook(input('permission_request.json'));
  const q = await svc.waitForQuestion(deployPrompt);
  assert.deepEqual(q.options, ['Allow', 'Deny', 'Always allow `npm run deploy:*` in this project', terminal]);
  await svc.answer(q.id, ['Deny']);
  await perm.done;
});

// A tap that comes late answers only the request it was shown for: a
// PermissionRequest hook killed before its answer leaves its question
// open; the person then allows it on the phone; a later, identical
// request must not take that old answer but ask anew.
test('a late tap never approves a later, identical PermissionRequest', async () => {
  const before = new Set((await svc.questions()).map((q) => q.id));
  const first = startHook(input('permission_request.json'));
  let old;
  for (let i = 0; i < 400 && !old; i++) {
    old = (await svc.questions()).find((q) => !before.has(q.id) && q.prompt === deployPrompt && q.state === 'pending');
    if (!old) await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(old, 'the first request reached the phone');
  first.child.kill('SIGKILL');
  assert.equal((await first.done).signal, 'SIGKILL');
  await svc.answer(old.id, ['Allow']);  // the late tap, with a full token as the phone's session is

  const later = startHook(input('permission_request.json'));
  let fresh;
  for (let i = 0; i < 400 && !fresh; i++) {
    fresh = (await svc.questions()).find((q) => !before.has(q.id) && q.id !== old.id && q.state === 'pending');
    if (!fresh) await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(fresh, 'the later request asked anew');
  assert.equal(fresh.prompt, deployPrompt);
  await svc.answer(fresh.id, ['Deny']);
  const r = await later.done;
  assert.equal(r.status, 0, r.err);
  assert.deepEqual(JSON.parse(r.out), perm({ behavior: 'deny', message: 'Denied on the phone' }));
});

test('Notification and Stop notify and print nothing', async () => {
  for (const [file, args] of [['notification.json', []], ['notification_idle.json', []], ['stop.json', []],
    ['stop_active.json', ['--ask-on-stop']]]) {
    const r = await runHook(input(file), { args });
    assert.equal(r.status, 0, `${file}: ${r.err}`);
    assert.equal(r.out, '');
  }
  const pending = (await svc.questions()).filter((q) => q.state === 'pending');
  assert.deepEqual(pending, [], 'a notification or a continuing Stop never asks');
});

test('--defer: an unanswered call defers, and the resumed session gets the answer', async () => {
  const first = await runHook(input('pre_tool_use_bash.json'), { args: ['--defer', '--timeout', '5'] });
  assert.equal(first.status, 0, first.err);
  assert.deepEqual(JSON.parse(first.out), {
    systemMessage: 'quillpost: no answer on the phone yet; the question stays open there',
    ...pre({ permissionDecision: 'defer' }),
  });
  const q = await svc.waitForQuestion(bashPrompt);  // still open
  await svc.answer(q.id, ['Allow']);
  const resumed = await runHook(input('pre_tool_use_bash.json'), { args: ['--defer', '--timeout', '5'] });
  assert.equal(resumed.status, 0, resumed.err);
  assert.deepEqual(JSON.parse(resumed.out),
    pre({ permissionDecision: 'allow', permissionDecisionReason: 'Allowed on the phone' }));
});

test('the switch file makes every hook step aside', async () => {
  const dir = fs.mkdtempSync(path.join(svc.dir, 'off-'));
  fs.writeFileSync(path.join(dir, 'hooks-off'), '');
  for (const file of ['permission_request.json', 'pre_tool_use_bash.json', 'ask_user_question_one.json', 'stop.json']) {
    const r = await runHook(input(file), { args: ['--ask-on-stop'], configDir: dir });
    assert.deepEqual([r.status, r.out], [0, ''], file);
  }
});

// A service that accepts connections and never answers.
async function hungService() {
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

test('against a service that never answers: notifications end within 5 s, questions never allow', async (t) => {
  const hung = await hungService();
  t.after(() => hung.close());
  for (const file of ['notification.json', 'stop.json']) {
    const r = await runHook(input(file), { url: hung.url });
    // The bound is 5 s; the margin is for slow machines and sanitizers.
    assert.ok(r.ms < 9000, `${file} took ${r.ms} ms`);
    assert.equal(r.status, 1);
    assert.equal(r.out, '');
    t.diagnostic(`${file}: ${r.ms} ms against a hung service`);
  }
  const r = await runHook(input('pre_tool_use_bash.json'), { url: hung.url, args: ['--timeout', '5'] });
  assert.equal(r.status, 0, r.err);
  assert.equal(JSON.parse(r.out).hookSpecificOutput.permissionDecision, 'ask');
  t.diagnostic(`PreToolUse --timeout 5: ${r.ms} ms against a hung service`);
});

test('a service that is down never allows', async () => {
  for (const [file, check] of [
    ['permission_request.json', (o) => assert.equal(o.hookSpecificOutput, undefined)],
    ['pre_tool_use.json', (o) => assert.equal(o.hookSpecificOutput.permissionDecision, 'ask')],
    ['exit_plan_mode.json', (o) => assert.equal(o.hookSpecificOutput, undefined)],
  ]) {
    const r = await runHook(input(file), { url: 'http://127.0.0.1:9' });
    assert.equal(r.status, 0, r.err);
    const out = JSON.parse(r.out);
    check(out);
    assert.match(out.systemMessage, /^quillpost: .*; asking here instead$/);
  }
});

// The shipped set-ups, read as Claude Code reads a matcher: only letters,
// digits, "_", "-", spaces, "," and "|" is a list of exact names, anything
// else a JavaScript regular expression, unanchored.
function matches(matcher, value) {
  if (matcher === undefined || matcher === '' || matcher === '*') return true;
  if (/^[A-Za-z0-9_\-, |]+$/.test(matcher)) return matcher.split(/[|,]/).map((s) => s.trim()).includes(value);
  return new RegExp(matcher).test(value);
}
test('the shipped set-ups: matchers, limits, absolute paths, allowed MCP tools', () => {
  const names = fs.readdirSync(contrib).filter((f) => /^settings\..*\.json$/.test(f) && f !== 'settings.mcp.json');
  assert.ok(names.length >= 3);
  for (const name of names) {
    const s = JSON.parse(fs.readFileSync(path.join(contrib, name), 'utf8'));
    const groups = (event) => s.hooks[event] ?? [];
    const fires = (event, value) => groups(event).some((g) => matches(g.matcher, value));
    for (const event of ['PermissionRequest', 'PreToolUse']) {
      assert.ok(!fires(event, 'mcp__quillpost__ask') && !fires(event, 'mcp__quillpost__notify'), `${name} ${event}`);
    }
    if (fires('PermissionRequest', 'Bash')) {
      // The phone already rang for the prompt; Claude's own questions go through PreToolUse.
      assert.ok(!fires('Notification', 'permission_prompt'), name);
      assert.ok(!fires('PermissionRequest', 'AskUserQuestion') && !fires('PermissionRequest', 'ExitPlanMode'), name);
    }
    if (fires('PreToolUse', 'Bash')) assert.ok(!fires('Notification', 'permission_prompt'), name);
    assert.ok(!fires('Notification', 'auth_success'), name);
    assert.ok(fires('Notification', 'idle_prompt'), name);
    for (const [event, list] of Object.entries(s.hooks)) {
      for (const g of list) {
        for (const h of g.hooks) {
          assert.match(h.command, /^\/\S+quillpost-hook( |$)/, `${name} ${event}`);
          // Questions fit Claude Code's limit with the default wait (540 s);
          // notifications end within 5 s.
          assert.ok(['PermissionRequest', 'PreToolUse'].includes(event) ? h.timeout === 600 : h.timeout >= 6,
            `${name} ${event}`);
        }
      }
    }
    if (s.hooks.PermissionRequest || s.hooks.PreToolUse) {
      assert.deepEqual(s.permissions.allow, ['mcp__quillpost__notify', 'mcp__quillpost__ask'], name);
    }
  }
});
