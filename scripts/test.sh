#!/usr/bin/env bash
# The whole test run: installs what is needed, builds, runs every test,
# runs them again under Valgrind, runs the fuzz targets briefly and
# clang-tidy, then builds again with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs every test once more.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The same tests once more under Valgrind's memcheck; errors fail.
scripts/memcheck.sh build

# Each libFuzzer target for 20 seconds on its seed corpus; a crash fails.
scripts/fuzz.sh 20

# clang-tidy's checks (.clang-tidy) on the program's own code; a finding fails.
scripts/tidy.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
