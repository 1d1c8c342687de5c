"""The stores side by side, for bench/server.sh: nginx's own `return 200`,
quillpost-server on SQLite and on PostgreSQL, each posting notifications
with the tokens of 64 users in turn over 64 keep-alive connections (and
with one token); PostgreSQL's own ceiling for the same rows (pgbench);
an answer on one instance reaching the poll held on another; and where
the time goes (each server thread's CPU per request, statements,
transactions and WAL flushes per notification on PostgreSQL).

    measure(args, tmp) -> results     section(args, info, res) -> markdown

A PostgreSQL 15 of its own (bench/pg.py) with pg_stat_statements loaded
for the counts. Every wait is bounded; the load goes to 127.0.0.1 only.
A case that cannot be measured raises server_bench.BenchError.
"""

import asyncio
import os
import re
import subprocess
import time

import server_bench as sb
import cluster_bench
from pg import PG_BIN, Postgres, PostgresError

BEGIN = "<!-- stores side by side: BENCH_ONLY=stores bench/server.sh rewrites this part -->"
END = "<!-- end of the stores side by side -->"

# pgbench's transaction: per notification, the user's advisory lock (held
# to the transaction's end), the event with its id returned, the
# notification and a pg_notify on the service's channel; one commit for
# the lot. Client c writes for its own 16 users (no lock waits between
# clients: the ceiling), in ascending order.
PGBENCH_PER_TX = 16
PGBENCH_CLIENTS = 16
PGBENCH_STEP = """\\set u :base + :client_id * {per} + {k}
SELECT pg_advisory_xact_lock(:u);
INSERT INTO events(user_id, kind, data, created_at) VALUES (:u, 'notification', convert_to('{{"id":"pgbench","body":"Build finished: 42 tests passed","tool":"bench","topic":"quillpost"}}', 'UTF8'), (extract(epoch from clock_timestamp()) * 1000)::bigint) RETURNING seq AS seq \\gset
INSERT INTO notifications(id, user_id, body, tool, topic, created_at, seq) VALUES (to_hex((extract(epoch from clock_timestamp()) * 1000000)::bigint) || '-' || :client_id || '-{k}', :u, convert_to('Build finished: 42 tests passed', 'UTF8'), convert_to('bench', 'UTF8'), convert_to('quillpost', 'UTF8'), (extract(epoch from clock_timestamp()) * 1000)::bigint, :seq);
SELECT pg_notify('quillpost', 'u:' || :u);
"""


def pgbench_script(per=PGBENCH_PER_TX):
    return "BEGIN;\n" + "".join(PGBENCH_STEP.format(per=per, k=k) for k in range(per)) + "COMMIT;\n"


class Counts:
    """PostgreSQL's own counts over a window, for the quillpost database:
    statements run and COMMITs among them (pg_stat_statements, utility
    statements such as BEGIN and COMMIT included), WAL records, bytes,
    writes and flushes (pg_stat_wal), and the CPU of all PostgreSQL's
    processes."""

    def __init__(self, pg):
        self.pg = pg

    def start(self):
        self.pg.psql("SELECT pg_stat_statements_reset(); SELECT pg_stat_reset_shared('wal')")
        self.ticks = self.pg.cpu_ticks()

    def stop(self):
        ticks = self.pg.cpu_ticks() - self.ticks
        # The backends report their transactions and WAL to the shared
        # counters within a second of being idle.
        time.sleep(1.5)
        own = ("query NOT LIKE '%pg_stat%' AND dbid = (SELECT oid FROM pg_database WHERE datname = 'quillpost')")
        statements = int(self.pg.psql(f"SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE {own}"))
        top = self.pg.psql(f"SELECT calls, regexp_replace(left(query, 90), '\\s+', ' ', 'g') FROM pg_stat_statements "
                           f"WHERE {own} ORDER BY calls DESC LIMIT 12")
        commits = int(self.pg.psql(f"SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE {own} "
                                   "AND query ~* '^\s*(COMMIT|END)\s*;?\s*$'"))
        wal = self.pg.psql("SELECT wal_records, wal_bytes, wal_write, wal_sync FROM pg_stat_wal").split("|")
        return {"statements": statements, "commits": commits, "wal_records": int(wal[0]), "wal_bytes": int(wal[1]),
                "wal_writes": int(wal[2]), "wal_flushes": int(wal[3]), "cpu_ticks": ticks,
                "top": [line.split("|", 1) for line in top.splitlines() if "|" in line]}


def per_notification(counts, n):
    out = {k: counts[k] / max(n, 1) for k in ("statements", "commits", "wal_records", "wal_bytes", "wal_writes",
                                               "wal_flushes")}
    out["cpu_us"] = counts["cpu_ticks"] * 1e6 / sb.CLK_TCK / max(n, 1)
    out["top"] = [(int(c) / max(n, 1), q) for c, q in counts["top"]]
    return out


def service_run(args, server, lua, counts=None):
    """A warm-up, then the measured wrk run, with the CPU of each of the
    server's threads (and PostgreSQL's counts) over the measured run."""
    sb.wrk(args, server.port, "/notifications", lua)  # warm-up
    pid = server.proc.pid
    if counts:
        counts.start()
    before = sb.thread_ticks(pid)
    r = sb.wrk(args, server.port, "/notifications", lua)
    after = sb.thread_ticks(pid)
    r["threads_us"] = sb.thread_cpu_us(pid, before, after, r["requests"])
    r["rss"] = sb.rss_kib(pid)
    if counts:
        r["pg"] = per_notification(counts.stop(), r["requests"] - r["non2xx"])
    return r


def pgbench(args, pg, counts, tmp, base):
    """pgbench with the script above: 16 clients for args.wrk_seconds after
    a warm-up; notifications/s and PostgreSQL's counts per notification."""
    script = os.path.join(tmp, "notify.pgbench")
    with open(script, "w") as f:
        f.write(pgbench_script())
    argv = [os.path.join(PG_BIN, "pgbench"), "-h", "127.0.0.1", "-p", str(pg.port), "-U", "postgres", "-n", "-M", "prepared",
            "-c", str(PGBENCH_CLIENTS), "-j", "4", "-D", f"base={base}", "-f", script, "quillpost"]
    res = {}
    for phase in ("warm-up", "measured"):
        if phase == "measured":
            # The warm-up's backends end after pgbench does; their CPU is
            # not the measured run's.
            time.sleep(1)
            counts.start()
        out = subprocess.run(argv + ["-T", str(args.wrk_seconds)], capture_output=True, text=True,
                             timeout=args.wrk_seconds + 60)
        if out.returncode != 0:
            raise sb.BenchError(f"pgbench failed: {(out.stderr or out.stdout).strip()[-400:]}")
    m = re.search(r"tps = ([\d.]+) \(without initial connection time\)", out.stdout)
    lat = re.search(r"latency average = ([\d.]+) ms", out.stdout)
    done = re.search(r"number of transactions actually processed: (\d+)", out.stdout)
    if not m or not done:
        raise sb.BenchError(f"pgbench's output has no tps: {out.stdout[-300:]!r}")
    res["tps"] = float(m.group(1))
    res["per_s"] = res["tps"] * PGBENCH_PER_TX
    res["latency_ms"] = float(lat.group(1)) if lat else None
    res["pg"] = per_notification(counts.stop(), int(done.group(1)) * PGBENCH_PER_TX)
    # pg_stat_statements does not see BEGIN and COMMIT sent through the
    # extended protocol (-M prepared): pgbench's are added from its own count.
    res["pg"]["statements"] += 2 / PGBENCH_PER_TX
    res["pg"]["commits"] = 1 / PGBENCH_PER_TX
    res["version"] = subprocess.run([os.path.join(PG_BIN, "pgbench"), "--version"], capture_output=True, text=True).stdout.strip()
    return res


def measure(args, tmp):
    res = {"load_start": sb.load_average()}
    sb.log("stores side by side: nginx")
    lua_users = os.path.join(tmp, "post-users.lua")
    lua_one = os.path.join(tmp, "post-one.lua")
    # nginx answers without reading the token: any tokens will do.
    sb.write_lua(lua_users, [f"nginx-{i}" for i in range(sb.USERS)])
    for workers in ("1", "2"):
        res[f"nginx {workers}"] = sb.bench_nginx(args, tmp, lua_users, workers)

    sb.log("stores side by side: SQLite")
    d = os.path.join(tmp, "sqlite")
    os.makedirs(d)
    db = os.path.join(d, "notify.db")
    sb.write_lua(lua_users, sb.make_users(args.server, db))
    sb.write_lua(lua_one, [sb.make_token(args.server, db)])
    with sb.Server(args.server, tmp, db, "--post-rate", "0") as s:
        res["sqlite"] = service_run(args, s, lua_users)
        res["sqlite one"] = service_run(args, s, lua_one)

    pg = None
    servers = []
    try:
        pg = Postgres(tmp, max_connections=100, settings={"shared_preload_libraries": "pg_stat_statements"})
        pg.psql("CREATE EXTENSION pg_stat_statements")
        counts = Counts(pg)
        res["pg_version"] = pg.psql("SHOW server_version")
        sb.write_lua(lua_users, sb.make_users(args.server, pg.url))
        sb.write_lua(lua_one, [sb.make_token(args.server, pg.url)])
        # pgbench's users: 16 of each client's own, after the service's.
        base = int(pg.psql("INSERT INTO users(email, created_at) SELECT 'pgbench-' || g || '@example.com', 0 "
                           f"FROM generate_series(1, {PGBENCH_CLIENTS * PGBENCH_PER_TX}) AS g RETURNING id")
                   .splitlines()[0])
        sb.log("stores side by side: pgbench")
        res["pgbench"] = pgbench(args, pg, counts, tmp, base)

        sb.log("stores side by side: PostgreSQL")
        servers.append(sb.Server(args.server, tmp, pg.url, "--post-rate", "0"))
        res["pg"] = service_run(args, servers[0], lua_users, counts)
        res["pg one"] = service_run(args, servers[0], lua_one, counts)

        sb.log("stores side by side: an answer across two instances")
        servers.append(sb.Server(args.server, tmp, pg.url, "--post-rate", "0", "--log-level", "warn"))
        cluster_args = type("A", (), {"polls": args.cross_polls, "answers": args.cross_answers})
        token = sb.make_token(args.server, pg.url, "bench-cross@example.com")
        res["cross"] = asyncio.run(cluster_bench.run(cluster_args, servers, token))
    except PostgresError as e:
        raise sb.BenchError(str(e)) from e
    finally:
        for s in servers:
            s.stop()
        if pg:
            pg.stop()
    res["load_end"] = sb.load_average()
    return res


def verdict(ok):
    return "met" if ok else "**missed**"


def ms(v):
    return f"{v:.2f} ms" if v is not None else "?"


def section(args, info, res):
    """The part of docs/benchmarks.md that reports res."""
    nginx_key = max(("nginx 1", "nginx 2"), key=lambda k: res[k]["rps"])
    nginx = res[nginx_key]["rps"]
    ceiling = res["pgbench"]["per_s"]
    sq, pq = res["sqlite"], res["pg"]
    lat = sorted(res["cross"]["latency_ms"])
    rep = sorted(res["cross"]["reply_ms"])
    cross_p99 = sb.pct(lat, 99)
    out = []
    w = out.append
    w(BEGIN)
    w("")
    w("## The stores side by side: 64 users' tokens in turn")
    w("")
    w(f"One run, {info['date']}, of `{info['version']}` (RelWithDebInfo) on {info['machine']}; load average "
      f"(1 min) {res['load_start']} at its start and {res['load_end']} at its end. PostgreSQL {res['pg_version']} "
      "from Debian with its default settings (`synchronous_commit=on`, `fsync` on) plus `pg_stat_statements` "
      "for the counts below, started by the bench on the same machine and the same disk. "
      "`BENCH_ONLY=stores bench/server.sh` takes this part again (about four minutes).")
    w("")
    w("| Measure | Result | Goal | Verdict |")
    w("|---|---|---|---|")
    w(f"| PostgreSQL against its own ceiling for the same rows (pgbench, {PGBENCH_CLIENTS} clients, "
      f"{PGBENCH_PER_TX} notifications a transaction) | **{pq['rps']:,.0f}/s** = {pq['rps'] / ceiling:.2f}× "
      f"({ceiling:,.0f}/s) | ≥ 0.6× | {verdict(pq['rps'] / ceiling >= 0.6)} |")
    w(f"| SQLite against nginx `return 200` (best of 1 and 2 workers) | **{sq['rps']:,.0f}/s** = "
      f"{sq['rps'] / nginx:.2f}× ({nginx:,.0f}/s, {nginx_key.split()[1]} worker{'s' if nginx_key != 'nginx 1' else ''}) "
      f"| ≥ 0.5× | {verdict(sq['rps'] / nginx >= 0.5)} |")
    w(f"| p99 at that load, SQLite | **{ms(sq['p99_ms'])}** | ≤ 20 ms | {verdict(sq['p99_ms'] <= 20)} |")
    w(f"| p99 at that load, PostgreSQL | **{ms(pq['p99_ms'])}** | ≤ 20 ms | {verdict(pq['p99_ms'] <= 20)} |")
    w(f"| An answer on one instance to the poll held on the other (two instances, one PostgreSQL; "
      f"{len(lat)} answers) | p50 {sb.pct(lat, 50):.2f} ms, **p99 {cross_p99:.2f} ms** | p99 ≤ 5 ms | "
      f"{verdict(cross_p99 <= 5)} |")
    w("")
    w(f"`wrk -t2 -c64 -d{args.wrk_seconds}s --latency` posting `{{\"body\",\"tool\",\"topic\"}}` to "
      f"`/notifications`, each request with the next of {sb.USERS} users' full-scope tokens (wrk's two threads "
      "start half the list apart), after a warm-up run of the same length; the servers as shipped (log level "
      "info) with `--post-rate 0`, on PostgreSQL with its default pool of connections; the latencies are wrk's "
      "distribution. nginx answers the same requests with "
      "`return 200` (access log off).")
    w("")
    w("| Target | Notifications/s | Share | p50 | p90 | p99 | Non-2xx |")
    w("|---|---|---|---|---|---|---|")
    rows = [
        ("nginx `return 200`, 1 worker", res["nginx 1"], nginx, "of nginx"),
        ("nginx `return 200`, 2 workers", res["nginx 2"], nginx, "of nginx"),
        (f"quillpost-server, SQLite, {sb.USERS} users in turn", sq, nginx, "of nginx"),
        ("quillpost-server, SQLite, one token", res["sqlite one"], nginx, "of nginx"),
        (f"quillpost-server, PostgreSQL, {sb.USERS} users in turn", pq, ceiling, "of pgbench"),
        ("quillpost-server, PostgreSQL, one token", res["pg one"], ceiling, "of pgbench"),
    ]
    for name, r, of, what in rows:
        extra = f" ({r['socket_errors']})" if r["socket_errors"] else ""
        w(f"| {name} | {r['rps']:,.0f} | {r['rps'] / of:.2f}× {what} | {ms(r['p50_ms'])} | {ms(r['p90_ms'])} | "
          f"{ms(r['p99_ms'])} | {r['non2xx']}{extra} |")
    pb = res["pgbench"]
    w(f"| pgbench, the same rows, {PGBENCH_CLIENTS} clients × {PGBENCH_PER_TX} a transaction | {ceiling:,.0f} | "
      f"1.00× of pgbench | | | (mean of a transaction {ms(pb['latency_ms'])}) | |")
    w("")
    w(f"PostgreSQL's ceiling: `{pb['version']}`, `-M prepared -c {PGBENCH_CLIENTS} -j 4 -T {args.wrk_seconds}` "
      f"after a warm-up run, {pb['tps']:,.0f} transactions/s of {PGBENCH_PER_TX} notifications each. A "
      f"transaction is BEGIN, then for each of its {PGBENCH_PER_TX} notifications the user's "
      "`pg_advisory_xact_lock`, the event (`INSERT … RETURNING seq`), the notification and a `pg_notify` on "
      f"the service's channel, then COMMIT; each client writes for {PGBENCH_PER_TX} users of its own, so no "
      "client waits on another's lock (`bench/side_by_side.py` has the script).")
    w("")
    w("### Where the time goes")
    w("")
    w("CPU of each thread of the server over the measured run (utime + stime of `/proc/<pid>/task/*/stat`, "
      f"{1000 // sb.CLK_TCK} ms ticks), divided by the requests: the main thread runs the event loop (HTTP, "
      "the routes, the publisher); the store's threads (one on SQLite, one per connection of the "
      "pool on PostgreSQL) are the other busy ones; the rest (the signal watcher) sleep. PostgreSQL's processes: utime + stime of all of them, with the postmaster's cutime + "
      "cstime for the backends that ended, per notification.")
    w("")
    w("| Run | Event loop (main thread) | Store threads (each, busiest first) | Other threads | All | "
      "PostgreSQL's processes |")
    w("|---|---|---|---|---|---|")
    for name, r in ((f"SQLite, {sb.USERS} users", sq), ("SQLite, one token", res["sqlite one"]),
                    (f"PostgreSQL, {sb.USERS} users", pq), ("PostgreSQL, one token", res["pg one"])):
        t = r["threads_us"]
        # A thread busy for at least a twentieth of the busiest other one
        # is a store thread; the rest (the signal watcher) sleep.
        others = t[1:]
        busy = [v for v in others if others and v >= others[0] / 20 and v > 0]
        rest = sum(others) - sum(busy)
        pgc = f"{r['pg']['cpu_us']:.1f} µs" if "pg" in r else "-"
        w(f"| {name} | {t[0]:.1f} µs | {' + '.join(f'{v:.1f}' for v in busy) or '0'} µs | {rest:.1f} µs | "
          f"{sum(t):.1f} µs | {pgc} |")
    w(f"| pgbench's rows (its own client processes not counted) | | | | | {pb['pg']['cpu_us']:.1f} µs |")
    w("")
    w("PostgreSQL's work per notification, counted by PostgreSQL over the measured run: statements from "
      "`pg_stat_statements` (`calls`, utility statements such as BEGIN and COMMIT included); round trips: "
      "the store waits for each statement's result before it sends the next, except for those whose result "
      "nothing reads (BEGIN, a user's lock it waits for, `pg_advisory_xact_lock`, the notification's row and "
      "the `pg_notify`), which go in one pipeline with the statement after them or the COMMIT, so the round "
      "trips are the statements less those (pgbench waits for each of its statements); transactions as its "
      "COMMITs, WAL flushes (`wal_sync`: the fdatasync calls on the WAL, by the backends and the WAL writer), "
      "writes, records and bytes from `pg_stat_wal`; the CPU of PostgreSQL's processes per notification is in "
      "the table above. pgbench's BEGIN and COMMIT go through the extended protocol, which "
      "`pg_stat_statements` does not count: its statements and transactions add them from its own count "
      "of transactions.")
    w("")
    w("| Per notification | Statements | Round trips | Transactions | WAL flushes | WAL writes | WAL records | "
      "WAL bytes |")
    w("|---|---|---|---|---|---|---|---|")
    for name, r in ((f"quillpost-server, {sb.USERS} users", pq), ("quillpost-server, one token", res["pg one"]),
                    ("pgbench", pb)):
        c = r["pg"]
        pipelined = 0 if r is pb else sum(n for n, q in c["top"] if q.strip() == "SELECT pg_advisory_xact_lock($1)"
                                          or q.strip() == "BEGIN" or q.startswith("INSERT INTO notifications")
                                          or q.startswith("SELECT pg_notify"))
        w(f"| {name} | {c['statements']:.2f} | {c['statements'] - pipelined:.2f} | {c['commits']:.3f} | "
          f"{c['wal_flushes']:.3f} | "
          f"{c['wal_writes']:.3f} | {c['wal_records']:.2f} | {c['wal_bytes']:,.0f} |")
    w("")
    w(f"The service's statements ({sb.USERS} users), by calls per notification:")
    w("")
    w("| Calls a notification | Statement (start) |")
    w("|---|---|")
    for c, q in pq["pg"]["top"]:
        w(f"| {c:.3f} | `{q.strip().replace('|', '/')}` |")
    w("")
    w(f"### An answer across two instances")
    w("")
    cr = res["cross"]
    w(f"Two instances on the same PostgreSQL, {cr['n']:,} polls held on each "
      "(`GET /questions/{id}/answer?wait=60`); answers posted one at a time to one instance for a poll held on "
      "the other, alternating, each timed from writing the answer to the poll's whole response: "
      f"p50 {sb.pct(lat, 50):.2f} ms, p90 {sb.pct(lat, 90):.2f} ms, p99 {cross_p99:.2f} ms, max {lat[-1]:.2f} ms "
      f"({len(lat)} answers). The answer's own response (its commit) came after p50 {sb.pct(rep, 50):.2f} ms, "
      f"p99 {sb.pct(rep, 99):.2f} ms.")
    w("")
    w(END)
    return "\n".join(out)


def replace_section(path, text):
    """Replaces this part of path in place; fails when path has none (the
    full run writes it first)."""
    with open(path) as f:
        doc = f.read()
    if BEGIN not in doc or END not in doc:
        raise sb.BenchError(f"{path} has no part of the stores side by side to replace: run bench/server.sh "
                            "in full first")
    a = doc.index(BEGIN)
    b = doc.index(END) + len(END)
    with open(path, "w") as f:
        f.write(doc[:a] + text + doc[b:])
