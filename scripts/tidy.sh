#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy on quillpost's own code:
# every source in base/, cli/, tools/, mcp/, hook/ and server/ (all its folders) except the tests, and the headers
# beside them. The compile commands come from a Clang configuration in
# build-clang-tidy/ (configured only, nothing is built).
#
#   scripts/tidy.sh [FILE...]     (default: all of the code)
#
# Fails (non-zero) on any finding or on a file that does not compile,
# after printing the findings.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
build=build-clang-tidy
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=()
  shopt -s nullglob globstar
  for f in base/*.cc cli/*.cc tools/*.cc mcp/*.cc hook/*.cc server/**/*.cc; do
    case "$f" in *_test.cc) ;; *) files+=("$f") ;; esac
  done
fi

start=$SECONDS
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\n' "${files[@]}" |
  xargs -P 2 -n 1 "$tidy" -p "$build" --quiet --warnings-as-errors='*' >"$out" 2>/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  cat "$out"
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean in $((SECONDS - start))s"
