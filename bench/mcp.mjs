// Figures for quillpost-mcp: the time from a tools/call of ask to the
// question arriving at the service, and the memory of the server idle and
// with asks waiting. The service is a stub on 127.0.0.1 in this process,
// which notes when each POST /questions arrives and holds every poll.
//
//   node bench/mcp.mjs [BUILD_DIR] [RUNS]     (writes docs/benchmarks-mcp.md)
//
// Needs the npm packages of testing/node (scripts/install-deps.sh).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sdk = path.join(root, 'testing/node/node_modules/@modelcontextprotocol/sdk/dist/esm');
const { Client } = await import(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'client/stdio.js'));

const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const runs = Number(process.argv[3] ?? 200);

let arrived = null;  // resolves when the next question arrives
let next = 1;
const held = new Set();
const service = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/questions') {
      const at = performance.now();
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ id: `q${next++}` }));
      if (arrived) arrived(at);
    } else if (req.method === 'GET') {
      held.add(res);  // held until the call is cancelled
      res.on('close', () => held.delete(res));
    } else {
      res.statusCode = 204;
      res.end();
    }
  });
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${service.address().port}`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-bench-'));
const transport = new StdioClientTransport({
  command: path.join(build, 'quillpost-mcp'),
  env: { PATH: process.env.PATH, HOME: home, QUILLPOST_API_URL: url, QUILLPOST_TOKEN: 'bench' },
  stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '1' });
await client.connect(transport);
const pid = transport.pid;
const rssKiB = () => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

await client.listTools();
await new Promise((r) => setTimeout(r, 500));
const idle = rssKiB();

// Each run: call ask, take the time the question arrives, cancel the call.
const times = [];
for (let i = 0; i < runs + 10; i++) {
  const got = new Promise((r) => (arrived = r));
  const abort = new AbortController();
  const start = performance.now();
  const call = client.callTool({ name: 'ask', arguments: { question: `Question ${i}?` } }, undefined,
    { signal: abort.signal });
  const at = await got;
  if (i >= 10) times.push(at - start);  // the first ten warm up
  abort.abort();
  await call.catch(() => {});
}
times.sort((a, b) => a - b);
const pct = (p) => times[Math.min(times.length - 1, Math.floor((p / 100) * times.length))].toFixed(2);

// Ten asks waiting at once.
const calls = [];
const aborts = [];
for (let i = 0; i < 10; i++) {
  const got = new Promise((r) => (arrived = r));
  const abort = new AbortController();
  aborts.push(abort);
  calls.push(client.callTool({ name: 'ask', arguments: { question: `Waiting ${i}?` } }, undefined,
    { signal: abort.signal, timeout: 600000 }).catch(() => {}));
  await got;
}
await new Promise((r) => setTimeout(r, 500));
const waiting = rssKiB();
for (const a of aborts) a.abort();
await Promise.all(calls);
await new Promise((r) => setTimeout(r, 300));
const after = rssKiB();

await client.close();
service.close();
for (const res of held) res.destroy();
fs.rmSync(home, { recursive: true, force: true });

const report = `# quillpost-mcp figures

Measured with \`node bench/mcp.mjs\` on ${os.cpus().length} × ${os.cpus()[0].model.trim()}, ${new Date().toISOString().slice(0, 10)}:
the MCP SDK's own client drives \`quillpost-mcp\` over standard input and output; the service is a stub on
127.0.0.1 in the measuring process, so the figures hold the server's own cost, not a real service's.

| Figure | Value |
|---|---|
| tools/call of \`ask\` to its question arriving at the service (${runs} runs) | median ${pct(50)} ms, p95 ${pct(95)} ms, max ${times[times.length - 1].toFixed(2)} ms |
| memory (RSS) idle, after initialize and tools/list | ${(idle / 1024).toFixed(1)} MiB |
| memory (RSS) with 10 asks waiting (a thread each) | ${(waiting / 1024).toFixed(1)} MiB |
| memory (RSS) after they were cancelled | ${(after / 1024).toFixed(1)} MiB |
`;
const out = path.join(root, 'docs/benchmarks-mcp.md');
fs.writeFileSync(out, report);
process.stdout.write(report);
process.exit(0);
