// quillpost-mcp driven by the real MCP client of the TypeScript SDK, against
// the service (see service.mjs).
//   node --test testing/node/mcp.test.mjs
// with QUILLPOST_MCP (the binary) and QUILLPOST_SERVER.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startService } from './service.mjs';

let svc;
let workDir;
before(async () => {
  svc = await startService();
  workDir = path.join(svc.dir, 'e2e-project');
  fs.mkdirSync(workDir);
});
after(() => svc.stop());

// A connected client of a fresh quillpost-mcp with the given token, talking
// to the service at url.
async function connect(token = svc.agentToken, url = svc.url) {
  const transport = new StdioClientTransport({
    command: process.env.QUILLPOST_MCP,
    args: ['--progress-interval-ms', '100'],
    cwd: workDir,
    env: {
      PATH: process.env.PATH,
      HOME: svc.dir,
      QUILLPOST_CONFIG: path.join(svc.dir, 'no-config'),
      QUILLPOST_API_URL: url,
      QUILLPOST_TOKEN: token,
    },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e-client', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const askArgs = (question, extra = {}) => ({ name: 'ask', arguments: { question, ...extra } });

test('initialize and list both tools', async () => {
  const client = await connect();
  try {
    assert.equal(client.getServerVersion().name, 'quillpost-mcp');
    assert.ok(client.getServerCapabilities().tools);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['notify', 'ask']);
    const ask = tools.find((t) => t.name === 'ask');
    assert.deepEqual(ask.inputSchema.required, ['question']);
    assert.deepEqual(ask.outputSchema.required, ['selected', 'text']);
    await client.ping();
  } finally {
    await client.close();
  }
});

test('notify reaches the service', async () => {
  const client = await connect();
  try {
    const r = await client.callTool({ name: 'notify', arguments: { message: 'Build finished' } });
    assert.equal(r.isError, undefined);
    assert.equal(typeof r.structuredContent.id, 'string');
    assert.equal(r.content[0].text, JSON.stringify({ delivered: r.structuredContent.delivered, id: r.structuredContent.id }));
  } finally {
    await client.close();
  }
});

test('ask waits with progress and returns the answer given through the API', async () => {
  const client = await connect();
  try {
    const progress = [];
    const call = client.callTool(askArgs('Deploy to production?', { options: ['yes', 'no'] }), undefined, {
      onprogress: (p) => progress.push(p.progress),
      timeout: 60000,
    });
    const q = await svc.waitForQuestion('Deploy to production?');
    assert.equal(q.tool, 'e2e-client');
    assert.equal(q.topic, 'e2e-project');
    while (progress.length < 2) await new Promise((r) => setTimeout(r, 50));
    await svc.answer(q.id, ['yes']);
    const r = await call;
    assert.deepEqual(r.structuredContent, { selected: ['yes'], text: '' });
    assert.equal(r.content[0].text, '{"selected":["yes"],"text":""}');
    assert.deepEqual(progress, progress.slice().sort((a, b) => a - b));
  } finally {
    await client.close();
  }
});

test('a cancelled ask withdraws its question', async () => {
  const client = await connect();
  try {
    const abort = new AbortController();
    const call = client.callTool(askArgs('Cancel me?'), undefined, { signal: abort.signal });
    const q = await svc.waitForQuestion('Cancel me?');
    abort.abort('changed my mind');
    await assert.rejects(call);
    const gone = await svc.waitForQuestion('Cancel me?', 'expired');
    assert.equal(gone.id, q.id);
    // The server goes on serving.
    await client.ping();
  } finally {
    await client.close();
  }
});

test('two asks at once each get their own answer', async () => {
  const client = await connect();
  try {
    const first = client.callTool(askArgs('First of two?'));
    const second = client.callTool(askArgs('Second of two?'));
    const q1 = await svc.waitForQuestion('First of two?');
    const q2 = await svc.waitForQuestion('Second of two?');
    await svc.answer(q2.id, [], 'two');
    assert.equal((await second).structuredContent.text, 'two');
    await svc.answer(q1.id, [], 'one');
    assert.equal((await first).structuredContent.text, 'one');
  } finally {
    await client.close();
  }
});

test('a revoked token gives an error result in the program\'s words', async () => {
  const client = await connect(svc.revoked);
  try {
    const r = await client.callTool(askArgs('Never posted?'));
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^server returned 401/);
    const n = await client.callTool({ name: 'notify', arguments: { message: 'm' } });
    assert.equal(n.isError, true);
  } finally {
    await client.close();
  }
});

test('a call killed with its server and asked again resumes the same question', async () => {
  const first = await connect();
  first.callTool(askArgs('Resume me?')).catch(() => {});
  const q = await svc.waitForQuestion('Resume me?');
  await first.close();  // the host gives up: the server process ends

  const again = await connect();
  try {
    const call = again.callTool(askArgs('Resume me?'));
    // Still one question, the same one, and still pending.
    await new Promise((r) => setTimeout(r, 300));
    const same = (await svc.questions()).filter((x) => x.prompt === 'Resume me?');
    assert.equal(same.length, 1);
    assert.equal(same[0].id, q.id);
    assert.equal(same[0].state, 'pending');
    await svc.answer(q.id, [], 'resumed');
    assert.equal((await call).structuredContent.text, 'resumed');
  } finally {
    await again.close();
  }
});

test('against a service that accepts and never answers, ask returns at its timeout_seconds', async () => {
  const sockets = [];
  const hung = net.createServer((s) => sockets.push(s));
  await new Promise((r) => hung.listen(0, '127.0.0.1', r));
  const client = await connect(svc.agentToken, `http://127.0.0.1:${hung.address().port}`);
  try {
    const begun = Date.now();
    const r = await client.callTool(askArgs('Anyone there?', { timeout_seconds: 10 }), undefined, { timeout: 60000 });
    const took = (Date.now() - begun) / 1000;
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^No answer within 10 seconds/);
    // Within its bound, with room for a loaded machine (it took 30 s when
    // the post had a limit of its own).
    assert.ok(took >= 9.5 && took < 25, `took ${took} s`);
  } finally {
    await client.close();
    sockets.forEach((s) => s.destroy());
    hung.close();
  }
});

test('a question withdrawn on the service is reported as withdrawn, not as a timeout', async () => {
  const client = await connect();
  try {
    const call = client.callTool(askArgs('Withdrawn elsewhere?', { timeout_seconds: 600 }));
    const q = await svc.waitForQuestion('Withdrawn elsewhere?');
    const res = await fetch(`${svc.url}/questions/${q.id}`, { method: 'DELETE', headers: { Authorization: `Bearer ${svc.token}` } });
    assert.equal(res.status, 204);
    const r = await call;
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^The question was withdrawn/);
  } finally {
    await client.close();
  }
});
