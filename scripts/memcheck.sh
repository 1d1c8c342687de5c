#!/usr/bin/env bash
# Runs every test binary of a normal (not sanitized) build once under
# Valgrind's memcheck, two at a time, each binary whole (one Valgrind
# start per binary, not per test case).
#
#   scripts/memcheck.sh BUILD_DIR
#
# Fails (non-zero) when a test fails, or memcheck reports a memory error
# or a definite leak in a test process or in a child it forks to run test
# code. The real binary that tests start with exec runs untraced. Each
# binary's report is kept in BUILD_DIR/memcheck/<name>.log; the findings
# of a failing one are printed. Known reports from system libraries are
# suppressed by scripts/valgrind.supp.
set -euo pipefail
if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

tests=()
shopt -s nullglob globstar
for src in base/*_test.cc cli/*_test.cc mcp/*_test.cc hook/*_test.cc server/**/*_test.cc; do
  name=$(basename "$src" .cc)
  if [ ! -x "$build/$name" ]; then
    echo "memcheck: $build/$name is missing; build the tests first" >&2
    exit 1
  fi
  tests+=("$name")
done

# Test cases that cannot pass under Valgrind, by binary. The peak RSS of
# a child started from a traced process includes the Valgrind copy it was
# forked from (Valgrind runs posix_spawn's vfork as a plain fork, and the
# kernel keeps the high-water mark across exec), so a memory bound on the
# real binary cannot hold there.
declare -A skip=(
  [fault_test]="FailsCleanly.OversizedBodyIsCutAndFailsToDecode"
)

# Runs one binary; prints "PASS name" or "FAIL name" and its findings.
run_one() {
  local name=$1 log="$logs/$1.log" out="$logs/$1.out" status=0 filter=()
  local skipped=${skip[$name]:-}
  [ -z "$skipped" ] || filter=("--gtest_filter=-$skipped")
  valgrind --quiet --error-exitcode=101 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --num-callers=30 --suppressions=scripts/valgrind.supp \
    --log-file="$log" "$build/$name" --gtest_brief=1 "${filter[@]}" >"$out" 2>&1 || status=$?
  # Quiet mode writes only findings (and Valgrind's own warnings) to the
  # log, forked children's included, and a finding in a child counts too.
  if [ "$status" -ne 0 ] || grep -vqE '^==[0-9]+== *(Warning: .*)?$' "$log"; then
    echo "FAIL $name (exit status $status)"
    tail -n 40 "$out"
    cat "$log"
    return 1
  fi
  echo "PASS $name"
}
skip_list=$(declare -p skip)
export -f run_one
export build logs skip_list

start=$SECONDS
if printf '%s\n' "${tests[@]}" | xargs -P 2 -I{} bash -c 'eval "$skip_list"; run_one "$@"' _ {}; then
  echo "memcheck: ${#tests[@]} test binaries clean in $((SECONDS - start))s"
else
  echo "memcheck: failures above (reports in $logs/)" >&2
  exit 1
fi
