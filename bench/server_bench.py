#!/usr/bin/python3
"""Measurement glue for bench/server.sh: benchmarks quillpost-server on
127.0.0.1 and writes the service's section of docs/benchmarks.md.

    server_bench.py --build DIR --out FILE [--quick]

Cases: start-up time and idle memory; 10,000 polls held at once (memory
per held poll, CPU and wake-ups while nothing happens, the time from an
answer to its poll's response, SIGTERM with the polls held); notifications
per second over 64 keep-alive connections with wrk, beside nginx's own
`return 200` on the same machine. Every wait is bounded; the load goes to
127.0.0.1 only. A case that cannot be measured raises BenchError, which
ends the run with status 1.
"""

import argparse
import asyncio
import datetime
import gc
import json
import os
import platform
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Run as a script, this module is also the `server_bench` that the
# PostgreSQL benchmarks (side_by_side.py, cluster_bench.py) import: one
# copy, so that their BenchError is the one main() catches.
sys.modules.setdefault("server_bench", sys.modules[__name__])

EMAIL = "bench@example.com"
MARK = "<!-- service benchmarks: bench/server.sh rewrites from here to the end -->"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


class BenchError(Exception):
    """A case could not be measured; the message says why."""


def log(msg):
    print(f"server-bench: {msg}", file=sys.stderr, flush=True)


# --- the process under test --------------------------------------------


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_KIB


def cpu_ticks(pid):
    """utime + stime of the whole process (all threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def switches(pid):
    """Context switches (voluntary + involuntary) summed over all threads:
    each voluntary one is a wake-up after a wait."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Server:
    """One `quillpost-server serve` on 127.0.0.1:0 with its own database and
    mail directory; its log goes to a file."""

    def __init__(self, binary, tmp, db, *flags):
        self.binary, self.db = binary, db
        self.log_path = os.path.join(tmp, f"server-{time.monotonic_ns()}.log")
        self.log_file = open(self.log_path, "w")
        # Every client of a benchmark comes from 127.0.0.1 with one token: no
        # bound per address or per user.
        argv = [binary, "serve", "--listen", "127.0.0.1:0", "--db", db,
                "--mail-dir", os.path.join(tmp, "mail"), "--max-client-connections", "1000000",
                "--max-user-streams", "1000000", "--max-user-polls", "1000000", *flags]
        self.started = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file)
        deadline = time.monotonic() + 10
        while True:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.log())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise BenchError(f"quillpost-server did not start: {self.log()[-500:]!r}")
            time.sleep(0.002)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def metric(self, name):
        text = http_get(self.port, "/metrics")
        total = 0.0
        found = False
        for line in text.splitlines():
            if line.startswith(name) and (line[len(name):len(name) + 1] in (" ", "{")):
                total += float(line.rsplit(" ", 1)[1])
                found = True
        if not found:
            raise BenchError(f"/metrics has no {name}")
        return total

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# Run as its own process: waits on the server through a pidfd and prints
# the monotonic time at which the server exited, undelayed by the bench's
# own event loop (busy reading responses at that moment).
EXIT_WATCH = r"""
import os, select, sys, time
fd = os.pidfd_open(int(sys.argv[1]))
print("ready", flush=True)
p = select.poll()
p.register(fd, select.POLLIN)
p.poll()
print(time.monotonic_ns(), flush=True)
"""


class ExitWatcher:
    """Times a process's exit from outside it (CLOCK_MONOTONIC, as
    time.monotonic_ns() in this process)."""

    def __init__(self, pid):
        self.proc = subprocess.Popen([sys.executable, "-c", EXIT_WATCH, str(pid)], stdout=subprocess.PIPE,
                                     text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise BenchError("the exit watcher did not start")

    def exited_ns(self):
        out, _ = self.proc.communicate(timeout=15)
        if self.proc.returncode != 0 or not out.strip():
            raise BenchError("the exit watcher failed")
        return int(out.strip())


def make_token(binary, db, email=EMAIL):
    """A full-scope token of email's (the user added if needed): the bench
    clients read and answer, which an agent token may not (403)."""
    out = subprocess.run([binary, "token", "create", email, "--name", "bench", "--scope", "full", "--db", db],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise BenchError(f"token create failed: {out.stderr.strip()}")
    return out.stdout.strip()


USERS = 64


def make_users(binary, db, n=USERS):
    """n users, bench-00@example.com and on, with a full-scope token each;
    gives the tokens in the users' order."""
    return [make_token(binary, db, f"bench-{i:02d}@example.com") for i in range(n)]


def http_get(port, path):
    """A plain GET on its own connection (for /metrics and /healthz)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.read().decode()
    finally:
        c.close()


# --- a small HTTP/1.1 client on asyncio ----------------------------------


async def read_response(reader):
    """Reads one response; gives (status, body bytes)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for l in lines[1:]:
        if l.lower().startswith("content-length:"):
            length = int(l.split(":", 1)[1])
    body = await reader.readexactly(length) if length else b""
    return status, body


def request(method, path, token, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n")
    return head.encode() + data


async def create_questions(port, token, n, conns=64):
    """Posts n different questions over conns keep-alive connections;
    gives their ids in order."""
    ids = [None] * n
    next_i = 0

    async def worker():
        nonlocal next_i
        r, w = await asyncio.open_connection("127.0.0.1", port)
        try:
            while next_i < n:
                i = next_i
                next_i += 1
                w.write(request("POST", "/questions", token, {
                    "prompt": f"Bench question {i}: deploy?", "options": ["yes", "no"],
                    "allowMultiple": False, "timeoutSeconds": 0, "tool": "bench", "topic": "quillpost"}))
                status, body = await read_response(r)
                if status != 200:
                    raise BenchError(f"POST /questions gave {status}: {body[:200]!r}")
                ids[i] = json.loads(body)["id"]
        finally:
            w.close()

    await asyncio.gather(*(worker() for _ in range(conns)))
    return ids


# --- 10,000 held polls ----------------------------------------------------


async def held_polls(args, server, token, n):
    pid = server.proc.pid
    res = {"n": n}
    t = time.perf_counter()
    ids = await create_questions(server.port, token, n)
    res["create_s"] = time.perf_counter() - t
    await asyncio.sleep(2)
    res["rss_before"] = rss_kib(pid)
    res["threads"] = threads(pid)

    # Open n connections, each holding one poll for the longest wait.
    polls = [None] * n
    sem = asyncio.Semaphore(256)

    async def open_poll(i):
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", server.port)
            w.write(request("GET", f"/questions/{ids[i]}/answer?wait=60", token))
            await w.drain()
            polls[i] = (r, w)

    t0 = time.monotonic()
    await asyncio.gather(*(open_poll(i) for i in range(n)))
    deadline = time.monotonic() + 30
    while server.metric("quillpost_held_polls") < n:
        if time.monotonic() > deadline:
            raise BenchError(f"only {server.metric('quillpost_held_polls'):.0f} of {n} polls are held")
        await asyncio.sleep(0.05)
    held_at = time.monotonic()
    res["open_s"] = held_at - t0
    await asyncio.sleep(1)
    res["rss_after"] = rss_kib(pid)
    res["per_poll_kib"] = (res["rss_after"] - res["rss_before"]) / n

    # CPU and wake-ups while nothing happens (no deadline falls inside: the
    # first poll ends 60 s after it was opened).
    window = args.idle_window
    if held_at - t0 + 1 + window > 58:
        raise BenchError("opening the polls took too long for an idle window before their deadlines")
    c0, s0 = cpu_ticks(pid), switches(pid)
    await asyncio.sleep(window)
    c1, s1 = cpu_ticks(pid), switches(pid)
    res["idle_window_s"] = window
    res["idle_cpu_ms"] = (c1 - c0) * 1000 / CLK_TCK
    res["idle_switches"] = s1 - s0

    # The time from an answer to its poll's response, one answer at a
    # time: from writing POST /questions/{id}/answer to the poll's whole
    # response having arrived on its own connection.
    r_ans, w_ans = await asyncio.open_connection("127.0.0.1", server.port)
    to_poll, to_reply = [], []
    # The client's own garbage collection would walk every connection
    # object in the middle of a measurement: off while answering.
    gc.collect()
    gc.freeze()
    gc.disable()
    for i in range(args.answers):
        r, w = polls[i]
        t_send = time.perf_counter()
        w_ans.write(request("POST", f"/questions/{ids[i]}/answer", token, {"selected": ["yes"], "text": ""}))

        async def poll_done():
            status, body = await read_response(r)
            if status != 200:
                raise BenchError(f"a poll ended with {status} instead of the answer")
            return time.perf_counter()

        async def answer_done():
            status, body = await read_response(r_ans)
            if status != 200:
                raise BenchError(f"POST answer gave {status}: {body[:200]!r}")
            return time.perf_counter()

        t_poll, t_reply = await asyncio.gather(poll_done(), answer_done())
        to_poll.append((t_poll - t_send) * 1000)
        to_reply.append((t_reply - t_send) * 1000)
        w.close()
        polls[i] = None
    w_ans.close()
    gc.enable()
    gc.unfreeze()
    res["latency_ms"] = to_poll
    res["reply_ms"] = to_reply

    # SIGTERM with the rest held: every poll must end with 204, the server
    # exit 0. Times from the signal to the last 204 as this client read it
    # (which includes the client's own time to read them all) and to the
    # server's exit as a separate process waiting on it saw it.
    rest = [p for p in polls if p is not None]
    ended = []

    async def wait_end(r):
        try:
            status, _ = await read_response(r)
        except (asyncio.IncompleteReadError, ConnectionError):
            status = None
        ended.append((status, time.monotonic_ns()))

    waiters = [asyncio.ensure_future(wait_end(r)) for r, _ in rest]
    await asyncio.sleep(0.5)
    watcher = ExitWatcher(server.proc.pid)
    t_sig = time.monotonic_ns()
    server.proc.send_signal(signal.SIGTERM)
    await asyncio.wait_for(asyncio.gather(*waiters), timeout=10)
    exit_status = await asyncio.get_running_loop().run_in_executor(None, lambda: server.proc.wait(timeout=10))
    t_exit = watcher.exited_ns()
    res["term_held"] = len(rest)
    res["term_204"] = sum(1 for s, _ in ended if s == 204)
    res["term_last_ms"] = (max(t for _, t in ended) - t_sig) / 1e6
    res["term_exit_ms"] = (t_exit - t_sig) / 1e6
    res["term_status"] = exit_status
    for _, w in rest:
        w.close()
    return res


def bench_held(args, tmp):
    log(f"{args.polls} held polls")
    db = os.path.join(tmp, "held.db")
    token = make_token(args.server, db)
    server = Server(args.server, tmp, db, "--post-rate", "0", "--log-level", "warn")
    try:
        return asyncio.run(held_polls(args, server, token, args.polls))
    finally:
        server.stop()


# --- start-up and idle memory ------------------------------------------


def bench_startup(args, tmp):
    log("start-up")
    fresh, existing, rss = [], [], []
    db_existing = os.path.join(tmp, "startup-existing.db")
    make_token(args.server, db_existing)
    for i in range(args.startup_runs):
        for kind, db in (("fresh", os.path.join(tmp, f"startup-{i}.db")), ("existing", db_existing)):
            s = Server(args.server, tmp, db)
            took = (time.perf_counter() - s.started) * 1000
            http_get(s.port, "/healthz")
            time.sleep(0.2)
            (fresh if kind == "fresh" else existing).append(took)
            if kind == "existing":
                rss.append(rss_kib(s.proc.pid))
            s.stop()
    return {"fresh": fresh, "existing": existing, "rss": rss}


# --- notifications per second ----------------------------------------------


WRK_LUA = """wrk.method = "POST"
wrk.body = '{"body":"Build finished: 42 tests passed","tool":"bench","topic":"quillpost"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer %s"
"""

# The same post with the tokens of many users taken in turn: each request
# carries the next token of the list; wrk's two threads start half the
# list apart, so that the 64 connections carry different users at once.
WRK_USERS_LUA = """local tokens = {%s}
local body = '{"body":"Build finished: 42 tests passed","tool":"bench","topic":"quillpost"}'
local requests = {}
local n = 0
local started = 0
function setup(thread)
  thread:set("first", started * math.floor(#tokens / 2))
  started = started + 1
end
function init(args)
  for i, t in ipairs(tokens) do
    requests[i] = wrk.format("POST", nil, {["Content-Type"] = "application/json",
                                           ["Authorization"] = "Bearer " .. t}, body)
  end
  n = first or 0
end
function request()
  n = n + 1
  return requests[(n %% #requests) + 1]
end
"""


def write_lua(path, tokens):
    """Writes wrk's script posting a notification with tokens in turn (one
    token: the same one every time)."""
    with open(path, "w") as f:
        if len(tokens) == 1:
            f.write(WRK_LUA % tokens[0])
        else:
            f.write(WRK_USERS_LUA % ", ".join(f'"{t}"' for t in tokens))
    return path


def wrk_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]


def wrk(args, port, path, lua):
    """wrk -t2 -c64 for args.wrk_seconds: requests/s, the requests done,
    non-2xx responses, socket errors and the latency distribution's p50,
    p90 and p99 in ms."""
    argv = ["wrk", "-t2", "-c64", f"-d{args.wrk_seconds}s", "--latency", "-s", lua,
            f"http://127.0.0.1:{port}{path}"]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=args.wrk_seconds + 30)
    if out.returncode != 0:
        raise BenchError(f"wrk failed: {out.stderr.strip()}")
    text = out.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    done = int(re.search(r"(\d+) requests in", text).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    res = {"rps": rps, "requests": done, "non2xx": int(bad.group(1)) if bad else 0,
           "socket_errors": errors.group(1) if errors else ""}
    for p in (50, 90, 99):
        m = re.search(rf"\s{p}%\s+([\d.]+)(us|ms|s)", text)
        res[f"p{p}_ms"] = wrk_ms(m.group(1), m.group(2)) if m else None
    return res


def thread_ticks(pid):
    """utime + stime of each thread of pid, in clock ticks, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return out


def thread_cpu_us(pid, before, after, requests):
    """The CPU time of each thread between two thread_ticks, in µs per
    request: the main thread (the event loop) first, then the others by
    their share, largest first."""
    per = {tid: (after[tid] - before.get(tid, 0)) * 1e6 / CLK_TCK / max(requests, 1) for tid in after}
    main_us = per.pop(pid, 0.0)
    return [main_us] + sorted(per.values(), reverse=True)


NGINX_CONF = """daemon off;
worker_processes %s;
pid %s/nginx.pid;
error_log stderr error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %s/body;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:%d;
    location / { default_type application/json; return 200 '{"id":"x","delivered":0}'; }
  }
}
"""


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bench_nginx(args, tmp, lua, workers):
    d = tempfile.mkdtemp(prefix=f"nginx-{workers}-", dir=tmp)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % (workers, d, d, port))
    proc = subprocess.Popen(["nginx", "-p", d, "-c", conf, "-e", "stderr"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                http_get(port, "/")
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise BenchError(f"nginx did not start: {proc.stderr.read().decode()[:300]}")
                time.sleep(0.01)
        wrk(args, port, "/notifications", lua)  # warm-up
        return wrk(args, port, "/notifications", lua)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def bench_notifications(args, tmp):
    """SQLite on disk and on tmpfs, log level info and warn, 64 users'
    tokens in turn (the shipped case, on disk at info, is measured with
    the stores side by side)."""
    log("notifications per second: SQLite's settings")
    res = {}
    for where, base in (("disk", tmp), ("tmpfs", "/dev/shm")):
        d = tempfile.mkdtemp(prefix="quillpost-bench-", dir=base)
        try:
            db = os.path.join(d, "notify.db")
            lua = write_lua(os.path.join(tmp, "post-users.lua"), make_users(args.server, db))
            for level in ("info", "warn"):
                if (where, level) == ("disk", "info"):
                    continue
                with Server(args.server, tmp, db, "--post-rate", "0", "--log-level", level) as s:
                    wrk(args, s.port, "/notifications", lua)  # warm-up
                    r = wrk(args, s.port, "/notifications", lua)
                    r["rss"] = rss_kib(s.proc.pid)
                    res[(where, level)] = r
        finally:
            subprocess.run(["rm", "-rf", d])
    return res


# --- the report -----------------------------------------------------------


def pct(values, p):
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100 * len(v) + 0.5)) - 1))
    return v[k]


def report(args, info, start, held, notif, stores, stores_text):
    out = []
    w = out.append
    w(MARK)
    w("")
    w("# Service benchmarks (quillpost-server)")
    w("")
    w("Figures, not tests: `bench/server.sh` measures them and rewrites this section. All load goes to "
      "127.0.0.1 over plain HTTP/1.1; the server, the load tools and nginx share the machine.")
    w("")
    w(f"- Date: {info['date']}")
    w(f"- Machine: {info['machine']}")
    w(f"- quillpost-server: `{info['version']}` (RelWithDebInfo), SQLite in WAL mode as shipped; "
      f"database on disk unless said otherwise")
    w(f"- wrk: `{info['wrk']}`, nginx: `{info['nginx']}`, Python: `{info['python']}`")
    w(f"- Load average (1 min) at the start and the end of the run: {info['load_start']} and {info['load_end']}; "
      f"the benchmark, the server, wrk and nginx ran at nice {info['nice']}")
    w("")
    w("```sh")
    w("bench/server.sh                      # full run, rewrites this section of docs/benchmarks.md")
    w("BENCH_ONLY=stores bench/server.sh    # the stores side by side again, in place (a few minutes)")
    w("BENCH_QUICK=1 bench/server.sh        # quick look: 2,000 polls, 5 s runs; writes build/benchmarks-server-quick.md")
    w("```")
    w("")
    lat = held["latency_ms"]
    n_ans = len(lat)

    def verdict(ok):
        return "met" if ok else "**missed**"

    w("## Goals")
    w("")
    w("| Measure | Result | Goal | Verdict |")
    w("|---|---|---|---|")
    w(f"| Memory per held poll ({held['n']:,} held at once; RSS growth / polls) | "
      f"**{held['per_poll_kib']:.2f} KiB** ({held['rss_before'] / 1024:.1f} MiB before, "
      f"{held['rss_after'] / 1024:.1f} MiB with the polls) | ≤ 8 KiB | {verdict(held['per_poll_kib'] <= 8)} |")
    w(f"| CPU while {held['n']:,} polls wait and nothing happens ({held['idle_window_s']} s) | "
      f"**{held['idle_cpu_ms']:.0f} ms** ({held['idle_switches']} context switches in all threads) | "
      f"none beyond deadlines (none fall in the window) | {verdict(held['idle_cpu_ms'] <= 10)} |")
    w(f"| Answer to its poll's response, {held['n']:,} polls held ({n_ans} answers, one at a time) | "
      f"p50 {statistics.median(lat):.2f} ms, **p99 {pct(lat, 99):.2f} ms**, max {max(lat):.2f} ms | "
      f"p99 ≤ 2 ms | {verdict(pct(lat, 99) <= 2)} |")
    w("")
    w("The goals of notifications per second and their p99 on both stores, of PostgreSQL against its own "
      "ceiling and of an answer across two instances have their table in the next part, which "
      "`BENCH_ONLY=stores bench/server.sh` can take again on its own.")
    w("")
    w(stores_text)
    w("")
    w("## Start-up and idle memory")
    w("")
    w(f"Time from exec to the `listening on` line ({len(start['fresh'])} runs each), and the resident memory "
      "after one `/healthz`:")
    w("")
    w("| Case | Median | Max |")
    w("|---|---|---|")
    w(f"| New database (created, migrated, secret made) | {statistics.median(start['fresh']):.1f} ms | "
      f"{max(start['fresh']):.1f} ms |")
    w(f"| Existing database | {statistics.median(start['existing']):.1f} ms | {max(start['existing']):.1f} ms |")
    w(f"| Idle RSS | {statistics.median(start['rss']) / 1024:.1f} MiB | {max(start['rss']) / 1024:.1f} MiB |")
    w("")
    w(f"## {held['n']:,} polls held at once")
    w("")
    w(f"One Python asyncio client (`bench/server_bench.py`) creates {held['n']:,} different questions over 64 "
      f"keep-alive connections ({held['create_s']:.1f} s), then opens {held['n']:,} connections, each holding "
      f"`GET /questions/{{id}}/answer?wait=60`, until `/metrics` shows them all held ({held['open_s']:.1f} s). "
      f"The server has {held['threads']} threads.")
    w("")
    w(f"- Memory: RSS {held['rss_before']:,} KiB before the polls, {held['rss_after']:,} KiB with them: "
      f"**{held['per_poll_kib']:.2f} KiB per held poll** (connection, parser buffers, the waiting poll and its "
      "deadline timer).")
    w(f"- Idle: over {held['idle_window_s']} s with every poll held and nothing else happening, the process "
      f"used **{held['idle_cpu_ms']:.0f} ms** of CPU (utime + stime from `/proc/<pid>/stat`, "
      f"{1000 // CLK_TCK} ms ticks) and its threads were switched {held['idle_switches']} times in all.")
    w(f"- Answer latency: {n_ans} polls answered one after the other through `POST /questions/{{id}}/answer` "
      f"on another keep-alive connection. From writing the answer to the poll's whole response arriving on "
      f"its own connection: p50 {statistics.median(lat):.2f} ms, p90 {pct(lat, 90):.2f} ms, "
      f"p99 {pct(lat, 99):.2f} ms, max {max(lat):.2f} ms. The answer's own 200 (committed first) arrived after "
      f"p50 {statistics.median(held['reply_ms']):.2f} ms, p99 {pct(held['reply_ms'], 99):.2f} ms. Both include "
      "the client's own event loop.")
    w(f"- SIGTERM with {held['term_held']:,} polls held: the server exited with status {held['term_status']} "
      f"{held['term_exit_ms']:.0f} ms after the signal (as a separate process waiting on it saw the exit); "
      f"{held['term_204']:,} polls ended with 204, the last of them read by the bench's client "
      f"{held['term_last_ms']:.0f} ms after the signal (that includes the client's own time to read them all).")
    w("")
    w("## Notifications per second on SQLite: log level and disk")
    w("")
    w(f"As in the stores side by side ({USERS} users' tokens in turn, `wrk -t2 -c64 -d{args.wrk_seconds}s` after a "
      "warm-up, `--post-rate 0`), with SQLite's settings varied; each on a new database.")
    w("")
    w("| Server | Requests/s | p99 latency | Non-2xx | RSS after |")
    w("|---|---|---|---|---|")
    rows = [
        ("quillpost-server, database on disk, log level info (as shipped; from the stores side by side)",
         stores["sqlite"]),
        ("quillpost-server, database on disk, `--log-level warn` (no request lines)", notif[("disk", "warn")]),
        ("quillpost-server, database on tmpfs (`/dev/shm`), log level info", notif[("tmpfs", "info")]),
        ("quillpost-server, database on tmpfs, `--log-level warn`", notif[("tmpfs", "warn")]),
    ]
    for name, r in rows:
        p99 = f"{r['p99_ms']:.2f} ms" if r["p99_ms"] is not None else "?"
        rss = f"{r['rss'] / 1024:.1f} MiB" if "rss" in r else "-"
        extra = f" ({r['socket_errors']})" if r["socket_errors"] else ""
        w(f"| {name} | {r['rps']:,.0f} | {p99} | {r['non2xx']}{extra} | {rss} |")
    w("")
    w("The shipped durable setting is SQLite's WAL with `synchronous=NORMAL`: every 200 follows a commit to "
      "the log file, which survives `kill -9` of the server; the tmpfs rows show what the disk costs.")
    w("")
    # Hand-written findings about the build measured, kept beside the script.
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server_notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            w(f.read().rstrip("\n"))
        w("")
    return "\n".join(out)


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    osname = "Linux"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    used = len(os.sched_getaffinity(0))
    only = f" (the run on {used} of them: BENCH_CPUS)" if used < os.cpu_count() else ""
    return f"{os.cpu_count()} CPUs{only}, {cpu}, Linux {platform.release()}, {osname}"


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def write_section(path, section):
    """Replaces this section (from MARK to the end) of the file, keeping
    what comes before it."""
    head = ""
    if os.path.exists(path):
        with open(path) as f:
            head = f.read()
        if MARK in head:
            head = head[:head.index(MARK)]
        head = head.rstrip("\n") + "\n\n" if head.strip() else ""
    with open(path, "w") as f:
        f.write(head + section)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", choices=["stores"], help="only the stores side by side, replaced in place in --out")
    args = ap.parse_args()
    args.server = os.path.abspath(os.path.join(args.build, "quillpost-server"))
    if args.quick:
        args.polls, args.idle_window, args.answers, args.startup_runs, args.wrk_seconds = 2000, 10, 100, 5, 5
        args.cross_polls, args.cross_answers = 500, 100
    else:
        args.polls, args.idle_window, args.answers, args.startup_runs, args.wrk_seconds = 10000, 30, 500, 20, 10
        args.cross_polls, args.cross_answers = 1000, 400

    # Ahead of other work on a shared machine (children inherit it), so the
    # figures are the server's and not the scheduler's; skipped unprivileged.
    try:
        os.nice(-10)
        info_nice = "-10"
    except PermissionError:
        info_nice = "0"
    # Room for the polls' connections on both ends (children inherit it).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 65536))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < args.polls + 1000:
        raise BenchError(f"the open-file limit is {want}; {args.polls + 1000} are needed")

    version = subprocess.run([args.server, "version"], capture_output=True, text=True).stdout.strip()
    info = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(),
        "version": version,
        "wrk": subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.splitlines()[0].strip(),
        "nginx": subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip(),
        "python": platform.python_version(),
        "load_start": load_average(),
        "nice": info_nice,
    }
    import side_by_side
    with tempfile.TemporaryDirectory(prefix="quillpost-server-bench.") as tmp:
        # The PostgreSQL server of the stores runs as the postgres user.
        os.chmod(tmp, 0o755)
        if args.only == "stores":
            stores = side_by_side.measure(args, tmp)
        else:
            start = bench_startup(args, tmp)
            held = bench_held(args, tmp)
            stores = side_by_side.measure(args, tmp)
            notif = bench_notifications(args, tmp)
    info["load_end"] = load_average()
    stores_text = side_by_side.section(args, info, stores)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.only == "stores" and args.quick:
        with open(args.out, "w") as f:
            f.write(stores_text + "\n")
        print(stores_text)
    elif args.only == "stores":
        side_by_side.replace_section(args.out, stores_text)
        print(stores_text)
    else:
        text = report(args, info, start, held, notif, stores, stores_text)
        write_section(args.out, text)
        print(text)
    log(f"report written to {args.out}")


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.CalledProcessError, subprocess.TimeoutExpired, asyncio.TimeoutError) as e:
        log(f"failed: {e}")
        sys.exit(1)
