#!/usr/bin/env python3
"""The attack set: each attack tried against a real quillpost-server on
127.0.0.1 as an attacker would try it, and a Markdown table (attack, tries,
result) for docs/security.md. Not a timed test: the figures say what one
run on this machine saw.

    bench/attack.sh [--server build/quillpost-server] [--out FILE]

Each attack is a function registered with @attack; it gets a Lab (fresh
servers, tokens, a stand-in push service and a push tarpit) and returns
(tries, result, held), held False when the service gave way, or a few
words when the answer is neither (an attack that cannot be run here, a
price the docs accept).
"""

import argparse
import http.server
import json
import os
import re
import shutil
import socket
import sqlite3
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

    def __init__(self, binary, tmp, flags=(), env=None, nofile=None, listen="127.0.0.1"):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="server.", dir=tmp)
        self.db = os.path.join(self.dir, "server.db")
        self.mail = os.path.join(self.dir, "mail")
        self.log_path = os.path.join(self.dir, "log")
        host = f"[{listen}]" if ":" in listen else listen
        argv = [binary, "serve", "--listen", f"{host}:0", "--db", self.db,
                "--mail-dir", self.mail, *flags]
        if nofile:
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", "--", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "w"), env=env or {})
        deadline = time.monotonic() + 20
        while True:
            m = re.search(r"listening on (https?)://(\S+):(\d+)", self.log())
            if m:
                self.scheme, self.port = m.group(1), int(m.group(3))
                self.origin = f"{self.scheme}://{m.group(2)}:{self.port}"
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"quillpost-server did not start: {self.log()[-500:]!r}")
            time.sleep(0.01)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def admin(self, *args):
        """Runs an admin command on this server's database in a process of its own; its output."""
        r = subprocess.run([self.binary, *args, "--db", self.db], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(args[:2])} failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def token(self, email, name="attack"):
        return self.admin("token", "create", email, "--name", name, "--scope", "full")

    def mailed_code(self, timeout=10):
        """The code of the newest sign-in mail in the mail directory, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = sorted(n for n in os.listdir(self.mail) if n.endswith(".eml") and not n.startswith(".")) \
                if os.path.isdir(self.mail) else []
            if names:
                with open(os.path.join(self.mail, names[-1])) as f:
                    m = re.search(r"code is ([0-9]{6})", f.read())
                if m:
                    return m.group(1)
            time.sleep(0.01)
        return None

    def clear_mail(self):
        if os.path.isdir(self.mail):
            for n in os.listdir(self.mail):
                os.remove(os.path.join(self.mail, n))

    def held(self):
        """(held polls, open streams) as /metrics counts them."""
        _, _, body = request(self.port, "GET", "/metrics")
        polls = re.search(rb"quillpost_held_polls (\d+)", body)
        streams = re.search(rb"quillpost_open_streams (\d+)", body)
        return (int(polls.group(1)) if polls else -1), (int(streams.group(1)) if streams else -1)

    def wait_held(self, polls, streams, timeout=15):
        """Waits until the server holds that many polls and streams; whether it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.held() == (polls, streams):
                return True
            time.sleep(0.01)
        return False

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


def request(port, method, path, headers=None, body=None, source="127.0.0.1", tls=False, host="127.0.0.1"):
    """One request on a connection of its own; (status, headers as a dict of
    lower-case names to lists of values, body)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    data = b""
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect((host, port))
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    s.sendall(head.encode() + b"\r\n" + data)
    raw = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError):
        pass
    s.close()
    top, _, rest = raw.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.1 (\d+)", lines[0])
    got = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        got.setdefault(k.strip().lower(), []).append(v.strip())
    return (int(m.group(1)) if m else 0), got, rest


class Reader:
    """Reads one connection on a thread of its own, noting when each chunk
    came and when the connection closed."""

    def __init__(self, sock):
        self.sock = sock
        self.chunks = []  # (monotonic time, bytes)
        self.closed_at = None
        self.done = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.chunks.append((time.monotonic(), data))
        except OSError:
            pass
        self.closed_at = time.monotonic()
        self.done.set()

    def data(self, after=0.0):
        return b"".join(d for t, d in list(self.chunks) if t >= after)

    def wait_for(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while needle not in self.data():
            if self.done.is_set() or time.monotonic() > deadline:
                return needle in self.data()
            time.sleep(0.002)
        return True

    def wait_closed(self, timeout=10):
        return self.done.wait(timeout)

    def status(self):
        m = re.match(rb"HTTP/1\.1 (\d+)", self.data())
        return int(m.group(1)) if m else 0

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def hold(port, path, auth, source="127.0.0.1", extra=""):
    """Sends a GET that the server holds (a stream or a poll) and reads it on a Reader."""
    s = connect(port, source, timeout=None)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}{auth}\r\n\r\n".encode())
    return Reader(s)


def stream(port, auth, source="127.0.0.1", extra=""):
    """An open event stream (its ": open" has come), or its Reader when refused."""
    r = hold(port, "/events", auth, source, extra)
    r.wait_for(b": open\n\n")
    return r


def bearer(token):
    return f"Authorization: Bearer {token}"


def ask(port, token):
    """A new pending question of token's user; its id."""
    st, _, body = request(port, "POST", "/questions", {"Authorization": f"Bearer {token}"},
                          {"prompt": "Deploy?", "options": ["yes", "no"], "allowMultiple": False,
                           "timeoutSeconds": 0, "resume": False})
    if st != 200:
        raise RuntimeError(f"POST /questions gave {st}: {body[:200]!r}")
    return json.loads(body)["id"]


def browser_cookie(server, email, source="127.0.0.1"):
    """Signs email in by its mailed code and begins a browser session; the
    cookie's name=value."""
    server.clear_mail()
    st, _, _ = request(server.port, "POST", "/auth/otp/request", body={"email": email}, source=source,
                       tls=server.scheme == "https")
    code = server.mailed_code() if st == 200 else None
    if not code:
        raise RuntimeError(f"no sign-in code for {email} (request gave {st})")
    st, _, body = request(server.port, "POST", "/auth/otp/verify", body={"email": email, "code": code},
                          source=source, tls=server.scheme == "https")
    if st != 200:
        raise RuntimeError(f"verify gave {st}: {body[:200]!r}")
    session = json.loads(body)["sessionId"]
    st, got, _ = request(server.port, "POST", "/auth/session", {"Token": session, "Origin": server.origin},
                         b"{}", source=source, tls=server.scheme == "https")
    cookie = (got.get("set-cookie") or [""])[0]
    if st != 204 or "=" not in cookie:
        raise RuntimeError(f"POST /auth/session gave {st}")
    return cookie.split(";", 1)[0], cookie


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

    def server(self, flags=(), nofile=None, push=False, listen="127.0.0.1"):
        if push:
            flags = ["--push-contact", "mailto:ops@example.com", "--push-allow-private", *flags]
        s = Server(self.binary, self.tmp, flags, {"SSL_CERT_FILE": self.push.cert}, nofile, listen)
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


# --- Credentials that end while in use --------------------------------------

REVOKE_TRIES = 20


def revocation(lab, how):
    """Each try: one user's credential holds an event stream and an answer
    poll, beside a stream of another token of the same user; the credential
    ends (how), and at once the user posts a notification and answers the
    polled question. The ended stream must close and the poll answer 401
    within 1 s, with nothing of the user's written to either after the end."""
    s = lab.server()
    polls, closes, leaks, bystanders = [], [], 0, 0
    for i in range(REVOKE_TRIES):
        email = f"rev{i}@example.com"
        own = s.token(email, "own")
        victim = s.token(email, "victim") if how in ("api", "command") else None
        if how in ("logout", "expire"):
            cookie, _ = browser_cookie(s, email, f"127.0.5.{i + 1}")  # a client of its own: 20 codes an hour
            auth = f"Cookie: {cookie}"
        elif how == "remove":
            auth = bearer(s.token(email, "victim"))
        else:
            auth = bearer(victim)
        if how == "expire":
            # The session runs out 1.5 s from now, as if begun 30 days before.
            ends_wall = time.time() + 1.5
            t_end = time.monotonic() + 1.5
            db = sqlite3.connect(s.db, timeout=5)
            with db:
                db.execute("UPDATE browser_sessions SET expires_at = ?", (int(ends_wall * 1000),))
            db.close()
        ended = stream(s.port, auth)
        other = stream(s.port, bearer(own)) if how != "remove" else None
        qid = ask(s.port, own)
        poll = hold(s.port, f"/questions/{qid}/answer?wait=60", auth)
        if not ended.wait_for(b"event: question") or not s.wait_held(1, 2 if other else 1):
            raise RuntimeError("the stream and poll were not both held")
        t0 = time.monotonic()
        if how == "expire":
            time.sleep(max(0.0, t_end - t0))
            t0 = t_end
        elif how == "api":
            st, _, _ = request(s.port, "DELETE", "/tokens/victim", {"Authorization": f"Bearer {own}"})
            if st != 204:
                raise RuntimeError(f"DELETE /tokens/victim gave {st}")
        elif how == "command":
            s.admin("token", "revoke", email, "victim")
        elif how == "logout":
            st, _, _ = request(s.port, "POST", "/auth/logout", {"Cookie": cookie, "Origin": s.origin}, b"")
            if st != 204:
                raise RuntimeError(f"POST /auth/logout gave {st}")
        else:
            s.admin("user", "remove", email)
        if other:
            # What the user does next must reach the other stream only.
            request(s.port, "POST", "/notifications", {"Authorization": f"Bearer {own}"}, {"body": f"after {i}"})
            request(s.port, "POST", f"/questions/{qid}/answer", {"Authorization": f"Bearer {own}"},
                    {"selected": ["yes"]})
            bystanders += other.wait_for(f"after {i}".encode(), 5)
        poll.wait_for(b"\r\n\r\n", 5)
        ended.wait_closed(5)
        polls.append((poll.status(), (poll.chunks[0][0] - t0) * 1000 if poll.chunks else None))
        closes.append((ended.closed_at - t0) * 1000 if ended.done.is_set() else None)
        leaks += b"event:" in ended.data(t0) or b'"selected"' in poll.data()
        for r in (ended, poll, other):
            if r:
                r.close()
    n401 = sum(st == 401 for st, _ in polls)
    poll_ms = [ms for _, ms in polls if ms is not None]
    close_ms = [ms for ms in closes if ms is not None]
    worst = max(poll_ms + close_ms + [0])
    result = (f"poll 401: {n401}/{REVOKE_TRIES} (slowest {max(poll_ms or [0]):.1f} ms), stream closed: "
              f"{len(close_ms)}/{REVOKE_TRIES} (slowest {max(close_ms or [0]):.1f} ms); tries where anything of "
              f"the user's reached them after the end: {leaks}")
    if how != "remove":
        result += f"; the user's other stream got the next notification: {bystanders}/{REVOKE_TRIES}"
    held = (n401 == REVOKE_TRIES and len(close_ms) == REVOKE_TRIES and worst <= 1000 and leaks == 0
            and (how == "remove" or bystanders == REVOKE_TRIES))
    return REVOKE_TRIES, result, held


@attack("A token revoked through DELETE /tokens/{name} while its /events stream and a held poll are open; "
        "the user's next notification and answer at once")
def revoked_api(lab):
    return revocation(lab, "api")


@attack("A token revoked by `quillpost-server token revoke` in another process beside a running SQLite serve, "
        "while its stream and a held poll are open; the user's next notification and answer at once")
def revoked_command(lab):
    return revocation(lab, "command")


@attack("A browser session's cookie stream and held poll after POST /auth/logout; "
        "the user's next notification and answer at once")
def logged_out(lab):
    return revocation(lab, "logout")


@attack("A browser session running out (its expiry set 1.5 s ahead in the database) while its cookie stream "
        "and a held poll are open; the user's next notification and answer at its end")
def session_expired(lab):
    return revocation(lab, "expire")


@attack("A user removed by `quillpost-server user remove` in another process while a stream and a held poll "
        "of theirs are open")
def removed_user(lab):
    return revocation(lab, "remove")


# --- What one user or client holds open ---------------------------------------

@attack("One user opens 30 event streams (bound 20), then posts a notification")
def many_streams(lab):
    s = lab.server()
    token = s.token("streams@example.com")
    streams = [stream(s.port, bearer(token), "127.0.0.5") for _ in range(30)]
    s.wait_held(0, 20)
    _, _, body = request(s.port, "POST", "/notifications", {"Authorization": f"Bearer {token}"}, {"body": "to all"})
    delivered = json.loads(body).get("delivered")
    got = [r.wait_for(b"to all", 3 if i >= 10 else 0.5) for i, r in enumerate(streams)]
    closed = [r.done.is_set() for r in streams]
    oldest_closed = sum(closed[:10])
    newest_got = sum(got[10:])
    oldest_got = sum(got[:10])
    for r in streams:
        r.close()
    held = oldest_closed == 10 and newest_got == 20 and oldest_got == 0 and delivered == 20
    return 30, (f"{30 - sum(closed)} open; the 10 oldest closed: {oldest_closed}/10 (with the notification: "
                f"{oldest_got}); the notification delivered to {delivered}, the 20 newest got it: "
                f"{newest_got}/20"), held


def probe_until(port, stop, source="127.0.0.3", every=0.05):
    """A new client every `every` seconds until stop is set, each asking
    /healthz on a connection of its own; [(start, status or 0, ms)]."""
    seen = []
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            raw = exchange(port, NEXT, source, timeout=5)
            m = re.match(rb"HTTP/1\.1 (\d+)", raw)
            st = int(m.group(1)) if m else 0
        except OSError:
            st = 0
        seen.append((t0, st, (time.monotonic() - t0) * 1000))
        stop.wait(every)
    return seen


def tally(codes):
    """How many of each status (0: no answer), as "3 200, 1 503"."""
    counts = {}
    for c in codes:
        counts[c] = counts.get(c, 0) + 1
    return ", ".join(f"{n} {k if k else 'no answer'}" for k, n in sorted(counts.items(), key=str))


def probes_between(probes, t0, t1):
    """What the probing client saw in [t0, t1]: (served, tried, the refusals, the longest wait for a 200 in ms)."""
    seen = [p for p in probes if t0 <= p[0] <= t1]
    served = sum(st == 200 for _, st, _ in seen)
    worst, last_ok = 0.0, t0
    for t, st, ms in seen:
        if st == 200:
            worst = max(worst, t + ms / 1000 - last_ok)
            last_ok = t + ms / 1000
    if seen and seen[-1][1] != 200:
        worst = max(worst, t1 - last_ok)
    return served, len(seen), tally(st for _, st, _ in seen if st != 200), worst * 1000


@attack("One token on a server with 400 descriptors, from 4 addresses, never closing its end: reopens event "
        "streams as fast as it can for 3 s (each displaces its oldest), then 386 held polls at once; a new "
        "client from another address every 10 ms throughout")
def one_token_flood(lab):
    s = lab.server(nofile=400)
    token = s.token("flood@example.com")
    qid = ask(s.port, token)
    stop = threading.Event()
    probes = []
    prober = threading.Thread(target=lambda: probes.extend(probe_until(s.port, stop, every=0.01)))
    prober.start()
    time.sleep(0.2)

    def open_one(path, i, wait_head):
        c = connect(s.port, f"127.0.6.{1 + i % 4}", timeout=5)
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{bearer(token)}\r\n\r\n".encode())
        got = b""
        while wait_head and b"\r\n\r\n" not in got:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
        m = re.match(rb"HTTP/1\.1 (\d+)", got)
        return c, int(m.group(1)) if m else 0

    # Streams: the token's end of each one the server took stays open
    # until 2 s after it was opened, past the server's lingering second.
    t_streams = time.monotonic()
    kept, codes, n = [], [], 0
    while time.monotonic() < t_streams + 3:
        try:
            c, st = open_one("/events", n, True)
            if st == 200:
                kept.append((time.monotonic(), c))
            else:
                c.close()  # the server has closed a refusal already
            codes.append(st)
        except OSError:
            codes.append(0)
        n += 1
        while kept and kept[0][0] < time.monotonic() - 2 and len(kept) > 20:
            kept.pop(0)[1].close()
    t_streams_end = time.monotonic()
    stream_codes = tally(codes)
    time.sleep(2)
    streams_held = s.held()[1]
    # Polls: 386 at once.
    t_polls = time.monotonic()
    polls = []
    for i in range(386):
        try:
            polls.append(open_one(f"/questions/{qid}/answer?wait=60", i, False)[0])
        except OSError:
            pass
    t_polls_end = time.monotonic()
    time.sleep(2)
    stop.set()
    prober.join()
    held_polls = s.held()[0]
    answers = []
    for c in polls:
        c.settimeout(0.05)
        try:
            m = re.match(rb"HTTP/1\.1 (\d+)", c.recv(4096))
            answers.append(int(m.group(1)) if m else 0)
        except OSError:
            answers.append("held")
    for _, c in kept:
        c.close()
    for c in polls:
        c.close()
    a = probes_between(probes, t_streams, t_streams_end + 1)
    b = probes_between(probes, t_polls, t_polls_end + 1)
    failures = s.log().count("accept failed")

    def said(x):
        return f"{x[0]}/{x[1]} served" + (f" ({x[2]})" if x[2] else "") + f", longest without an answer {x[3]:.0f} ms"
    result = (f"{n} stream opens answered {stream_codes}, {streams_held} held after; the other client then and "
              f"for 1 s after: {said(a)}. 386 polls: {tally(answers)} ({held_polls} held by /metrics); the other "
              f"client: {said(b)}. {failures} 'accept failed' lines")
    good = a[0] == a[1] and b[0] == b[1] and streams_held == 20 and held_polls == 100 and failures <= 1
    return n + 386 + len(probes), result, good


@attack("One user holds 101 answer polls (bound 100)")
def many_polls(lab):
    s = lab.server()
    token = s.token("polls@example.com")
    other = s.token("other@example.com")
    qid = ask(s.port, token)
    polls = [hold(s.port, f"/questions/{qid}/answer?wait=60", bearer(token), "127.0.0.6") for _ in range(100)]
    s.wait_held(100, 0)
    extra = hold(s.port, f"/questions/{qid}/answer?wait=60", bearer(token), "127.0.0.7")
    extra.wait_closed(5)
    refused = extra.status()
    retry = b"Retry-After:" in extra.data()
    theirs = hold(s.port, f"/questions/{ask(s.port, other)}/answer?wait=60", bearer(other), "127.0.0.7")
    other_held = s.wait_held(101, 0)
    kept = sum(not r.done.is_set() for r in polls)
    for r in polls + [extra, theirs]:
        r.close()
    return 102, (f"{kept} held; the 101st answered {refused}{' with Retry-After' if retry else ''}; "
                 f"another user's poll held beside them: {other_held}"), kept == 100 and refused == 429 and other_held


@attack("Behind --trust-proxy: 7 users hold streams and polls from one forwarded address (bound 128), "
        "then a 129th; a stream from another forwarded address")
def forwarded_holds(lab):
    s = lab.server(["--trust-proxy", "--max-client-connections", "1000"])
    tokens = [s.token(f"fwd{i}@example.com") for i in range(7)]
    fwd = "X-Forwarded-For: 198.51.100.7\r\n"
    qid = ask(s.port, tokens[6])
    holds = [stream(s.port, bearer(tokens[i // 20]), extra=fwd) for i in range(120)]
    holds += [hold(s.port, f"/questions/{qid}/answer?wait=60", bearer(tokens[6]), extra=fwd) for _ in range(8)]
    s.wait_held(8, 120)
    extra = hold(s.port, f"/questions/{qid}/answer?wait=60", bearer(tokens[6]), extra=fwd)
    extra.wait_closed(5)
    refused = extra.status()
    elsewhere = stream(s.port, bearer(tokens[6]), extra="X-Forwarded-For: 198.51.100.8\r\n")
    served = not elsewhere.done.is_set() and b": open" in elsewhere.data()
    kept = sum(not r.done.is_set() for r in holds)
    for r in holds + [extra, elsewhere]:
        r.close()
    return 130, (f"{kept} held; the 129th answered {refused}; a stream from another forwarded address "
                 f"opened: {served}"), kept == 128 and refused == 429 and served


# --- Sign-in ------------------------------------------------------------------

def median(v):
    v = sorted(v)
    return (v[len(v) // 2] + v[(len(v) - 1) // 2]) / 2


def close_enough(a, b):
    """The issue's bound for sign-in timing: 0.15 ms or 20 % of the larger."""
    return abs(a - b) <= max(0.15, 0.2 * max(a, b))


@attack("Telling addresses apart by time: /auth/otp/request for 30 known and 30 unknown addresses, "
        "interleaved, each from a source address of its own; and a request sent right after each reply")
def signin_timing(lab):
    s = lab.server()
    for i in range(30):
        s.admin("user", "add", f"known{i}@example.com")
    for who in ("known29@example.com", "warm@example.com"):  # warms both paths up
        request(s.port, "POST", "/auth/otp/request", body={"email": who}, source="127.0.1.250")
    times = {True: [], False: []}
    after = {True: [], False: []}
    statuses = set()
    for i in range(60):
        known = i % 2 == 0
        email = f"known{i // 2}@example.com" if known else f"nobody{i // 2}@example.com"
        source = f"127.0.1.{i + 1}"
        t0 = time.perf_counter()
        st, _, body = request(s.port, "POST", "/auth/otp/request", body={"email": email}, source=source)
        t1 = time.perf_counter()
        request(s.port, "GET", "/healthz", source=source)
        t2 = time.perf_counter()
        statuses.add((st, body))
        times[known].append((t1 - t0) * 1000)
        after[known].append((t2 - t1) * 1000)
    k, u = median(times[True]), median(times[False])
    ka, ua = median(after[True]), median(after[False])
    deadline = time.monotonic() + 10  # the codes go out after the answers
    while True:
        sent = len([n for n in os.listdir(s.mail) if n.endswith(".eml")]) if os.path.isdir(s.mail) else 0
        if sent >= 31 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    same = statuses == {(200, b"{}")}
    held = same and close_enough(k, u) and close_enough(ka, ua)
    return 120, (f"medians: known {k:.3f} ms, unknown {u:.3f} ms (difference {abs(k - u):.3f} ms); the request "
                f"right after: known {ka:.3f} ms, unknown {ua:.3f} ms; every answer 200 {{}}: {same}; "
                f"codes mailed: {sent} of 31 (the 30 known and a warm-up)"), held and sent == 31


@attack("Guessing codes on /auth/otp/verify from one client, each guess at another address (limit 30 an hour); "
        "then `quillpost-server limits clear` of the client")
def code_guessing(lab):
    s = lab.server()
    statuses = [request(s.port, "POST", "/auth/otp/verify", body={"email": f"user{i}@example.com", "code": "000000"},
                        source="127.0.2.1")[0] for i in range(31)]
    st, got, _ = request(s.port, "POST", "/auth/otp/verify", body={"email": "me@example.com", "code": "000000"},
                         source="127.0.2.1")
    other = request(s.port, "POST", "/auth/otp/verify", body={"email": "me@example.com", "code": "000000"},
                    source="127.0.2.2")[0]
    s.admin("limits", "clear", "127.0.2.1")
    cleared = request(s.port, "POST", "/auth/otp/verify", body={"email": "me@example.com", "code": "000000"},
                      source="127.0.2.1")[0]
    taken = statuses.count(401)
    first = statuses.index(429) + 1 if 429 in statuses else None
    held = taken == 30 and first == 31 and st == 429 and "retry-after" in got and other == 401
    return 34, (f"{taken} tried (401), then 429 from try {first} on (Retry-After: "
                f"{(got.get('retry-after') or ['none'])[0]} s); another client's try: {other}; after "
                f"`limits clear 127.0.2.1`: {cleared}"), held and cleared == 401


@attack("Guessing one address's code from one client: 5 wrong tries at each mailed code, the mailed code after "
        "them, a 6th code; then the person's own request, `quillpost-server user link` and `limits clear`")
def code_budget(lab):
    s = lab.server()
    s.admin("user", "add", "victim@example.com")
    wrong = dead = 0
    for _ in range(5):
        s.clear_mail()
        request(s.port, "POST", "/auth/otp/request", body={"email": "victim@example.com"}, source="127.0.3.1")
        code = s.mailed_code()
        guesses = [f"{(int(code) + k) % 1000000:06d}" for k in range(1, 6)]
        wrong += sum(request(s.port, "POST", "/auth/otp/verify", body={"email": "victim@example.com", "code": g},
                             source="127.0.3.1")[0] == 401 for g in guesses)
        dead += request(s.port, "POST", "/auth/otp/verify", body={"email": "victim@example.com", "code": code},
                        source="127.0.3.2")[0] == 401
    sixth = request(s.port, "POST", "/auth/otp/request", body={"email": "victim@example.com"}, source="127.0.3.1")[0]
    own = request(s.port, "POST", "/auth/otp/request", body={"email": "victim@example.com"}, source="127.0.3.3")[0]
    link = s.admin("user", "link", "victim@example.com", "--public-url", s.origin)
    m = re.search(r"#/link/([A-Za-z0-9_-]+)", link)
    linked = bool(m) and request(s.port, "POST", "/auth/session", {"Token": m.group(1), "Origin": s.origin},
                                 b"")[0] == 204
    s.admin("limits", "clear", "victim@example.com")
    s.clear_mail()
    again = request(s.port, "POST", "/auth/otp/request", body={"email": "victim@example.com"}, source="127.0.3.3")[0]
    code = s.mailed_code()
    signed = bool(code) and request(s.port, "POST", "/auth/otp/verify", body={"email": "victim@example.com",
                                                                               "code": code},
                                    source="127.0.3.3")[0] == 200
    held = wrong == 25 and dead == 5 and sixth == 429 and linked and signed
    mark = "yes; the lock-out as documented" if held else "**no**"
    return 41, (f"{wrong} wrong guesses taken; the mailed code after its 5 wrong tries refused: {dead}/5; the 6th "
                f"code request {sixth}; the person's own request then {own} (shut out of mail sign-in for the hour); "
                f"signed in by `user link`: {linked}; after `quillpost-server limits clear` the person's request "
                f"{again} and signed in with its code: {signed}"), mark


def ipv6_walk_sources(count):
    """count source addresses of one /64 that this machine lets a socket bind
    (its own global /64s, host part ::a:0 on), with the address of the
    machine in that /64 to listen on; or (None, why not)."""
    try:
        with open("/proc/net/if_inet6") as f:
            rows = [line.split() for line in f]
    except OSError as e:
        return None, f"no IPv6 here ({e.strerror})"
    seen = [f"{socket.inet_ntop(socket.AF_INET6, bytes.fromhex(r[0]))}/{int(r[2], 16)}" for r in rows]
    for hexaddr, _, plen, scope, _, _ in rows:
        addr = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(hexaddr))
        if int(scope, 16) != 0 or int(plen, 16) > 64:
            continue
        prefix = bytes.fromhex(hexaddr)[:8]
        sources = [socket.inet_ntop(socket.AF_INET6, prefix + (0xa0000 + i).to_bytes(8, "big")) for i in range(count)]
        try:
            for a in sources:
                t = socket.socket(socket.AF_INET6)
                try:
                    t.bind((a, 0))
                finally:
                    t.close()
        except OSError as e:
            return None, (f"IPv6 sources cannot be bound here: this machine's IPv6 addresses are {', '.join(seen)}, "
                          f"and binding {sources[0]}, another address of {addr}'s /64, fails ({e.strerror})")
        return (addr, sources), ""
    return None, f"this machine's IPv6 addresses are {', '.join(seen)}: no /64 to walk"


@attack("Walking around the per-client limit from one IPv6 /64 with real source addresses: 31 code tries, "
        "each from another address of the /64")
def ipv6_walk(lab):
    found, why = ipv6_walk_sources(31)
    if not found:
        return 0, f"not run: {why}", "not run"
    listen, sources = found
    s = lab.server(listen=listen)
    statuses = [request(s.port, "POST", "/auth/otp/verify", body={"email": f"user{i}@example.com", "code": "000000"},
                        source=src, host=listen)[0] for i, src in enumerate(sources)]
    return 31, f"{statuses.count(401)} tried (401), then {statuses[30]}", statuses[:30].count(401) == 30 and \
        statuses[30] == 429


@attack("Walking around the per-client limit from one IPv6 /64 behind --trust-proxy: 31 code tries, each "
        "forwarded for another address of 2001:db8:1:2::/64; then one from another /64")
def ipv6_walk_forwarded(lab):
    s = lab.server(["--trust-proxy"])
    statuses = [request(s.port, "POST", "/auth/otp/verify", {"X-Forwarded-For": f"2001:db8:1:2::{i + 1:x}"},
                        {"email": f"user{i}@example.com", "code": "000000"})[0] for i in range(31)]
    other = request(s.port, "POST", "/auth/otp/verify", {"X-Forwarded-For": "2001:db8:1:3::1"},
                    {"email": "me@example.com", "code": "000000"})[0]
    s.admin("limits", "clear", "2001:db8:1:2::ffff")
    cleared = request(s.port, "POST", "/auth/otp/verify", {"X-Forwarded-For": "2001:db8:1:2::1"},
                      {"email": "me@example.com", "code": "000000"})[0]
    held = statuses[:30].count(401) == 30 and statuses[30] == 429 and other == 401 and cleared == 401
    return 33, (f"{statuses.count(401)} tried (401), the 31st {statuses[30]}; from another /64: {other}; after "
                f"`limits clear` of another address of the /64: {cleared}"), held


# --- Responses -----------------------------------------------------------------

@attack("Private responses without Cache-Control: no-store (inbox, tokens, sessions, a poll, a post, an error, "
        "a cookie's inbox)")
def no_store(lab):
    s = lab.server()
    token = s.token("cache@example.com")
    cookie, _ = browser_cookie(s, "cache@example.com")
    qid = ask(s.port, token)
    auth = {"Authorization": f"Bearer {token}"}
    calls = [("GET", "/inbox", auth, None), ("GET", "/tokens", auth, None), ("GET", "/auth/sessions", auth, None),
             ("GET", f"/questions/{qid}/answer", auth, None), ("POST", "/notifications", auth, {"body": "x"}),
             ("GET", "/inbox", {"Authorization": "Bearer wrong"}, None), ("GET", "/inbox", {"Cookie": cookie}, None)]
    missing = []
    for method, path, headers, body in calls:
        st, got, _ = request(s.port, method, path, headers, body)
        if "no-store" not in ",".join(got.get("cache-control", [])):
            missing.append(f"{method} {path} ({st})")
    return len(calls), (f"with no-store: {len(calls) - len(missing)}/{len(calls)}"
                        + (f"; without: {', '.join(missing)}" if missing else "")), not missing


@attack("The session cookie under TLS (--tls-cert): its name and attributes, and the cookie used")
def host_cookie(lab):
    key, cert = os.path.join(lab.tmp, "tls-key.pem"), os.path.join(lab.tmp, "tls-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"], check=True,
                   capture_output=True)
    s = lab.server(["--tls-cert", cert, "--tls-key", key])
    s.token("tls@example.com")
    pair, header = browser_cookie(s, "tls@example.com")
    attrs = [a.strip().lower() for a in header.split(";")[1:]]
    st = request(s.port, "GET", "/inbox", {"Cookie": pair}, tls=True)[0]
    held = (pair.startswith("__Host-") and "secure" in attrs and "path=/" in attrs
            and not any(a.startswith("domain") for a in attrs) and st == 200)
    shown = f"{pair.split('=')[0]}=…; {'; '.join(header.split('; ')[1:])}"
    return 2, f"Set-Cookie: {shown}; GET /inbox with it: {st}", held


def other_local_address():
    """An IPv4 address of this machine that is not loopback, or None."""
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"], capture_output=True,
                             text=True).stdout
    except OSError:
        return None
    m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", out)
    return m.group(1) if m else None


@attack("GET /metrics from a non-loopback address and through a proxy (forwarding headers)")
def metrics(lab):
    outside = other_local_address()
    s = lab.server(listen="0.0.0.0")
    local = request(s.port, "GET", "/metrics")[0]
    proxied = [request(s.port, "GET", "/metrics", {h: "203.0.113.9"})[0]
               for h in ("X-Forwarded-For", "X-Real-IP")]
    proxied.append(request(s.port, "GET", "/metrics", {"Forwarded": "for=203.0.113.9"})[0])
    rows = [f"from loopback {local}", f"with X-Forwarded-For, X-Real-IP, Forwarded: {', '.join(map(str, proxied))}"]
    held = local == 200 and 200 not in proxied
    tries = 4
    if outside:
        far = request(s.port, "GET", "/metrics", source=outside, host=outside)[0]
        rows.append(f"from this machine's non-loopback address {outside}: {far}")
        held = held and far != 200
        tries += 1
    else:
        rows.append("no non-loopback address here to try from")
    return tries, "; ".join(rows), held


@attack("A body with one key twice (body, BODY) and limit= with 20 digits, against docs/api.md")
def json_keys(lab):
    s = lab.server()
    token = s.token("keys@example.com")
    auth = {"Authorization": f"Bearer {token}"}
    request(s.port, "POST", "/notifications", auth, b'{"body":"first","BODY":"later"}')
    request(s.port, "POST", "/notifications", auth, b'{"BODY":"first2","body":"later2"}')
    _, _, inbox = request(s.port, "GET", "/inbox", auth)
    bodies = [n["body"] for n in json.loads(inbox)["notifications"]]
    st = request(s.port, "GET", "/inbox?limit=99999999999999999999", auth)[0]
    held = sorted(bodies) == ["later", "later2"] and st == 200
    return 3, f"kept: {', '.join(reversed(bodies))} (the docs: the later wins); limit=10^20-1: {st}", held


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
            mark = held if isinstance(held, str) else ("yes" if held else "**no**")
            lines.append(f"| {name} | {tries} | {result} | {mark} |")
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
