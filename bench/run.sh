#!/usr/bin/env bash
# Benchmarks quillpost against the real quillpost-server on 127.0.0.1 and
# writes the figures to docs/benchmarks.md: a one-way notification beside
# curl and apprise (wall time, peak memory), the time from SIGINT to exit
# while a poll is held, the CPU used over a long wait, the connections a
# post and ten polls open, and the latency of an answer.
#
#   bench/run.sh                  full run (a few minutes)
#   BENCH_QUICK=1 bench/run.sh    fewer runs, a 10 s wait instead of 60 s;
#                                 writes build/benchmarks-quick.md
#   BENCH_HTTPS_ONLY=1 bench/run.sh   only HTTPS through nginx and start-up
#                                 (with BENCH_BEFORE, to weigh a change of
#                                 the build or link); its table to stdout
#
# Other knobs: BENCH_OUT=file (where the report goes), BENCH_NO_INSTALL=1
# (skip apt-get), BENCH_BUILD and BENCH_BUILD_SYSCURL (build directories,
# default build and build-syscurl), BENCH_BEFORE=binary (an earlier
# quillpost measured beside this one in the HTTPS and start-up case).
#
# Runs as root: the HTTPS case's rows with the system's trust store bind-mount
# a copy of /etc/ssl/certs, with the bench CA added, over the real one in a
# private mount namespace (unshare -m) for the timed commands only.
#
# Installs what it needs with apt-get (root or sudo): the build's packages
# through scripts/install-deps.sh, then hyperfine, GNU time, curl, apprise
# and python3. Builds the default lean build in build/ and one with the
# system's libcurl in build-syscurl/ for the comparison row.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=${BENCH_QUICK:-0}
build=${BENCH_BUILD:-build}
build_sys=${BENCH_BUILD_SYSCURL:-build-syscurl}
if [ "$quick" = 1 ]; then
  out=${BENCH_OUT:-$build/benchmarks-quick.md}
  quick_flag=(--quick)
else
  out=${BENCH_OUT:-docs/benchmarks.md}
  quick_flag=()
fi

if [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then
  scripts/install-deps.sh
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  missing=()
  for p in hyperfine time curl apprise python3 nginx openssl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
for tool in hyperfine /usr/bin/time curl apprise /usr/bin/python3 nginx openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run without BENCH_NO_INSTALL)" >&2; exit 1; }
done

jobs=$(nproc)
# The program and the real service it talks to.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLPOST_SYSTEM_CURL=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quillpost quillpost-server
if [ "${BENCH_HTTPS_ONLY:-0}" = 1 ]; then
  quick_flag+=(--https-only)
else
  cmake -S . -B "$build_sys" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLPOST_SYSTEM_CURL=ON -DQUILLPOST_TESTS=OFF >/dev/null
  cmake --build "$build_sys" -j "$jobs" --target quillpost
fi

# Debian's python3, whatever else is first on PATH.
before=()
[ -z "${BENCH_BEFORE:-}" ] || before=(--before "$BENCH_BEFORE")
exec /usr/bin/python3 bench/bench.py --build "$build" --build-syscurl "$build_sys" --out "$out" "${quick_flag[@]}" "${before[@]}"
