"""A throw-away PostgreSQL 15 for the benchmarks: initdb as the
unprivileged postgres user (PostgreSQL refuses root) in a directory of its
own, listening on a free 127.0.0.1 port, trusting loopback connections,
with a database named quillpost. Used by cluster_bench.py and soak.py."""

import os
import shutil
import socket
import subprocess
import time

PG_BIN = "/usr/lib/postgresql/15/bin"


class PostgresError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """One server in tmp/pg (tmp must be reachable by the postgres user);
    url is its quillpost database. Raises PostgresError when it does not
    start."""

    def __init__(self, tmp, max_connections=50, settings=None):
        self.dir = os.path.join(tmp, "pg")
        os.makedirs(self.dir)
        shutil.chown(self.dir, "postgres", "postgres")
        data = os.path.join(self.dir, "data")
        run = subprocess.run(["runuser", "-u", "postgres", "--", f"{PG_BIN}/initdb", "-D", data, "--auth=trust",
                              "-U", "postgres", "--no-sync", "-E", "UTF8"], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            raise PostgresError(f"initdb failed: {run.stderr[-500:]}")
        self.port = free_port()
        self.log = open(os.path.join(tmp, "postgres.log"), "w")
        extra = []
        for k, v in (settings or {}).items():
            extra += ["-c", f"{k}={v}"]
        self.proc = subprocess.Popen(["runuser", "-u", "postgres", "--", f"{PG_BIN}/postgres", "-D", data,
                                      "-p", str(self.port), "-k", self.dir, "-c", "listen_addresses=127.0.0.1",
                                      "-c", f"max_connections={max_connections}", *extra],
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            r = subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-h", "127.0.0.1", "-p", str(self.port),
                                "-U", "postgres", "-c", "CREATE DATABASE quillpost"], capture_output=True, text=True)
            if r.returncode == 0:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise PostgresError(f"PostgreSQL did not start: {r.stderr[-300:]}")
            time.sleep(0.2)
        self.url = f"postgres://postgres@127.0.0.1:{self.port}/quillpost"

    def psql(self, sql, db="quillpost"):
        """Runs sql with psql as the postgres user; gives its unaligned,
        tuples-only output. Raises PostgresError when psql fails."""
        r = subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-h", "127.0.0.1", "-p", str(self.port),
                            "-U", "postgres", "-d", db, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise PostgresError(f"psql failed: {r.stderr.strip()[-300:]}")
        return r.stdout.strip()

    def pids(self):
        """The server's process and its children (the backends and the
        background workers)."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                # runuser is the parent of postgres, which is the parent of
                # the backends.
                if int(pid) != self.proc.pid and int(fields[1]) != self.proc.pid:
                    with open(f"/proc/{fields[1]}/stat") as f:
                        grand = f.read().rsplit(")", 1)[1].split()[1]
                    if int(grand) != self.proc.pid:
                        continue
                out.append(int(pid))
            except (OSError, IndexError, ValueError):
                continue
        return out

    def cpu_ticks(self):
        """utime + stime of the server and all its processes, in clock
        ticks, with those of the processes that have exited (the
        postmaster's cutime + cstime: pgbench's backends end with it)."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
                if int(fields[1]) == self.proc.pid:
                    total += int(fields[13]) + int(fields[14])
            except (OSError, IndexError, ValueError):
                continue
        return total

    def rss_kib(self):
        """The resident memory of the server and its child processes."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
            except (OSError, IndexError, ValueError):
                continue
        return total

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
