#!/usr/bin/env bash
# The soak: two quillpost-server instances on a PostgreSQL of its own,
# mixed load for 30 minutes, one instance killed with SIGKILL (and started
# again) every 5 minutes. Writes docs/benchmarks-soak.md and fails when an
# answer or an event was lost. Not part of the test command.
#
#   bench/soak.sh                          the full run (30 minutes)
#   SOAK_MINUTES=3 SOAK_KILL_EVERY=60 bench/soak.sh   a short one, to
#                                          build/benchmarks-soak-short.md
#
# Other knobs: SOAK_LOAD=N (askers, answerers, notifiers and streams are N
# times the first soak's 20, 4, 4 and 4; default 5), BENCH_BUILD (build
# directory, default build), BENCH_OUT.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
minutes=${SOAK_MINUTES:-30}
kill_every=${SOAK_KILL_EVERY:-300}
if [ "$minutes" = 30 ]; then out=${BENCH_OUT:-docs/benchmarks-soak.md}; else out=${BENCH_OUT:-$build/benchmarks-soak-short.md}; fi
if [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then scripts/install-deps.sh; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillpost-server
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 bench/soak.py --build "$build" --out "$out" --minutes "$minutes" --kill-every "$kill_every" --load "${SOAK_LOAD:-5}"
