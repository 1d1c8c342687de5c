#!/usr/bin/env bash
# Benchmarks quillpost-server on 127.0.0.1 and rewrites the service's
# section of docs/benchmarks.md: start-up time and idle memory; 10,000
# polls held at once (memory per poll, idle CPU, answer latency, SIGTERM);
# the stores side by side: notifications per second and their p99 with wrk
# (the tokens of 64 users in turn, and one token) on nginx's `return 200`,
# SQLite and PostgreSQL 15, PostgreSQL's own ceiling for the same rows
# (pgbench), an answer across two instances, and where the time goes.
#
#   bench/server.sh                    full run (about eight minutes)
#   BENCH_ONLY=stores bench/server.sh  only the stores side by side (nginx,
#                                      SQLite, pgbench, PostgreSQL, across
#                                      instances; about four minutes),
#                                      replaced in place in docs/benchmarks.md:
#                                      to take the PostgreSQL figures again
#                                      after a change of the store
#   BENCH_QUICK=1 bench/server.sh      2,000 polls and shorter runs; writes
#                                      build/benchmarks-server-quick.md (with
#                                      BENCH_ONLY=stores, the part alone)
#
# Other knobs: BENCH_OUT=file (where the report goes), BENCH_NO_INSTALL=1
# (skip apt-get), BENCH_BUILD (build directory, default build),
# BENCH_CPUS=LIST (the whole run, servers and load tools, on those CPUs
# only, as taskset -c takes them: BENCH_CPUS=0,1 is a 2-core machine).
#
# Installs what it needs with apt-get (root or sudo): the build's packages
# through scripts/install-deps.sh (PostgreSQL 15 among them), then wrk,
# nginx and python3. PostgreSQL runs as the postgres user, so the bench
# runs as root (or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=${BENCH_QUICK:-0}
build=${BENCH_BUILD:-build}
if [ "$quick" = 1 ]; then
  out=${BENCH_OUT:-$build/benchmarks-server-quick.md}
  quick_flag=(--quick)
else
  out=${BENCH_OUT:-docs/benchmarks.md}
  quick_flag=()
fi
only_flag=()
case "${BENCH_ONLY:-}" in
  "") ;;
  stores) only_flag=(--only stores) ;;
  *) echo "bench: BENCH_ONLY must be stores, not ${BENCH_ONLY}" >&2; exit 2 ;;
esac

if [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then
  scripts/install-deps.sh
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  missing=()
  for p in wrk nginx python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
for tool in wrk nginx /usr/bin/python3 /usr/lib/postgresql/15/bin/pgbench; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run without BENCH_NO_INSTALL)" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillpost-server

# 10,000 held polls need as many descriptors in the client and the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
exec "${pin[@]}" /usr/bin/python3 bench/server_bench.py --build "$build" --out "$out" "${quick_flag[@]}" "${only_flag[@]}"
