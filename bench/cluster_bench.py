#!/usr/bin/python3
"""Held polls on two quillpost-server instances sharing one PostgreSQL, on
127.0.0.1, and the section of docs/benchmarks.md that reports them.

    cluster_bench.py --build DIR --out FILE [--polls N] [--answers N]

A PostgreSQL 15 of its own (initdb as the unprivileged postgres user in a
temporary directory, a free port on 127.0.0.1), two instances on it, N
polls held on each (default 5,000): memory per held poll on each
instance, then the time from an answer posted to one instance to the
response of the poll held by the other (p50, p99). Every wait is bounded;
the load goes to 127.0.0.1 only.
"""

import argparse
import asyncio
import gc
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_bench as sb  # noqa: E402
from pg import Postgres, PostgresError  # noqa: E402

BEGIN = "<!-- cluster benchmarks: bench/cluster.sh rewrites this section -->"
END = "<!-- end of the cluster benchmarks -->"


async def open_polls(port, token, ids):
    polls = []
    sem = asyncio.Semaphore(256)

    async def one(qid):
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(sb.request("GET", f"/questions/{qid}/answer?wait=60", token))
            await w.drain()
            return r, w

    polls = await asyncio.gather(*(one(q) for q in ids))
    return polls


async def wait_held(server, n, limit=60):
    deadline = time.monotonic() + limit
    while server.metric("quillpost_held_polls") < n:
        if time.monotonic() > deadline:
            raise sb.BenchError(f"only {server.metric('quillpost_held_polls'):.0f} of {n} polls are held")
        await asyncio.sleep(0.05)


async def run(args, servers, token):
    n = args.polls
    res = {"n": n}
    t = time.perf_counter()
    ids = await sb.create_questions(servers[0].port, token, 2 * n)
    res["create_s"] = time.perf_counter() - t
    await asyncio.sleep(1)
    before = [sb.rss_kib(s.proc.pid) for s in servers]
    polls = []
    for k, s in enumerate(servers):
        polls.append(await open_polls(s.port, token, ids[k * n:(k + 1) * n]))
    for s in servers:
        await wait_held(s, n)
    await asyncio.sleep(1)
    after = [sb.rss_kib(s.proc.pid) for s in servers]
    res["per_poll_kib"] = [(a - b) / n for a, b in zip(after, before)]
    res["rss_before"], res["rss_after"] = before, after

    # An answer posted to one instance, the poll held by the other: from
    # writing the answer to the poll's whole response.
    conns = [await asyncio.open_connection("127.0.0.1", s.port) for s in servers]
    lat, reply = [], []
    gc.collect()
    gc.freeze()
    gc.disable()
    for i in range(args.answers):
        holder = i % 2
        answerer = 1 - holder
        r, w = polls[holder][i // 2]
        qid = ids[holder * n + i // 2]
        ra, wa = conns[answerer]
        t_send = time.perf_counter()
        wa.write(sb.request("POST", f"/questions/{qid}/answer", token, {"selected": ["yes"], "text": ""}))

        async def poll_done():
            status, _ = await sb.read_response(r)
            if status != 200:
                raise sb.BenchError(f"a poll ended with {status} instead of the answer")
            return time.perf_counter()

        async def answer_done():
            status, body = await sb.read_response(ra)
            if status != 200:
                raise sb.BenchError(f"POST answer gave {status}: {body[:200]!r}")
            return time.perf_counter()

        t_poll, t_reply = await asyncio.wait_for(asyncio.gather(poll_done(), answer_done()), 30)
        lat.append((t_poll - t_send) * 1000)
        reply.append((t_reply - t_send) * 1000)
        w.close()
    gc.enable()
    gc.unfreeze()
    res["latency_ms"] = lat
    res["reply_ms"] = reply
    res["load"] = sb.load_average()
    for _, w in conns:
        w.close()
    for group in polls:
        for _, w in group:
            w.close()
    return res


def notifications(args, tmp, binary, instance, pg_url):
    """Notifications per second with wrk (64 keep-alive connections, the
    tokens of 64 users in turn) on SQLite, on PostgreSQL (one of the two
    instances) and on nginx's own `return 200` (1 and 2 workers), the
    ceiling."""
    sb.log("notifications per second")
    res = {}
    lua = os.path.join(tmp, "post.lua")
    sqlite_db = os.path.join(tmp, "notify.db")
    sb.write_lua(lua, sb.make_users(binary, sqlite_db))
    with sb.Server(binary, tmp, sqlite_db, "--post-rate", "0", "--log-level", "warn") as s:
        sb.wrk(args, s.port, "/notifications", lua)  # warm-up
        res["SQLite"] = sb.wrk(args, s.port, "/notifications", lua)
    sb.write_lua(lua, sb.make_users(binary, pg_url))
    sb.wrk(args, instance.port, "/notifications", lua)  # warm-up
    res["PostgreSQL"] = sb.wrk(args, instance.port, "/notifications", lua)
    for workers in ("1", "2"):
        res[f"nginx ({workers} worker{'s' if workers != '1' else ''})"] = sb.bench_nginx(args, tmp, lua, workers)
    return res


def report(args, res, machine):
    lat = sorted(res["latency_ms"])
    rep = sorted(res["reply_ms"])
    per = res["per_poll_kib"]
    return "\n".join([
        BEGIN,
        "## Held polls on two instances over PostgreSQL",
        "",
        f"`bash bench/cluster.sh`: {machine}; PostgreSQL 15 with its default settings on the same machine;",
        f"load average {res['load']} at the end (other work shares the machine).",
        "",
        "| Measure | Value |",
        "|---|---|",
        f"| Polls held | {2 * res['n']:,} ({res['n']:,} on each of 2 instances) |",
        f"| Memory per held poll | {per[0]:.2f} KiB and {per[1]:.2f} KiB |",
        f"| Resident memory, before / with the polls | {res['rss_before'][0] / 1024:.1f} / "
        f"{res['rss_after'][0] / 1024:.1f} MiB and {res['rss_before'][1] / 1024:.1f} / "
        f"{res['rss_after'][1] / 1024:.1f} MiB |",
        f"| Answer on one instance → the poll held by the other answered, p50 | {sb.pct(lat, 50):.2f} ms |",
        f"| … p99 ({len(lat)} answers, one at a time) | {sb.pct(lat, 99):.2f} ms |",
        f"| … max | {lat[-1]:.2f} ms |",
        f"| The answer's own response (its commit), p50 / p99 | {sb.pct(rep, 50):.2f} / {sb.pct(rep, 99):.2f} ms |",
        "",
        "The answer travels: POST on one instance → its store's transaction with `pg_notify` → PostgreSQL → the",
        "other instance's listening connection → its hub → the held poll reads the answer from the database and",
        "replies. So the figure includes one commit and one more read than on a single instance; the answer's own",
        "response, which waits for the same commit, shows that the commit is nearly all of it (PostgreSQL's",
        "default `synchronous_commit=on` flushes its WAL before the answer is acknowledged). The wake-up itself",
        "costs no timer and no database polling: an idle instance's only work is the kernel's keep-alive probes",
        "on its listening connection. The soak of two instances with kills (`bench/soak.sh`) reports in",
        "[benchmarks-soak.md](benchmarks-soak.md).",
        "",
        f"Notifications per second (`POST /notifications`, wrk with 64 keep-alive connections and the tokens "
        f"of {sb.USERS} users in turn for {args.wrk_seconds} s after a warm-up, `--log-level warn`, the same run; "
        "with the second instance running):",
        "",
        "| Target | Requests/s | Share of nginx (2 workers) | p99 | Non-2xx |",
        "|---|---|---|---|---|",
        *[f"| {k} | {v['rps']:,.0f} | {v['rps'] / res['notify']['nginx (2 workers)']['rps']:.2f}× | "
          f"{v['p99_ms']:.2f} ms | {v['non2xx']} |" for k, v in res["notify"].items()],
        "",
        END,
        "",
    ])


def write_section(path, section):
    text = open(path).read() if os.path.exists(path) else ""
    if BEGIN in text and END in text:
        a = text.index(BEGIN)
        b = text.index(END) + len(END) + 1
        text = text[:a] + section + text[b:]
    elif sb.MARK in text:
        a = text.index(sb.MARK)
        text = text[:a] + section + "\n" + text[a:]
    else:
        text += "\n" + section
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--polls", type=int, default=5000)
    ap.add_argument("--answers", type=int, default=400)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    args = ap.parse_args()
    binary = os.path.join(args.build, "quillpost-server")
    tmp = tempfile.mkdtemp(prefix="quillpost-cluster-bench-")
    os.chmod(tmp, 0o755)
    pg = None
    servers = []
    try:
        pg = Postgres(tmp)
        for _ in range(2):
            servers.append(sb.Server(binary, tmp, pg.url, "--post-rate", "0", "--log-level", "warn"))
        token = sb.make_token(binary, pg.url)
        res = asyncio.run(run(args, servers, token))
        res["notify"] = notifications(args, tmp, binary, servers[0], pg.url)
        section = report(args, res, sb.machine())
        write_section(args.out, section)
        print(section)
    except (sb.BenchError, PostgresError) as e:
        sb.log(f"failed: {e}")
        return 1
    finally:
        for s in servers:
            s.stop()
        if pg:
            pg.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
