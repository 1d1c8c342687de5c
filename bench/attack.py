#!/usr/bin/env python3
"""The attack set: each attack tried against a real quillpost-server on
127.0.0.1 as an attacker would try it, and a Markdown table (attack, tries,
result) for docs/security.md. Not a timed test: the figures say what one
run on this machine saw.

    bench/attack.sh [--server build/quillpost-server] [--out FILE]

Each attack is a function registered with @attack; it gets a Lab (fresh
servers, tokens, a stand-in push service and a push tarpit) and returns
(tries, result, held), held False when the service gave way.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ATTACKS = []


def attack(name):
    def register(fn):
        ATTACKS.append((name, fn))
        return fn
    return register


class Server:
    """One `quillpost-server serve` on 127.0.0.1:0 with its own database."""

    def __init__(self, binary, tmp, flags=(), env=None, nofile=None):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="server.", dir=tmp)
        self.db = os.path.join(self.dir, "server.db")
        self.log_path = os.path.join(self.dir, "log")
        argv = [binary, "serve", "--listen", "127.0.0.1:0", "--db", self.db,
                "--mail-dir", os.path.join(self.dir, "mail"), *flags]
        if nofile:
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", "--", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "w"), env=env or {})
        deadline = time.monotonic() + 20
        while True:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.log())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"quillpost-server did not start: {self.log()[-500:]!r}")
            time.sleep(0.01)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def token(self, email):
        r = subprocess.run([self.binary, "token", "create", email, "--name", "attack", "--scope", "full",
                            "--db", self.db],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"token create failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def connect(port, source="127.0.0.1", timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, data, source="127.0.0.1", timeout=5):
    """Sends raw bytes on one connection; every byte until the close (or timeout)."""
    s = connect(port, source, timeout)
    s.sendall(data)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    return got


def call(port, method, path, token=None, body=None):
    """One request; (status, body)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    raw = exchange(port, head.encode() + b"\r\n" + data, timeout=30)
    m = re.match(rb"HTTP/1\.1 (\d+)", raw)
    return (int(m.group(1)) if m else 0), raw.split(b"\r\n\r\n", 1)[-1]


class PushStandIn:
    """A push service over HTTPS on 127.0.0.1 that answers 201 and notes
    when each push to /push/<name> arrived; its certificate is made here."""

    def __init__(self, tmp):
        self.cert = os.path.join(tmp, "push-cert.pem")
        key = os.path.join(tmp, "push-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", self.cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
        self.arrivals = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.arrivals.append((self.path.rsplit("/", 1)[-1], time.monotonic()))
                self.send_response(201)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def endpoint(self, name):
        return f"https://localhost:{self.httpd.server_address[1]}/push/{name}"

    def arrived(self, name, after=0.0):
        return [t for n, t in self.arrivals if n == name and t >= after]


class Tarpit:
    """A push service that takes connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def endpoint(self, name):
        return f"https://localhost:{self.sock.getsockname()[1]}/push/{name}"


def subscription(endpoint):
    # A real P-256 point is needed: the service checks it.
    point = subprocess.run(
        [sys.executable, "-c", "import base64,os,subprocess;"
         "k=subprocess.run(['openssl','ecparam','-name','prime256v1','-genkey','-noout'],capture_output=True).stdout;"
         "d=subprocess.run(['openssl','ec','-pubout','-outform','DER','-conv_form','uncompressed'],input=k,"
         "capture_output=True).stdout;print(base64.urlsafe_b64encode(d[-65:]).decode().rstrip('='))"],
        capture_output=True, text=True, check=True).stdout.strip()
    return {"endpoint": endpoint, "keys": {"p256dh": point, "auth": "YWFhYWFhYWFhYWFhYWFhYQ"}}


class Lab:
    def __init__(self, binary, tmp):
        self.binary, self.tmp = binary, tmp
        self.push = PushStandIn(tmp)
        self.tarpit = Tarpit()
        self.servers = []

    def server(self, flags=(), nofile=None, push=False):
        if push:
            flags = ["--push-contact", "mailto:ops@example.com", "--push-allow-private", *flags]
        s = Server(self.binary, self.tmp, flags, {"SSL_CERT_FILE": self.push.cert}, nofile)
        self.servers.append(s)
        return s

    def close(self):
        for s in self.servers:
            s.stop()


# --- The listener ----------------------------------------------------------

NEXT = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
FRAMINGS = [
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(NEXT),
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
    b"POST /notifications HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
    b"GET /healthz HTTP/1.1\nHost: x\n\n",
    b"GET /healthz HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n",
    b"POST /notifications HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000002\r\nab\r\n0\r\n\r\n",
]


@attack("Request smuggling: ambiguous framing (TE not chunked, CL+TE, two CLs, TE in HTTP/1.0, "
        "folded or bare-LF/CR head, chunk size past 64 bits) with a second request hidden after it")
def smuggling(lab):
    s = lab.server()
    refused = hidden = 0
    for data in FRAMINGS:
        got = exchange(s.port, data + NEXT)
        statuses = re.findall(rb"HTTP/1\.1 (\d+)", got)
        refused += statuses[:1] in ([b"400"], [b"501"])
        hidden += max(0, len(statuses) - 1)
    held = refused == len(FRAMINGS) and hidden == 0
    return len(FRAMINGS), f"{refused} refused with 400/501 and closed; hidden requests answered: {hidden}", held


@attack("300 idle connections from one address against a server with 256 descriptors; "
        "then a client from another address")
def idle_flood(lab):
    rows = []
    held = True
    for what, flags in (("default bound per address", []),
                        ("bound raised to 1000", ["--max-client-connections", "1000"])):
        s = lab.server(flags, nofile=256)
        idle = [connect(s.port, "127.0.0.2") for _ in range(300)]
        t0 = time.monotonic()
        try:
            got = exchange(s.port, NEXT, "127.0.0.3", timeout=10)
            ms = (time.monotonic() - t0) * 1000
            ok = got.startswith(b"HTTP/1.1 200")
        except OSError:
            ok, ms = False, 0
        failures = s.log().count("accept failed")
        for c in idle:
            c.close()
        held = held and ok and ms < 3000 and failures <= 1
        rows.append(f"{what}: {'served' if ok else 'NOT served'} in {ms:.0f} ms, "
                    f"{failures} 'accept failed' lines")
        s.stop()
    return 2 * 301, "; ".join(rows), held


@attack("200 connections held from one address")
def per_address(lab):
    s = lab.server()
    socks = [connect(s.port, "127.0.0.4") for _ in range(200)]
    refused = 0
    time.sleep(0.5)
    for c in socks:
        c.settimeout(0.2)
        try:
            if c.recv(64).startswith(b"HTTP/1.1 429"):
                refused += 1
        except (socket.timeout, OSError):
            pass
        c.close()
    ok = call(s.port, "GET", "/healthz")[0] == 200
    return 200, f"{200 - refused} kept, {refused} answered 429; another client served: {ok}", refused == 72 and ok


@attack("HEAD / and HEAD of a held poll")
def head(lab):
    s = lab.server()
    token = s.token("head@example.com")
    st, body = call(s.port, "POST", "/questions", token,
                    {"prompt": "Deploy?", "options": ["yes", "no"], "allowMultiple": False, "timeoutSeconds": 0})
    qid = json.loads(body)["id"]
    root = call(s.port, "HEAD", "/")[0]
    t0 = time.monotonic()
    poll = call(s.port, "HEAD", f"/questions/{qid}/answer?wait=60", token)[0]
    ms = (time.monotonic() - t0) * 1000
    return 2, f"HEAD / {root}; HEAD of a held poll {poll} in {ms:.0f} ms", root == 200 and poll == 204


# --- Web Push ----------------------------------------------------------------

@attack("Web Push: one user's 20 subscriptions at a push service that never answers, "
        "2 notifications; another user's push")
def push_tarpit(lab):
    s = lab.server(push=True)
    bad, good = s.token("bad@example.com"), s.token("good@example.com")
    for i in range(20):
        call(s.port, "POST", "/push/subscriptions", bad, subscription(lab.tarpit.endpoint(f"t{i}")))
    call(s.port, "POST", "/push/subscriptions", good, subscription(lab.push.endpoint("good")))
    stuck = [threading.Thread(target=call, args=(s.port, "POST", "/notifications", bad, {"body": "x"}))
             for _ in range(2)]
    for t in stuck:
        t.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    call(s.port, "POST", "/notifications", good, {"body": "for the good user"})
    deadline = time.monotonic() + 60
    while not lab.push.arrived("good", t0) and time.monotonic() < deadline:
        time.sleep(0.005)
    got = lab.push.arrived("good", t0)
    delay = (got[0] - t0) * 1000 if got else None
    for t in stuck:
        t.join()
    if delay is None:
        return 1, "the other user's push never arrived", False
    return 1, f"the other user's push arrived after {delay:.0f} ms", delay < 1000


@attack("Web Push: another user posts a live subscription's endpoint")
def push_takeover(lab):
    s = lab.server(push=True)
    owner, thief = s.token("owner@example.com"), s.token("thief@example.com")
    sub = subscription(lab.push.endpoint("owned"))
    call(s.port, "POST", "/push/subscriptions", owner, sub)
    status = call(s.port, "POST", "/push/subscriptions", thief, sub)[0]
    t0 = time.monotonic()
    _, body = call(s.port, "POST", "/notifications", owner, {"body": "still mine?"})
    delivered = json.loads(body).get("delivered")
    kept = delivered == 1
    return 1, f"the other user's POST got {status}; the owner's push delivered: {delivered}", kept


@attack("Web Push: 30 subscriptions of one user")
def push_many(lab):
    s = lab.server(push=True)
    token = s.token("many@example.com")
    statuses = [call(s.port, "POST", "/push/subscriptions", token, subscription(lab.push.endpoint(f"m{i}")))[0]
                for i in range(30)]
    _, body = call(s.port, "POST", "/notifications", token, {"body": "to all"})
    delivered = json.loads(body).get("delivered")
    return 30, f"{statuses.count(201)} taken; a notification went to {delivered}", delivered is not None and delivered <= 20


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default="build/quillpost-server")
    ap.add_argument("--out", help="also write the table to this file")
    ap.add_argument("--only", help="run only attacks whose name contains this")
    args = ap.parse_args()
    binary = os.path.abspath(args.server)
    tmp = tempfile.mkdtemp(prefix="quillpost-attack.")
    lab = Lab(binary, tmp)
    lines = ["| Attack | Tries | Result | Held |", "|---|---|---|---|"]
    try:
        for name, fn in ATTACKS:
            if args.only and args.only not in name:
                continue
            try:
                tries, result, held = fn(lab)
            except Exception as e:  # an attack that breaks is a row too
                tries, result, held = 0, f"the attack failed to run: {e}", False
            lines.append(f"| {name} | {tries} | {result} | {'yes' if held else '**no**'} |")
            print(lines[-1], flush=True)
            lab.close()
            lab.servers = []
    finally:
        lab.close()
        shutil.rmtree(tmp, ignore_errors=True)
    table = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(table)
    print()
    print(table, end="")


if __name__ == "__main__":
    main()
