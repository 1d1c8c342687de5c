#!/usr/bin/env bash
# Benchmarks held polls on two quillpost-server instances sharing one
# PostgreSQL (started by the script as the postgres user, on 127.0.0.1) and
# rewrites that section of docs/benchmarks.md: memory per held poll, and
# the time from an answer posted to one instance to the response of the
# poll held by the other (p50, p99); then notifications per second on
# SQLite and on PostgreSQL beside nginx's own `return 200` (wrk).
#
#   bench/cluster.sh                 2 x 5,000 polls (about three minutes)
#   BENCH_POLLS=1000 bench/cluster.sh
#
# Other knobs: BENCH_OUT=file (where the report goes), BENCH_BUILD (build
# directory, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
out=${BENCH_OUT:-docs/benchmarks.md}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target quillpost-server
# 10,000 held polls need as many descriptors in the client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 bench/cluster_bench.py --build "$build" --out "$out" --polls "${BENCH_POLLS:-5000}"
