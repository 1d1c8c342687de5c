#!/usr/bin/python3
"""Measurement glue for bench/run.sh: runs every case against the real
quillpost-server on 127.0.0.1 and writes the Markdown report.

    bench.py --build DIR --build-syscurl DIR --out FILE [--quick] [--before BINARY] [--https-only]

Each case starts its own server on a fresh database (an API token made
with `quillpost-server token create`, as scripts/demo.sh can) and stops it
afterwards. Every wait is bounded: children get a watchdog that
kills them, and every polling loop has a deadline. A case that cannot be
measured raises BenchError, which ends the run with status 1.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import socket
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SUMMARY = "Build finished: 42 tests passed"
TOOL = "bench"
TOPIC = "quillpost"


class BenchError(Exception):
    """A case could not be measured; the message says why."""


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


# --- the service ----------------------------------------------------------


class Service:
    """The real quillpost-server on 127.0.0.1 (a free port, a fresh database
    under tmp) with an API token. The post rate limit is off, so timed runs
    are never refused; request lines are not logged."""

    # Straight to 127.0.0.1, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def __init__(self, binary, tmp):
        d = tempfile.mkdtemp(prefix="server.", dir=tmp)
        db = os.path.join(d, "server.db")
        r = subprocess.run([binary, "token", "create", "bench@example.com", "--name", "bench", "--scope", "full", "--db", db],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise BenchError(f"quillpost-server token create failed: {r.stderr.strip()!r}")
        self.token = r.stdout.strip()
        self.proc = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", "--db", db, "--mail-dir", os.path.join(d, "mail"),
             "--post-rate", "0", "--log-level", "warn"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # The listening line names the port; the watchdog bounds the read.
        timer = threading.Timer(10, self.proc.kill)
        timer.start()
        seen = []
        try:
            for line in self.proc.stderr:
                seen.append(line)
                m = re.search(r"listening on (http://127\.0\.0\.1:(\d+))", line)
                if m:
                    self.url, self.port = m.group(1), int(m.group(2))
                    break
        finally:
            timer.cancel()
        if not hasattr(self, "url"):
            self.stop()
            raise BenchError(f"quillpost-server did not start: {''.join(seen)!r}")
        # Keep reading its log so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def call(self, method, path, body=None):
        """One API call with the token; gives (status, decoded JSON or None)."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, method=method, data=data, headers={
            "Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        try:
            with self.opener.open(req, timeout=10) as res:
                raw = res.read()
                return res.status, (json.loads(raw) if raw else None)
        except urllib.error.HTTPError as e:
            return e.code, None

    def metrics(self):
        """GET /metrics as {"held": n, ("route", "status"): count, ...}."""
        with self.opener.open(self.url + "/metrics", timeout=10) as res:
            text = res.read().decode()
        out = {}
        for line in text.splitlines():
            m = re.match(r'quillpost_requests_total\{route="([^"]*)",status="(\d+)"\} (\d+)', line)
            if m:
                out[(m.group(1), m.group(2))] = int(m.group(3))
            elif line.startswith("quillpost_held_polls "):
                out["held"] = int(line.split()[1])
        return out

    def count(self, route, status=None):
        """Requests answered on route so far (with that status, or any)."""
        return sum(n for k, n in self.metrics().items()
                   if isinstance(k, tuple) and k[0] == route and (status is None or k[1] == str(status)))

    def wait_for(self, predicate, seconds, what):
        """Reads /metrics every 2 ms until predicate holds, for at most seconds."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = self.metrics()
            if predicate(m):
                return m
            time.sleep(0.002)
        raise BenchError(f"quillpost-server never showed {what} within {seconds} s")

    def pending_id(self):
        """The id of the newest pending question, or None."""
        _, inbox = self.call("GET", "/inbox?limit=1")
        for q in (inbox or {}).get("questions", []):
            if q["state"] == "pending":
                return q["id"]
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


POLL = "GET /questions/{id}/answer"
NOTIFY = "POST /notifications"


class PollRelay:
    """A TCP relay on 127.0.0.1 in front of the service for the connections
    case: it counts the connections clients open, turns every poll's wait
    into wait=0 (so the service answers a pending poll at once with 204),
    and calls on_poll(n) before passing on the n-th poll."""

    def __init__(self, backend_port, on_poll):
        self.backend_port, self.on_poll = backend_port, on_poll
        self.connections = self.polls = 0
        self.lock = threading.Lock()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            server = socket.create_connection(("127.0.0.1", self.backend_port))
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, src, dst, upstream):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if upstream and b"GET /questions/" in data:
                    data = re.sub(rb"([?&])wait=\d+", rb"\1wait=0", data)
                    with self.lock:
                        self.polls += 1
                        n = self.polls
                    self.on_poll(n)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


# --- children -------------------------------------------------------------


class Child:
    """A command run with pipes for stdout and stderr and a watchdog that
    kills it after limit seconds. finish() reaps it with wait4 and gives
    (exit status, resource usage, stderr text)."""

    def __init__(self, argv, env, limit):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.killed = False
        self.timer = threading.Timer(limit, self._kill)
        self.timer.start()

    def _kill(self):
        self.killed = True
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def read_stdout(self):
        """Blocks until the child writes to stdout or closes it; gives the
        bytes (empty at end of file)."""
        return os.read(self.proc.stdout.fileno(), 65536)

    def finish(self):
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.timer.cancel()
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.killed:
            raise BenchError(f"{self.proc.args[0]} did not end in time and was killed")
        return self.proc.returncode, usage, err


# --- helpers --------------------------------------------------------------


def run_text(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60).stdout.strip()


def median(xs):
    return statistics.median(xs)


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def ms(seconds, digits=2):
    return f"{seconds * 1000:.{digits}f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "os": run_text(["sh", "-c", ". /etc/os-release && echo \"$PRETTY_NAME\""])}


def base_env(home, url, token):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUILLPOST_") and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "QUILLPOST_API_URL": url,
        "QUILLPOST_TOKEN": token,
        "NO_PROXY": "127.0.0.1",
        "no_proxy": "127.0.0.1",
    })
    return env


def ask_argv(qp, *extra):
    return [qp, "ask", "Deploy to production now?", "--options", "yes,no",
            "--tool", TOOL, "--topic", TOPIC, *extra]


# --- case 1: one-way notification ----------------------------------------


def hyperfine(commands, runs, warmup, env, out_json, wrap=()):
    """hyperfine's results by command name; wrap is an argv prefix that hyperfine runs under."""
    argv = ["hyperfine", "-N", "--style", "basic", "--warmup", str(warmup), "--runs", str(runs),
            "--export-json", out_json]
    for name, cmd in commands:
        argv += ["--command-name", name, cmd]
    subprocess.run([*wrap, *argv], env=env, check=True, timeout=1800)
    with open(out_json) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def peak_rss(cmd, env, runs, tmp, wrap=()):
    """Median of GNU time's %M (KiB) over runs runs of cmd (under the argv prefix wrap)."""
    out = os.path.join(tmp, "time.out")
    values = []
    for _ in range(runs):
        subprocess.run([*wrap, "/usr/bin/time", "-f", "%M", "-o", out, *shlex.split(cmd)], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=120)
        with open(out) as f:
            values.append(int(f.read().split()[-1]))
    return median(values), values


def bench_notify(args, tmp, version):
    log("case 1: one-way notification (hyperfine, GNU time)")
    qp, qp_sys = args.qp, args.qp_sys
    with Service(args.server, tmp) as svc:
        env = base_env(tmp, svc.url, svc.token)
        body = json.dumps({"body": SUMMARY, "tool": TOOL, "topic": TOPIC}, separators=(",", ":"))
        notify = f"notify {shlex.quote(SUMMARY)} --tool {TOOL} --topic {TOPIC}"
        commands = [
            ("quillpost", f"{shlex.quote(qp)} {notify}"),
            ("quillpost (system libcurl)", f"{shlex.quote(qp_sys)} {notify}"),
            ("curl", "curl -sS --fail -H 'Accept: application/json' "
                     f"-H 'User-Agent: quillpost-cli/{version}' -H 'Content-Type: application/json' "
                     f"-H 'Authorization: Bearer {svc.token}' --data-binary {shlex.quote(body)} "
                     f"{svc.url}/notifications"),
            ("apprise", f"apprise -b {shlex.quote(SUMMARY)} -t {TOPIC} "
                        f"'json://127.0.0.1:{svc.port}/notifications?+Authorization=Bearer%20{svc.token}"
                        f"&:body={urllib.parse.quote(SUMMARY)}&:tool={TOOL}&:topic={TOPIC}'"),
        ]
        # Start-up alone, for reference: no request at all.
        startup = [("quillpost version (start-up only)", f"{shlex.quote(qp)} version"),
                   ("curl file:///dev/null (start-up only)", "curl -s file:///dev/null")]
        # Each must reach the service and be accepted before it is timed.
        for name, cmd in commands:
            before = svc.count(NOTIFY, 200)
            r = subprocess.run(shlex.split(cmd), env=env, capture_output=True, text=True, timeout=60)
            accepted = svc.count(NOTIFY, 200) - before
            if r.returncode != 0 or accepted != 1:
                raise BenchError(f"{name} failed against quillpost-server: status {r.returncode}, "
                                 f"{accepted} notifications accepted, stderr {r.stderr.strip()!r}")
            log(f"  {name}: ok ({r.stdout.strip()[:60]!r})")
        times = hyperfine(commands[:3] + startup, args.runs_fast, 5, env, os.path.join(tmp, "fast.json"))
        times.update(hyperfine(commands[3:], args.runs_apprise, 1, env, os.path.join(tmp, "apprise.json")))
        rows = []
        for name, cmd in commands + startup:
            rss, all_rss = peak_rss(cmd, env, args.rss_runs, tmp)
            t = times[name]
            rows.append({"name": name, "command": cmd, "mean": t["mean"], "stddev": t["stddev"] or 0.0,
                         "median": t["median"], "min": t["min"], "max": t["max"], "runs": len(t["times"]),
                         "rss_kib": rss, "rss_all": all_rss})
            log(f"  {name}: {ms(t['mean'])} ± {ms(t['stddev'] or 0)}, peak RSS {rss} KiB")
    return rows


# --- case 2: SIGINT while a poll is held ----------------------------------


def bench_sigint(args, tmp):
    log("case 2: SIGINT to exit while a poll is held")
    samples = []
    with Service(args.server, tmp) as svc:
        env = base_env(tmp, svc.url, svc.token)
        for i in range(args.sigint_runs):
            # The last run's poll is let go once the service notices.
            svc.wait_for(lambda m: m.get("held", 0) == 0, 10, "no held poll")
            child = Child(ask_argv(args.qp), env, 30)
            try:
                svc.wait_for(lambda m: m.get("held", 0) >= 1, 10, "a held poll")
            except BenchError:
                child._kill()
                child.finish()
                raise
            t0 = time.perf_counter()
            os.kill(child.proc.pid, signal.SIGINT)
            _, status, _ = os.wait4(child.proc.pid, 0)
            t1 = time.perf_counter()
            child.timer.cancel()
            child.proc.returncode = os.waitstatus_to_exitcode(status)
            err = child.proc.stderr.read().decode(errors="replace")
            child.proc.stdout.close()
            child.proc.stderr.close()
            if child.proc.returncode != 1 or err != "quillpost: interrupted\n":
                raise BenchError(f"after SIGINT, status {child.proc.returncode} and stderr {err!r}")
            samples.append(t1 - t0)
    # The floor of the method: the same measurement on `sleep`, which the
    # signal ends by its default action.
    floor = []
    for _ in range(args.sigint_runs):
        child = Child(["sleep", "30"], os.environ, 40)
        time.sleep(0.05)
        t0 = time.perf_counter()
        os.kill(child.proc.pid, signal.SIGINT)
        os.wait4(child.proc.pid, 0)
        t1 = time.perf_counter()
        child.timer.cancel()
        child.proc.returncode = -signal.SIGINT
        child.proc.stdout.close()
        child.proc.stderr.close()
        floor.append(t1 - t0)
    log(f"  median {ms(median(samples))}, max {ms(max(samples))} over {len(samples)} runs; "
        f"floor (sleep) median {ms(median(floor))}, max {ms(max(floor))}")
    return {"runs": len(samples), "median": median(samples), "max": max(samples), "min": min(samples),
            "floor_median": median(floor), "floor_max": max(floor)}


# --- case 3: CPU over a long wait -----------------------------------------


def bench_cpu(args, tmp):
    log(f"case 3: CPU over a {args.wait} s wait (polls held for their full wait)")
    with Service(args.server, tmp) as svc:
        env = base_env(tmp, svc.url, svc.token)
        t0 = time.monotonic()
        child = Child(ask_argv(args.qp, "--timeout", str(args.wait)), env, args.wait + 60)
        status, usage, err = child.finish()
        wall = time.monotonic() - t0
        polls = svc.count(POLL)
    if status != 3 or err != "quillpost: timed out waiting for an answer\n":
        raise BenchError(f"the long wait ended with status {status} and stderr {err!r}")
    # What merely starting costs: `quillpost version` does no I/O but the
    # same process set-up (loading, libcurl and TLS library start-up, the
    # signal watcher).
    startup, nothing = [], []
    for _ in range(20):
        _, u, _ = Child([args.qp, "version"], os.environ, 30).finish()
        startup.append(u.ru_utime + u.ru_stime)
        _, u, _ = Child(["/bin/true"], os.environ, 30).finish()
        nothing.append(u.ru_utime + u.ru_stime)
    r = {"wait": args.wait, "user": usage.ru_utime, "sys": usage.ru_stime,
         "cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "polls": polls, "status": status,
         "wakeups": usage.ru_nvcsw, "startup": median(startup), "nothing": median(nothing)}
    log(f"  {ms(r['cpu'], 1)} CPU (user {ms(r['user'], 1)}, sys {ms(r['sys'], 1)}) "
        f"over {wall:.1f} s, {r['polls']} polls, {r['wakeups']} voluntary context switches, status {status}; "
        f"start-up alone {ms(r['startup'], 1)}")
    return r


# --- case 4: connections for a post and ten polls ------------------------


def bench_connections(args, tmp):
    log("case 4: TCP connections for a post and ten polls")
    runs = []
    with Service(args.server, tmp) as svc:
        for _ in range(args.conn_runs):
            # The tenth poll finds the question answered.
            relay = PollRelay(svc.port, lambda n: n == 10 and svc.call(
                "POST", f"/questions/{svc.pending_id()}/answer", {"selected": ["yes"], "text": ""}))
            env = base_env(tmp, relay.url, svc.token)
            t0 = time.monotonic()
            child = Child(ask_argv(args.qp), env, 60)
            out = b""
            while True:
                chunk = child.read_stdout()
                if not chunk:
                    break
                out += chunk
            status, _, err = child.finish()
            wall = time.monotonic() - t0
            relay.close()
            if status != 0 or out != b'{"selected":["yes"],"text":""}\n':
                raise BenchError(f"ask ended with status {status}, stdout {out!r}, stderr {err!r}")
            runs.append({"requests": 1 + relay.polls, "connections": relay.connections, "wall": wall})
    worst = max(r["connections"] for r in runs)
    log(f"  connections per run: {[r['connections'] for r in runs]}, requests {[r['requests'] for r in runs]}")
    return {"runs": runs, "connections": worst, "requests": runs[0]["requests"],
            "wall": median([r["wall"] for r in runs])}


# --- case 5: answer latency -----------------------------------------------


def bench_latency(args, tmp):
    log("case 5: answer latency (server answers a held poll; time until the line is read)")
    total, own = [], []
    with Service(args.server, tmp) as svc:
        env = base_env(tmp, svc.url, svc.token)
        for i in range(args.latency_runs):
            argv = [args.qp, "ask", f"Deploy build {i}?", "--options", "yes,no", "--tool", TOOL, "--topic", TOPIC]
            child = Child(argv, env, 30)
            svc.wait_for(lambda m: m.get("held", 0) >= 1, 10, "a held poll")
            qid = svc.pending_id()
            got = {}

            def read_line():
                got["out"] = child.read_stdout()
                got["at"] = time.monotonic()

            reader = threading.Thread(target=read_line)
            reader.start()
            t_answer = time.monotonic()
            code, _ = svc.call("POST", f"/questions/{qid}/answer", {"selected": ["yes"], "text": ""})
            t_answered = time.monotonic()
            reader.join(timeout=10)
            status, _, err = child.finish()
            if code != 200 or status != 0 or got.get("out") != b'{"selected":["yes"],"text":""}\n':
                raise BenchError(f"answer {code}; ask ended with status {status}, stdout {got.get('out')!r}, "
                                 f"stderr {err!r}")
            total.append(got["at"] - t_answer)
            own.append(t_answered - t_answer)
    r = {"runs": len(total), "total_median": median(total), "total_max": max(total),
         "own_median": median(own)}
    log(f"  answer sent to line read: median {ms(r['total_median'], 3)}, max {ms(r['total_max'], 3)}; "
        f"the answer's own response median {ms(r['own_median'], 3)}")
    return r


# --- the report -----------------------------------------------------------


# --- case 6: notify over HTTPS through nginx, and start-up ----------------


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  server {{
    listen 127.0.0.1:{h2} ssl http2;
    listen 127.0.0.1:{h1} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    location / {{
      proxy_pass {backend};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(d):
    """A CA and a certificate it signs for localhost, with the openssl tool."""
    def run(*argv):
        subprocess.run(argv, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=quillpost bench CA")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName = DNS:localhost, IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext")
    return os.path.join(d, "ca.pem")


class Nginx:
    """nginx on 127.0.0.1 over TLS (an HTTP/2 and an HTTP/1.1 listener, gzip on) in front of backend."""

    def __init__(self, d, backend):
        self.h2, self.h1 = free_port(), free_port()
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(d=d, h2=self.h2, h1=self.h1, backend=backend))
        self.proc = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"),
                                      "-e", os.path.join(d, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import socket
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.h1), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise BenchError("nginx did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


SYSTEM_CERTS = "/etc/ssl/certs"


def tree_fingerprint(root):
    """Every entry under root with its type and mode, a link's target and a file's SHA-256."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out.append((path, "link", os.readlink(path)))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    out.append((path, "file", st.st_mode, hashlib.sha256(f.read()).hexdigest()))
            else:
                out.append((path, "other", st.st_mode))
    return out


def mounts_at(path):
    """The lines of this mount namespace's mount table whose mount point is path."""
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if line.split()[4] == path]


class SystemStore:
    """The system's trust store with the bench CA added, seen only by the commands run under wrap.

    A copy of /etc/ssl/certs gets the CA as update-ca-certificates would add it (appended to
    ca-certificates.crt, the file itself beside the others, its hash link made by `openssl rehash`); wrap
    runs a command in a private mount namespace (unshare -m, root only) where the copy is bind-mounted
    over /etc/ssl/certs, so that curl reads its bundle and quillpost looks up the hashed directory, each
    as it does by default. The namespace, and its mount with it, ends with the command; check() fails
    if the real directory or the mount table changed all the same."""

    def __init__(self, d, ca):
        if not os.path.isdir(SYSTEM_CERTS):
            raise BenchError(f"no {SYSTEM_CERTS} (Debian's ca-certificates package) to add the CA to")
        self.before = tree_fingerprint(SYSTEM_CERTS)
        self.mounts = mounts_at(SYSTEM_CERTS)
        self.copy = os.path.join(d, "system-certs")
        subprocess.run(["cp", "-a", SYSTEM_CERTS, self.copy], check=True, timeout=60)
        shutil.copy(ca, os.path.join(self.copy, "quillpost-bench-ca.pem"))
        bundle = os.path.join(self.copy, "ca-certificates.crt")
        with open(bundle) as f:
            text = f.read()
        os.unlink(bundle)  # a link would lead back to the real file
        with open(ca) as f, open(bundle, "w") as out:
            out.write(text + ("" if text.endswith("\n") or not text else "\n") + f.read())
        subprocess.run(["openssl", "rehash", self.copy], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f'mount --bind "$0" {SYSTEM_CERTS} && exec "$@"', self.copy]
        r = subprocess.run([*self.wrap, "sh", "-c", f"ls -l {SYSTEM_CERTS}/"], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0 or "quillpost-bench-ca.pem" not in r.stdout:
            raise BenchError(f"cannot bind-mount a copy of {SYSTEM_CERTS} in a private mount namespace "
                             f"(unshare -m needs root): {r.stderr.strip()!r}")
        self.check()

    def check(self):
        if mounts_at(SYSTEM_CERTS) != self.mounts:
            raise BenchError(f"{SYSTEM_CERTS}: the mount table changed outside the bench's namespace")
        if tree_fingerprint(SYSTEM_CERTS) != self.before:
            raise BenchError(f"{SYSTEM_CERTS} changed during the bench")


def bench_nginx(args, tmp, version):
    """notify through nginx over HTTPS (HTTP/1.1 and HTTP/2) beside curl, and start-up beside /bin/true;
    the same for the --before build when one is given."""
    log("case 6: notify over HTTPS through nginx; start-up (hyperfine, GNU time)")
    d = os.path.join(tmp, "nginx")
    os.makedirs(d)
    ca = make_certs(d)
    ca_dir = os.path.join(d, "ca-dir")
    os.makedirs(ca_dir)
    subprocess.run(["cp", ca, ca_dir], check=True, timeout=60)
    subprocess.run(["openssl", "rehash", ca_dir], check=True, timeout=60)
    body = json.dumps({"body": SUMMARY, "tool": TOOL, "topic": TOPIC}, separators=(",", ":"))
    notify = f"notify {shlex.quote(SUMMARY)} --tool {TOOL} --topic {TOPIC}"
    binaries = [("quillpost", args.qp)] + ([("quillpost before", args.before)] if args.before else [])
    rows = {}
    store = SystemStore(d, ca)
    with Service(args.server, tmp) as svc:
        server = Nginx(d, svc.url)
        try:
            # How each row trusts the CA: "file" names it alone (SSL_CERT_FILE,
            # curl's --cacert); "dir" names a hashed directory holding it
            # (SSL_CERT_DIR, curl's --capath) and no file, so each client also
            # reads the system's store its own way; "system" names nothing: the
            # CA is in the system's store, and both clients use their defaults.
            for proto, port, flag, via in (("HTTP/1.1", server.h1, "--http1.1", "file"),
                                           ("HTTP/2", server.h2, "--http2", "file"),
                                           ("HTTP/1.1 with SSL_CERT_DIR", server.h1, "--http1.1", "dir"),
                                           ("HTTP/1.1 with the system store", server.h1, "--http1.1", "system"),
                                           ("HTTP/2 with the system store", server.h2, "--http2", "system")):
                env = base_env(tmp, f"https://localhost:{port}", svc.token)
                wrap = ()
                if via == "file":
                    env["SSL_CERT_FILE"] = ca
                    trust = f"--cacert {shlex.quote(ca)} "
                elif via == "dir":
                    env.pop("SSL_CERT_FILE", None)
                    env["SSL_CERT_DIR"] = ca_dir
                    trust = f"--capath {shlex.quote(ca_dir)} "
                else:
                    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"):
                        env.pop(k, None)
                    trust = ""
                    wrap = store.wrap
                commands = [(f"{name} notify, {proto}", f"{shlex.quote(qp)} {notify}") for name, qp in binaries]
                commands.append((f"curl, {proto}",
                                 f"curl -sS --fail {flag} {trust}-H 'Accept: application/json' "
                                 f"-H 'User-Agent: quillpost-cli/{version}' -H 'Content-Type: application/json' "
                                 f"-H 'Authorization: Bearer {svc.token}' --data-binary {shlex.quote(body)} "
                                 f"https://localhost:{port}/notifications"))
                for name, cmd in commands:
                    r = subprocess.run([*wrap, *shlex.split(cmd)], env=env, capture_output=True, text=True,
                                       timeout=60)
                    if r.returncode != 0:
                        raise BenchError(f"{name} failed through nginx: status {r.returncode}, "
                                         f"stderr {r.stderr.strip()!r}")
                    if via == "system":
                        # Outside the namespace the CA is not trusted: the
                        # copy is what made the call succeed.
                        r = subprocess.run(shlex.split(cmd), env=env, capture_output=True, text=True, timeout=60)
                        if r.returncode == 0:
                            raise BenchError(f"{name} trusted the bench CA without the system store's copy")
                times = hyperfine(commands, args.runs_fast, 5, env, os.path.join(tmp, "nginx.json"), wrap)
                for name, cmd in commands:
                    rss, _ = peak_rss(cmd, env, args.rss_runs, tmp, wrap)
                    rows[name] = dict(times[name], rss_kib=rss, command=cmd)
                    log(f"  {name}: median {ms(times[name]['median'])}, peak RSS {rss} KiB")
        finally:
            server.stop()
            store.check()
    env = base_env(tmp, "http://127.0.0.1:9", "none")
    commands = [(f"{name} version", f"{shlex.quote(qp)} version") for name, qp in binaries]
    commands.append(("/bin/true", "/bin/true"))
    times = hyperfine(commands, args.runs_fast, 5, env, os.path.join(tmp, "startup.json"))
    for name, cmd in commands:
        rss, _ = peak_rss(cmd, env, args.rss_runs, tmp)
        rows[name] = dict(times[name], rss_kib=rss, command=cmd)
        log(f"  {name}: median {ms(times[name]['median'])}, peak RSS {rss} KiB")
    return rows


# The HTTPS rows held to the goals: the CA given as a file, and the CA in
# the system's store with both clients on their defaults.
TLS_GOAL_ROWS = ("HTTP/1.1", "HTTP/2", "HTTP/1.1 with the system store", "HTTP/2 with the system store")


def verdict(ok, miss):
    return "met" if ok else f"**missed**: {miss}"


def tls_table(tls):
    """The Markdown table of the HTTPS and start-up case, as a list of lines."""
    tr = tls["/bin/true"]
    lines = ["| Command | Median | Mean ± sd | vs curl / `/bin/true` | CPU (user + system, mean) | Peak RSS |",
             "|---|---|---|---|---|---|"]
    for name, r in tls.items():
        cpu_time = r["user"] + r["system"]
        if name.startswith("curl") or name == "/bin/true":
            ref = ""
        elif "version" in name:
            ref = f"{r['median'] / tr['median']:.2f}×"
        else:
            c = tls["curl, " + name.rsplit(", ", 1)[1]]
            ref = f"{r['median'] / c['median']:.2f}× (CPU {cpu_time / (c['user'] + c['system']):.2f}×)"
        lines.append(f"| {name} | {ms(r['median'])} | {ms(r['mean'])} ± {ms(r['stddev'] or 0.0)} | {ref} | "
                     f"{ms(cpu_time)} | {mib(r['rss_kib'])} |")
    return lines


def report(args, info, notify, sigint, cpu, conns, latency, tls):
    by = {r["name"]: r for r in notify}
    qp, qs, cu, ap = by["quillpost"], by["quillpost (system libcurl)"], by["curl"], by["apprise"]
    wall_ratio = qp["mean"] / cu["mean"]
    rss_ratio = qp["rss_kib"] / cu["rss_kib"]
    cpu_goal = 0.020
    lines = []
    w = lines.append
    w("# Benchmarks")
    w("")
    w("Figures, not tests: `bench/run.sh` measures them and rewrites this file. "
      "Every request goes to the real service (`quillpost-server`, a fresh database for each case, the post rate "
      "limit off) on 127.0.0.1 over plain HTTP.")
    w("")
    if args.quick:
        w(f"**Quick run** (`BENCH_QUICK=1`): fewer repetitions and a {cpu['wait']}-second wait instead of 60.")
        w("")
    w(f"- Date: {info['date']}")
    w(f"- Machine: {info['machine']['nproc']} CPUs, {info['machine']['cpu']}, "
      f"Linux {info['machine']['kernel']}, {info['machine']['os']}")
    w(f"- quillpost: `{info['qp_version']}` ({info['build_type']}; default build with a lean static libcurl "
      f"built from Debian's curl source {info['curl_source']}; comparison build with the system's shared libcurl)")
    w(f"- quillpost's link: {info['link']}"
      + (f"; the `--before` build's: {info['link_before']}" if info["link_before"] else ""))
    w(f"- curl: `{info['curl']}`")
    w(f"- apprise: `{info['apprise']}`")
    w(f"- hyperfine: `{info['hyperfine']}`, GNU time: `{info['gnu_time']}`, Python: `{info['python']}`")
    w(f"- Load average (1 min) at the start and the end of the run: {info['load_start']} and {info['load_end']}")
    w("")
    w("## How to reproduce")
    w("")
    w("```sh")
    w("bench/run.sh                 # full run, rewrites docs/benchmarks.md (a few minutes)")
    w("BENCH_QUICK=1 bench/run.sh   # quick look: fewer runs, 10 s wait; writes build/benchmarks-quick.md")
    w("```")
    w("")
    w("It installs what it needs with apt-get (hyperfine, time, curl, apprise, python3 and the build's own "
      "packages; root or sudo), builds `build/` (default, lean static libcurl) and `build-syscurl/` "
      "(`-DQUILLPOST_SYSTEM_CURL=ON`), both RelWithDebInfo, and runs `bench/bench.py` with Debian's python3. "
      "`BENCH_NO_INSTALL=1` skips apt-get; `BENCH_OUT=file` writes the report elsewhere.")
    w("")
    w("## Goals")
    w("")
    w("| Measure | Result | Goal | Verdict |")
    w("|---|---|---|---|")
    w(f"| notify wall time, quillpost vs curl | {ms(qp['mean'])} vs {ms(cu['mean'])}: "
      f"**{wall_ratio:.2f}×** | < 0.60× | "
      + verdict(wall_ratio < 0.6, f"by {wall_ratio - 0.6:.2f}× ({ms(qp['mean'] - 0.6 * cu['mean'])})") + " |")
    w(f"| notify peak RSS, quillpost vs curl | {mib(qp['rss_kib'])} vs {mib(cu['rss_kib'])}: "
      f"**{rss_ratio:.2f}×** | < 1.00× | "
      + verdict(rss_ratio < 1.0, f"by {mib(qp['rss_kib'] - cu['rss_kib'])}") + " |")
    w(f"| SIGINT to exit while a poll is held ({sigint['runs']} runs) | median **{ms(sigint['median'])}**, "
      f"max {ms(sigint['max'])} (floor of the method, on `sleep`: median {ms(sigint['floor_median'])}, "
      f"max {ms(sigint['floor_max'])}) | < 10 ms | "
      + verdict(sigint["max"] < 0.010, f"max by {ms(sigint['max'] - 0.010)}") + " |")
    w(f"| CPU over a {cpu['wait']} s wait, polls held for their full wait | **{ms(cpu['cpu'], 1)}** "
      f"(user {ms(cpu['user'], 1)}, sys {ms(cpu['sys'], 1)}; {plural(cpu['polls'], 'poll')}, exit status {cpu['status']}; "
      f"start-up alone {ms(cpu['startup'], 1)}) "
      f"| < 20 ms | " + verdict(cpu["cpu"] < cpu_goal, f"by {ms(cpu['cpu'] - cpu_goal, 1)}") + " |")
    w(f"| TCP connections for a post and ten polls ({len(conns['runs'])} runs) | **{conns['connections']}** "
      f"({conns['requests']} requests in {conns['wall']:.1f} s) | 1 | "
      + verdict(conns["connections"] == 1, f"{conns['connections'] - 1} more") + " |")
    w(f"| answer latency: answer sent to the line printed, the server's part included ({latency['runs']} runs) | "
      f"median **{ms(latency['total_median'], 2)}**, max {ms(latency['total_max'], 2)} | < 5 ms | "
      + verdict(latency["total_median"] < 0.005, f"by {ms(latency['total_median'] - 0.005)}") + " |")
    for proto in TLS_GOAL_ROWS:
        q, c = tls[f"quillpost notify, {proto}"], tls[f"curl, {proto}"]
        ratio = q["median"] / c["median"]
        w(f"| notify over HTTPS through nginx, {proto}, quillpost vs curl (medians) | {ms(q['median'])} vs "
          f"{ms(c['median'])}: **{ratio:.2f}×** | ≤ 0.40× | "
          + verdict(ratio <= 0.4, f"by {ratio - 0.4:.2f}×") + " |")
    qv, tr = tls["quillpost version"], tls["/bin/true"]
    ratio = qv["median"] / tr["median"]
    w(f"| `quillpost version` vs `/bin/true` (medians) | {ms(qv['median'])} vs {ms(tr['median'])}: "
      f"**{ratio:.2f}×** | ≤ 1.50× | " + verdict(ratio <= 1.5, f"by {ratio - 1.5:.2f}×") + " |")
    peak = max(tls[f"quillpost notify, {proto}"]["rss_kib"] for proto in TLS_GOAL_ROWS)
    w(f"| peak RSS of notify over HTTPS through nginx (the largest of the rows above) | **{mib(peak)}** | ≤ 6.2 MiB | "
      + verdict(peak <= 6.2 * 1024, f"by {mib(peak - 6.2 * 1024)}") + " |")
    w("")
    w("## Over HTTPS through nginx, and start-up")
    w("")
    w("nginx 1.22 from Debian, started for the run on 127.0.0.1 with a certificate from a CA made on the spot, "
      "one HTTP/2 and one HTTP/1.1 listener, gzip on for JSON, in front of quillpost-server; both clients "
      "trust the same CA, send the same headers and body, and must succeed before they are timed. "
      "How each row trusts the CA: in \"HTTP/1.1\" and \"HTTP/2\" it is given as a file (`SSL_CERT_FILE`, "
      "curl's `--cacert`), the one certificate each client parses for the connection. "
      "\"with SSL_CERT_DIR\": in a hashed directory of its own (`SSL_CERT_DIR`, curl's `--capath`) and no file, "
      "so that each client also reads the system's store as it does by default. "
      "\"with the system store\": the usual case, nothing given (no `SSL_CERT_FILE`, `SSL_CERT_DIR` or "
      "`CURL_CA_BUNDLE`, no curl option) and the CA in the system's store, added as `update-ca-certificates` "
      "adds one (appended to `ca-certificates.crt`, its hash link made by `openssl rehash`) in a copy of "
      "`/etc/ssl/certs` that is bind-mounted over the real one in a private mount namespace (`unshare -m`) "
      "for the timed commands only (the real directory is checked unchanged afterwards). "
      "In the last two, curl parses the whole bundle (`/etc/ssl/certs/ca-certificates.crt`, some 140 "
      "certificates) before every connection, while quillpost looks certificates up in the hashed "
      "`/etc/ssl/certs` as the chain needs them. "
      f"Wall time: hyperfine, no shell, 5 warm-up runs, {args.runs_fast} timed runs, medians; CPU: the mean user "
      "and system time hyperfine reports for the same runs (less swayed than wall time by the machine's load); "
      f"peak RSS: GNU time `%M`, median of {args.rss_runs} runs."
      + (" \"before\" is the build given with `--before` (`BENCH_BEFORE`), measured in the same run." if args.before else ""))
    w("")
    lines.extend(tls_table(tls))
    w("")
    w("## One-way notification, side by side")
    w("")
    w(f"The same JSON body (`{json.dumps({'body': SUMMARY, 'tool': TOOL, 'topic': TOPIC}, separators=(',', ':'))}`)"
      " posted to `/notifications` on the same service. Wall time: hyperfine, no shell, "
      f"5 warm-up runs, {qp['runs']} timed runs ({ap['runs']} for apprise). "
      f"Peak RSS: GNU time `%M`, median of {args.rss_runs} runs.")
    w("")
    w("| Client | Wall time (mean ± sd) | Median | Min … max | vs curl | Peak RSS | vs curl |")
    w("|---|---|---|---|---|---|---|")
    for r in (qp, qs, cu, ap, by["quillpost version (start-up only)"], by["curl file:///dev/null (start-up only)"]):
        reference = "start-up only" in r["name"]
        vs_wall = "" if reference else f"{r['mean'] / cu['mean']:.2f}×"
        vs_rss = "" if reference else f"{r['rss_kib'] / cu['rss_kib']:.2f}×"
        w(f"| {r['name']} | {ms(r['mean'])} ± {ms(r['stddev'])} | {ms(r['median'])} | "
          f"{ms(r['min'])} … {ms(r['max'])} | {vs_wall} | {mib(r['rss_kib'])} | {vs_rss} |")
    w("")
    w("The commands, as timed (`$URL` is the service, `$PORT` its port, `$TOKEN` the API token):")
    w("")
    w("```sh")
    for r in (qp, qs, cu, ap):
        cmd = r["command"].replace(args.qp, "build/quillpost").replace(args.qp_sys, "build-syscurl/quillpost")
        cmd = cmd.replace(f"http://127.0.0.1:{info['notify_port']}", "$URL").replace(f":{info['notify_port']}/",
                                                                                     ":$PORT/")
        w(re.sub(r"Bearer( |%20)[A-Za-z0-9_-]+", r"Bearer\1$TOKEN", cmd))
    w("```")
    w("")
    w("quillpost takes the service URL and the token from `QUILLPOST_API_URL` and `QUILLPOST_TOKEN`; "
      "curl is given the very headers quillpost sends (Accept, User-Agent, Content-Type, Authorization); "
      "apprise posts its own JSON form, to which its `:key=value` options add the `body`, `tool` and `topic` "
      "the service requires. "
      f"The system-libcurl row shows what the lean build saves: {ms(qs['mean'] - qp['mean'])} of wall time "
      f"and {mib(qs['rss_kib'] - qp['rss_kib'])} of peak memory per notification, most of it the loading "
      f"and relocation of the shared libraries the distribution's libcurl pulls in (`ldd` lists "
      f"{info['libs_sys']} entries for that build, {info['libs_lean']} for the lean one).")
    w("")
    w("## Method of the other cases")
    w("")
    w("- **SIGINT to exit**: `quillpost ask` of a question nobody answers; once the service's `/metrics` "
      "shows the poll held (`quillpost_held_polls`), Python takes `time.perf_counter()`, sends SIGINT with "
      "`os.kill` and takes it again when `os.wait4` has reaped the process. Each run must end with status 1 "
      "and `quillpost: interrupted`.")
    w(f"- **CPU over a long wait**: `quillpost ask --timeout {cpu['wait']}` of a question nobody answers; the "
      "service holds every poll for its full wait; user + system time from the `rusage` that `os.wait4` returns "
      f"(the sum is exact; the kernel splits it into user and system time by sampling). The run must end with status 3. It took {cpu['wall']:.1f} s of wall time, "
      f"{plural(cpu['polls'], 'poll')} and {cpu['wakeups']} voluntary context "
      f"switches. \"Start-up alone\" is the median CPU time of "
      "`quillpost version` over 20 runs: the same process set-up (loading, libcurl and TLS library "
      f"start-up, the signal watcher) without any request; `/bin/true` takes {ms(cpu['nothing'], 1)} "
      "measured the same way.")
    w("- **Connections**: the program talks to the service through a small TCP relay in bench.py, which counts "
      "the connections the program opens and turns each poll's `wait` into 0, so that the service answers the "
      "first nine polls at once with 204 (pending); before passing on the tenth, the relay answers the question "
      "through the API, so the tenth gets the answer. The pacing of pending polls (at least 500 ms from the "
      "start of one to the next) spreads them over about 4.5 s.")
    w("- **Answer latency**: `quillpost ask` waits in a held poll (seen in `/metrics`); Python then answers "
      "through `POST /questions/{id}/answer` on a new connection, taking `time.monotonic()` just before, while "
      "a thread reads the child's stdout with a blocking `os.read` and takes `time.monotonic()` as the line "
      "arrives. The figure is line arrival minus the answer's start: the answer request, the service's commit "
      "and wake-up of the held poll, its response, and the program's part. The answer's own response came "
      f"back after a median of {ms(latency['own_median'], 3)}.")
    misses = []
    if wall_ratio >= 0.6:
        qv, cv = by["quillpost version (start-up only)"], by["curl file:///dev/null (start-up only)"]
        misses.append(
            f"- notify wall time: {wall_ratio:.2f}× curl's against a goal of 0.60× "
            f"({ms(qp['mean'] - 0.6 * cu['mean'])} too slow). A loopback notification is mostly process "
            f"start-up: `quillpost version` alone takes {ms(qv['mean'])} and `curl -s file:///dev/null` {ms(cv['mean'])}, "
            f"so the request itself costs quillpost {ms(qp['mean'] - qv['mean'])} and curl "
            f"{ms(cu['mean'] - cv['mean'])}.")
    if rss_ratio >= 1.0:
        misses.append(f"- notify peak RSS: {rss_ratio:.2f}× curl's ({mib(qp['rss_kib'] - cu['rss_kib'])} more); "
                      f"`quillpost version` alone peaks at "
                      f"{mib(by['quillpost version (start-up only)']['rss_kib'])}.")
    if sigint["max"] >= 0.010:
        misses.append(
            f"- SIGINT to exit: the slowest of {sigint['runs']} runs took {ms(sigint['max'])}, "
            f"{ms(sigint['max'] - 0.010)} over the goal, while the median was {ms(sigint['median'])}. "
            f"The same measurement on `sleep` had a slowest run of {ms(sigint['floor_max'])}: on a loaded "
            "machine the scheduler, not the program, decides the tail.")
    if cpu["cpu"] >= cpu_goal:
        waiting = cpu["cpu"] - cpu["startup"]
        text = (f"- CPU over the wait: {ms(cpu['cpu'], 1)}, {ms(cpu['cpu'] - cpu_goal, 1)} over the goal. "
                f"Starting the process alone costs {ms(cpu['startup'], 1)} here (`/bin/true` "
                f"{ms(cpu['nothing'], 1)}); the remaining "
                f"{ms(waiting, 1)} went to the post, {cpu['polls']} polls and the wait itself. ")
        if cpu["wakeups"] > cpu["wall"] / 2:
            text += (f"The wait is not idle: the process switched out {cpu['wakeups']} times in "
                     f"{cpu['wall']:.0f} s, because the HTTP client (base/http.cc) bounds each `curl_multi_poll` "
                     "to one second and so wakes once a second while the service holds a poll. Letting that wait "
                     "follow libcurl's own timeout (`curl_multi_timeout`) and the context's deadline would leave "
                     "a few wake-ups per poll.")
        else:
            text += (f"The wait itself was quiet ({cpu['wakeups']} voluntary context switches), so the "
                     "start-up is what to cut.")
        misses.append(text)
    if conns["connections"] != 1:
        misses.append(f"- connections: {conns['connections']}; the connection was not reused between polls.")
    if latency["total_median"] >= 0.005:
        misses.append(f"- answer latency: median {ms(latency['total_median'])}, the service's part included.")
    qv = tls["quillpost version"]
    for proto in TLS_GOAL_ROWS:
        q, c = tls[f"quillpost notify, {proto}"], tls[f"curl, {proto}"]
        if q["median"] > 0.4 * c["median"]:
            misses.append(
                f"- notify over HTTPS, {proto}: {q['median'] / c['median']:.2f}× curl's against a goal of 0.40× "
                f"({ms(q['median'] - 0.4 * c['median'])} too slow). Start-up is {ms(qv['median'])} of quillpost's "
                f"{ms(q['median'])}; the rest is the connection, the TLS handshake and nginx's and the service's "
                "own time, which curl's run contains as well.")
    peak = max(tls[f"quillpost notify, {proto}"]["rss_kib"] for proto in TLS_GOAL_ROWS)
    if peak > 6.2 * 1024:
        misses.append(f"- peak RSS over HTTPS: {mib(peak)}, {mib(peak - 6.2 * 1024)} over 6.2 MiB (the same notify "
                      f"over plain HTTP peaks at {mib(qp['rss_kib'])}): OpenSSL's handshake state and libcurl's "
                      "buffers.")
    if misses:
        w("")
        w("## Goals missed")
        w("")
        lines.extend(misses)
    w("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--build-syscurl", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--before", help="an earlier quillpost binary to measure beside the build's (HTTPS case)")
    ap.add_argument("--https-only", action="store_true",
                    help="only the HTTPS and start-up case; its table goes to stdout and no report is written")
    args = ap.parse_args()
    args.qp = os.path.abspath(os.path.join(args.build, "quillpost"))
    args.qp_sys = os.path.abspath(os.path.join(args.build_syscurl, "quillpost"))
    args.server = os.path.abspath(os.path.join(args.build, "quillpost-server"))
    if args.quick:
        args.runs_fast, args.runs_apprise, args.rss_runs = 30, 5, 5
        args.sigint_runs, args.wait, args.conn_runs, args.latency_runs = 10, 10, 2, 10
    else:
        args.runs_fast, args.runs_apprise, args.rss_runs = 100, 10, 11
        args.sigint_runs, args.wait, args.conn_runs, args.latency_runs = 20, 60, 3, 20

    qp_version = run_text([args.qp, "version"])
    if args.https_only:
        with tempfile.TemporaryDirectory(prefix="quillpost-bench.") as tmp:
            tls = bench_nginx(args, tmp, qp_version.split()[-1])
        print(f"quillpost's link: {link_facts(args.qp)}")
        if args.before:
            print(f"the --before build's: {link_facts(args.before)}")
        print(f"load average (1 min) at the end: {load_average()}")
        print("\n".join(tls_table(tls)))
        return
    info = {
        "load_start": load_average(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(),
        "qp_version": qp_version,
        "curl": run_text(["curl", "--version"]).splitlines()[0],
        "apprise": run_text(["apprise", "--version"]).splitlines()[0],
        "hyperfine": run_text(["hyperfine", "--version"]),
        "gnu_time": "Debian time " + run_text(["dpkg-query", "-W", "-f", "${Version}", "time"]),
        "python": platform.python_version(),
        "curl_source": run_text(["dpkg-query", "-W", "-f", "${source:Version}", "libcurl4"]) or "(unknown)",
        "build_type": "RelWithDebInfo",
        "libs_lean": len(run_text(["ldd", args.qp]).splitlines()),
        "libs_sys": len(run_text(["ldd", args.qp_sys]).splitlines()),
        "link": link_facts(args.qp),
        "link_before": link_facts(args.before) if args.before else "",
    }
    version = qp_version.split()[-1]
    with tempfile.TemporaryDirectory(prefix="quillpost-bench.") as tmp:
        notify = bench_notify(args, tmp, version)
        info["notify_port"] = notify_port(notify)
        sigint = bench_sigint(args, tmp)
        conns = bench_connections(args, tmp)
        latency = bench_latency(args, tmp)
        cpu = bench_cpu(args, tmp)
        tls = bench_nginx(args, tmp, version)
    info["load_end"] = load_average()
    text = report(args, info, notify, sigint, cpu, conns, latency, tls)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    # The web app's section (bench/webapp.js) and the service's
    # (bench/server.sh) stay as they are.
    keep = ""
    if os.path.exists(args.out):
        with open(args.out) as f:
            old = f.read()
        for mark in ("<!-- web app benchmarks:", "<!-- service benchmarks:"):
            if mark in old:
                keep = "\n" + old[old.index(mark):]
                break
    with open(args.out, "w") as f:
        f.write(text.rstrip("\n") + "\n" + keep)
    print(text)
    log(f"report written to {args.out}")


def link_facts(binary):
    """How binary is linked, as readelf sees it: PIE, full RELRO (a GNU_RELRO segment and BIND_NOW), and the
    relocations the dynamic loader applies at each start (the packed relative ones apart)."""
    dynamic = run_text(["readelf", "-d", "-W", binary])
    headers = run_text(["readelf", "-l", "-W", binary])
    relocs = run_text(["readelf", "-r", "-W", binary])
    relr = re.search(r"^\s*(\d+) offsets$", relocs, re.M)
    rela = sum(int(n) for n in re.findall(r"^Relocation section '\.rela\.(?:dyn|plt)' .* contains (\d+) entr", relocs, re.M))
    relative = len(re.findall(r"R_X86_64_RELATIVE", relocs))
    relr_size = re.search(r"\(RELRSZ\)\s+(\d+)", dynamic)
    parts = ["PIE" if re.search(r"Flags:.*\bPIE\b", dynamic) else "not PIE",
             "full RELRO" if "GNU_RELRO" in headers and "BIND_NOW" in dynamic else
             ("partial RELRO" if "GNU_RELRO" in headers else "no RELRO")]
    text = ", ".join(parts) + f"; {rela:,} relocations for the dynamic loader"
    if relr:
        text += (f", {int(relr.group(1)):,} relative ones packed into {int(relr_size.group(1)):,} bytes "
                 "of DT_RELR")
    elif relative:
        text += f", {relative:,} of them relative"
    return text


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "unknown"


def notify_port(rows):
    for r in rows:
        if r["name"] == "curl":
            return int(r["command"].rsplit("127.0.0.1:", 1)[1].split("/", 1)[0])
    return 0


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        log(f"failed: {e}")
        sys.exit(1)
