#!/usr/bin/env python3
"""A soak of two quillpost-server instances on one PostgreSQL: mixed load
(asks with held polls, answers, notifications, event streams) for a set
time, with one instance killed by SIGKILL and started again at a fixed
interval. Reports requests that failed, answers and events lost (goal:
none), and each instance's memory over time. Everything runs on
127.0.0.1 and is bounded in count and time. Run it through bench/soak.sh.
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pg import Postgres, PostgresError, free_port  # noqa: E402

EMAIL = "soak@example.com"


class SoakError(Exception):
    pass


def log(msg):
    print(f"soak: {msg}", file=sys.stderr, flush=True)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# --- the service -----------------------------------------------------------


class Instance:
    """One quillpost-server serve on a fixed port, which can be killed and
    started again on the same port."""

    def __init__(self, binary, tmp, name, db):
        self.binary, self.tmp, self.name, self.db = binary, tmp, name, db
        self.port = free_port()
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        log_path = os.path.join(self.tmp, f"{self.name}-{self.starts}.log")
        self.log_path = log_path
        self.proc = subprocess.Popen(
            [self.binary, "serve", "--listen", f"127.0.0.1:{self.port}", "--db", self.db,
             "--mail-dir", os.path.join(self.tmp, "mail"), "--post-rate", "0", "--log-level", "warn",
             "--max-client-connections", "1000000", "--max-user-streams", "1000000",
             "--max-user-polls", "1000000"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log_path, "w"))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(log_path) as f:
                if re.search(r"listening on http://", f.read()):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise SoakError(f"{self.name} did not start: {open(log_path).read()[-500:]}")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def rss_kib(self):
        return rss_kib(self.proc.pid) if self.proc and self.proc.poll() is None else 0


def admin(binary, db, *args):
    r = subprocess.run([binary, *args, "--db", db], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise SoakError(f"quillpost-server {' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout.strip()


# --- a small HTTP/1.1 client -----------------------------------------------


class Failed(Exception):
    """A request that got no response (connection refused or cut)."""


async def call(port, method, path, token, body=None, timeout=75):
    """One request on its own connection; gives (status, body bytes)."""
    data = b"" if body is None else json.dumps(body).encode()
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
            f"Connection: close\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n")
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
    except (OSError, asyncio.TimeoutError) as e:
        raise Failed(str(e)) from e
    try:
        writer.write(head.encode() + data)
        await writer.drain()
        raw = await asyncio.wait_for(reader.read(), timeout)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        raise Failed(str(e)) from e
    finally:
        writer.close()
    if not raw:
        raise Failed("connection closed without a response")
    head_end = raw.find(b"\r\n\r\n")
    if head_end < 0:
        raise Failed("a cut response")
    status = int(raw.split(b" ", 2)[1])
    return status, raw[head_end + 4:]


class Soak:
    def __init__(self, args, instances, token):
        self.args = args
        self.instances = instances
        self.token = token
        self.stop_at = time.monotonic() + args.minutes * 60
        self.failed = {}          # kind -> count of requests that got no response or a 5xx
        self.asked = 0
        self.answered = {}        # question id -> the answer posted (200 or a 409 that found it)
        self.received = {}        # question id -> the answer a poll got
        self.wrong = 0
        self.notified = set()     # ids of notifications answered 200
        self.streams = []         # per stream: the set of notification ids seen
        self.late = []            # per stream: notifications it got only after the run's last one
        self.duplicates = 0
        self.memory = []          # (minute, rss of each instance, PostgreSQL)
        self.kills = 0
        self.draining = False     # streams keep reading while set, from their start to after the load

    def running(self):
        return time.monotonic() < self.stop_at

    def fail(self, kind):
        self.failed[kind] = self.failed.get(kind, 0) + 1

    async def until_done(self, kind, method, path, body=None, timeout=75, ok=(200,)):
        """Sends to a random instance, then to the other after a failure,
        until an answer that is not a failure arrives."""
        inst = random.randrange(len(self.instances))
        for attempt in range(200):
            port = self.instances[inst].port
            try:
                status, data = await call(port, method, path, self.token, body, timeout)
                if status < 500:
                    return status, data
            except Failed:
                pass
            self.fail(kind)
            inst = (inst + 1) % len(self.instances)
            await asyncio.sleep(0.1 * min(attempt + 1, 10))
        raise SoakError(f"{kind}: no instance answered 200 tries")

    async def asker(self, n, answers):
        i = 0
        while self.running():
            i += 1
            status, data = await self.until_done("ask", "POST", "/questions", {
                "prompt": f"soak {n}-{i}", "options": ["yes", "no"], "allowMultiple": False,
                "timeoutSeconds": 3600, "tool": "soak", "topic": "soak"})
            if status != 200:
                self.fail("ask")
                continue
            qid = json.loads(data)["id"]
            self.asked += 1
            await answers.put(qid)
            while True:
                status, data = await self.until_done("poll", "GET", f"/questions/{qid}/answer?wait=30", timeout=45)
                if status == 204:
                    continue
                if status == 200:
                    self.received[qid] = json.loads(data)["selected"]
                else:
                    self.fail("poll")
                break

    async def answerer(self, answers):
        while True:
            qid = await answers.get()
            await asyncio.sleep(random.uniform(0, self.args.answer_delay))
            choice = [random.choice(["yes", "no"])]
            status, data = await self.until_done("answer", "POST", f"/questions/{qid}/answer",
                                                 {"selected": choice, "text": ""})
            if status == 200:
                self.answered[qid] = choice
            elif status == 409:
                # A retry after a kill: the first try had committed.
                status, data = await self.until_done("poll", "GET", f"/questions/{qid}/answer")
                if status == 200:
                    self.answered[qid] = json.loads(data)["selected"]
            else:
                self.fail("answer")

    async def notifier(self, n):
        i = 0
        while self.running():
            i += 1
            status, data = await self.until_done("notify", "POST", "/notifications",
                                                 {"body": f"soak {n}-{i}", "tool": "soak", "topic": "soak"})
            if status == 200:
                self.notified.add(json.loads(data)["id"])
            else:
                self.fail("notify")
            await asyncio.sleep(self.args.notify_interval)

    async def stream(self, seen, ready):
        """Follows /events, resuming with Last-Event-ID on the other
        instance whenever the connection is lost."""
        last = None
        inst = 0
        first = True
        while self.running() or self.draining:
            port = self.instances[inst].port
            head = (f"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.token}\r\n")
            if last is not None:
                head += f"Last-Event-ID: {last}\r\n"
            head += "\r\n"
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            except (OSError, asyncio.TimeoutError):
                self.fail("stream")
                inst = (inst + 1) % len(self.instances)
                await asyncio.sleep(0.2)
                continue
            try:
                writer.write(head.encode())
                await writer.drain()
                status_line = await asyncio.wait_for(reader.readline(), 10)
                if b" 200 " not in status_line:
                    raise Failed(status_line.decode(errors="replace"))
                await reader.readuntil(b"\r\n\r\n")
                if first:
                    ready.set()
                    first = False
                event_id, kind = None, None
                while self.running() or self.draining:
                    line = await asyncio.wait_for(reader.readline(), 30)
                    if not line:
                        raise Failed("stream ended")
                    line = line.rstrip(b"\r\n").decode()
                    if line.startswith("id: "):
                        event_id = int(line[4:])
                    elif line.startswith("event: "):
                        kind = line[7:]
                    elif line.startswith("data: ") and kind == "notification":
                        nid = json.loads(line[6:])["id"]
                        if nid in seen:
                            self.duplicates += 1
                        seen.add(nid)
                    elif line == "" and event_id is not None:
                        last = event_id
                        event_id, kind = None, None
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, Failed):
                self.fail("stream")
                inst = (inst + 1) % len(self.instances)
                await asyncio.sleep(0.2)
            finally:
                writer.close()

    async def killer(self, pg):
        start = time.monotonic()
        victim = 0
        next_kill = start + self.args.kill_every
        next_sample = start
        while self.running():
            now = time.monotonic()
            if now >= next_sample:
                self.memory.append((round((now - start) / 60, 1), [i.rss_kib() for i in self.instances],
                                    pg.rss_kib()))
                next_sample += 60
            if now >= next_kill:
                inst = self.instances[victim]
                log(f"kill -9 {inst.name} at {round((now - start) / 60, 1)} min")
                inst.kill()
                self.kills += 1
                await asyncio.sleep(1)
                inst.start()
                victim = (victim + 1) % len(self.instances)
                next_kill += self.args.kill_every
            await asyncio.sleep(1)
        self.memory.append((round((time.monotonic() - start) / 60, 1), [i.rss_kib() for i in self.instances],
                            pg.rss_kib()))

    async def run(self, pg):
        self.draining = True
        answers = asyncio.Queue()
        readies = []
        stream_tasks = []
        for _ in range(self.args.streams):
            seen = set()
            self.streams.append(seen)
            ready = asyncio.Event()
            readies.append(ready)
            stream_tasks.append(asyncio.create_task(self.stream(seen, ready)))
        for r in readies:
            await asyncio.wait_for(r.wait(), 30)
        # The streams read on until the end: a notification in flight when
        # the load stops gets its 200 after that, and its event with it.
        answer_tasks = [asyncio.create_task(self.answerer(answers)) for _ in range(self.args.answerers)]
        load = [asyncio.create_task(self.asker(n, answers)) for n in range(self.args.askers)]
        load += [asyncio.create_task(self.notifier(n)) for n in range(self.args.notifiers)]
        load.append(asyncio.create_task(self.killer(pg)))
        await asyncio.gather(*load)
        # Every question asked has been answered and its poll has ended;
        # let the streams catch up with the last events, then stop them.
        await asyncio.sleep(5)
        # One more notification: one that a stream should have had by now
        # but gets only with the next event was late, not lost.
        before = [set(seen) for seen in self.streams]
        status, _ = await self.until_done("notify", "POST", "/notifications",
                                          {"body": "soak: the last", "tool": "soak", "topic": "soak"})
        if status != 200:
            self.fail("notify")
        await asyncio.sleep(3)
        self.late = [len((self.notified & seen) - was) for seen, was in zip(self.streams, before)]
        self.draining = False
        for t in answer_tasks + stream_tasks:
            t.cancel()
        await asyncio.gather(*answer_tasks, *stream_tasks, return_exceptions=True)


def report(args, soak, elapsed):
    lost_answers = [q for q in soak.answered if q not in soak.received]
    wrong = [q for q, a in soak.received.items() if soak.answered.get(q) not in (None, a)]
    missing = [len(soak.notified - seen) for seen in soak.streams]
    first, last = soak.memory[0], soak.memory[-1]
    lines = [
        "## Soak: two instances on PostgreSQL, one killed with SIGKILL at intervals",
        "",
        f"`bench/soak.sh` ({args.minutes} min, a `kill -9` of one instance every {args.kill_every} s "
        f"then a restart, {args.askers} askers holding polls, {args.answerers} answerers, "
        f"{args.notifiers} notifiers each posting every {args.notify_interval} s, {args.streams} event "
        f"streams: {args.load}× the load of the first soak's {args.base[0]}, {args.base[1]}, {args.base[2]} "
        f"and {args.base[3]}; every request on its own connection to a random instance, retried on the "
        "other after a failure).",
        "",
        "| Measure | Result |",
        "|---|---|",
        f"| Run time | {elapsed / 60:.1f} min, {soak.kills} kills |",
        f"| Questions asked / answered / answers received by their polls | {soak.asked} / {len(soak.answered)} / "
        f"{len(soak.received)} |",
        f"| Answers lost (answered, never received) | {len(lost_answers)} |",
        f"| Answers received that differ from the one posted | {len(wrong)} |",
        f"| Notifications sent (200) | {len(soak.notified)} |",
        f"| Notifications missing from an event stream (per stream) | {', '.join(map(str, missing))} |",
        f"| Notifications that a stream had not received 5 s after the load, and received once one more "
        f"notification was posted (late, not lost; per stream) | {', '.join(map(str, soak.late))} |",
        f"| Events seen twice on a stream | {soak.duplicates} |",
        f"| Requests that failed and were retried (no response or 5xx), by kind | "
        f"{', '.join(f'{k} {v}' for k, v in sorted(soak.failed.items())) or 'none'} |",
        f"| Memory at start (min {first[0]}): instances, PostgreSQL | "
        f"{', '.join(f'{r / 1024:.1f} MiB' for r in first[1])}; {first[2] / 1024:.1f} MiB |",
        f"| Memory at end (min {last[0]}): instances, PostgreSQL | "
        f"{', '.join(f'{r / 1024:.1f} MiB' for r in last[1])}; {last[2] / 1024:.1f} MiB |",
        "",
        "Memory each minute (MiB; an instance restarts after each kill):",
        "",
        "| Minute | " + " | ".join(f"instance {i + 1}" for i in range(len(first[1]))) + " | PostgreSQL |",
        "|---|" + "---|" * (len(first[1]) + 1),
    ]
    for minute, inst, pg in soak.memory:
        lines.append(f"| {minute} | " + " | ".join(f"{r / 1024:.1f}" for r in inst) + f" | {pg / 1024:.1f} |")
    lines.append("")
    return "\n".join(lines), bool(lost_answers or wrong or any(missing))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--out", required=True)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--kill-every", type=float, default=300)
    p.add_argument("--askers", type=int, default=20)
    p.add_argument("--answerers", type=int, default=4)
    p.add_argument("--answer-delay", type=float, default=2.0)
    p.add_argument("--notifiers", type=int, default=4)
    p.add_argument("--notify-interval", type=float, default=0.05)
    p.add_argument("--streams", type=int, default=4)
    # The first soak ran the counts above; --load multiplies the askers,
    # answerers, notifiers and streams (the intervals stay as they are).
    p.add_argument("--load", type=int, default=5)
    args = p.parse_args()
    args.base = (args.askers, args.answerers, args.notifiers, args.streams)
    args.askers, args.answerers, args.notifiers, args.streams = (n * args.load for n in args.base)
    binary = os.path.abspath(os.path.join(args.build, "quillpost-server"))
    tmp = tempfile.mkdtemp(prefix="quillpost-soak-")
    os.chmod(tmp, 0o755)
    pg = None
    instances = []
    try:
        pg = Postgres(tmp)
        db = pg.url
        admin(binary, db, "user", "add", EMAIL)
        token = admin(binary, db, "token", "create", EMAIL, "--name", "soak", "--scope", "full")
        instances = [Instance(binary, tmp, f"instance{i + 1}", db) for i in range(2)]
        for inst in instances:
            inst.start()
        soak = Soak(args, instances, token)
        started = time.monotonic()
        asyncio.run(soak.run(pg))
        text, lost = report(args, soak, time.monotonic() - started)
        with open(args.out, "w") as f:
            f.write(text)
        print(text)
        return 1 if lost else 0
    except (SoakError, PostgresError) as e:
        log(f"failed: {e}")
        return 1
    finally:
        for inst in instances:
            inst.stop()
        if pg:
            pg.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
