#!/usr/bin/env bash
# Runs the attack set (bench/attack.py) against a real quillpost-server on
# 127.0.0.1 and prints the table for docs/security.md (attack, tries,
# result, whether the service held). Not a timed test.
#
#   bench/attack.sh                       the whole set, server from build/
#   bench/attack.sh --only Push           the attacks whose name has "Push"
#   bench/attack.sh --out build/attack.md also writes the table to a file
#
# Needs python3, openssl and util-linux's prlimit (scripts/install-deps.sh); iproute2's
# ip, where present, finds an address of this machine that is not loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/attack.py --server "${BENCH_BUILD:-build}/quillpost-server" "$@"
