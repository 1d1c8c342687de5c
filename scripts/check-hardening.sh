#!/usr/bin/env bash
# Checks that each given binary is linked hardened (cmake/hardening.cmake):
#
#   bash scripts/check-hardening.sh BINARY...
#
# Debian's hardening-check (devscripts) must find PIE, the stack
# protector, fortified functions, RELRO and immediate binding; its
# control-flow check is left out (glibc's start files in Debian 12 carry no
# such marking, so it fails on every binary). Each binary must also carry
# its relative relocations packed (DT_RELR), or a PIE's start-up pays for
# thousands of them. Prints hardening-check's report; fails on anything
# missing. The ctest test `hardening` runs it on the build's binaries,
# scripts/package.sh on the packaged ones.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "check-hardening: no binaries given" >&2
  exit 2
fi
command -v hardening-check >/dev/null || {
  echo "check-hardening: no hardening-check (Debian's devscripts; scripts/install-deps.sh installs it)" >&2
  exit 1
}
status=0
hardening-check --nocfprotection "$@" || status=1
for bin in "$@"; do
  if ! readelf -d "$bin" | grep -q '(RELR)'; then
    echo "$bin: relative relocations not packed (no DT_RELR; link with -Wl,-z,pack-relative-relocs)"
    status=1
  fi
done
exit "$status"
