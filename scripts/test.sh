#!/usr/bin/env bash
# The whole test run: installs what is needed, builds, runs every test,
# runs them again under Valgrind, runs the fuzz targets briefly and
# clang-tidy, then builds again with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs every test once more.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says when it starts, counted from the start of the run.
stage() { echo "== test.sh: $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }
stage "install"
scripts/install-deps.sh
jobs=$(nproc)
stage "build"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

# The same tests once more under Valgrind's memcheck; errors fail.
stage "memcheck"
scripts/memcheck.sh build

# Each libFuzzer target for 20 seconds on its seed corpus; a crash fails.
stage "fuzz"
scripts/fuzz.sh 20

# clang-tidy's checks (.clang-tidy) on the program's own code; a finding fails.
stage "tidy"
scripts/tidy.sh

stage "sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
stage "done"
