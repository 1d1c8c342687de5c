#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (ASan + UBSan) and runs each for
# the given number of seconds (default 20) on its seed corpus. A crash
# fails the script and leaves its input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLPOST_FUZZ=ON -DQUILLPOST_TESTS=OFF >/dev/null
# Only the fuzz targets: Clang 14 cannot build the service's coroutines
# under the sanitizers ("Cannot represent a difference across sections"),
# so fuzz_http_request links a build of the service without its listener
# in which only the parser, router and validators are instrumented.
targets=(fuzz_args fuzz_config fuzz_json_decode fuzz_json_encode fuzz_escape fuzz_json_value fuzz_http_request)
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
mkdir -p build-fuzz/artifacts
for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  echo "fuzzing $target for ${seconds}s"
  log="build-fuzz/$target.log"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzing $target found a failure; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units" "$log" || true
done
