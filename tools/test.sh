#!/usr/bin/env bash
# Builds and runs every test, in three passes: the normal build, the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# fuzz run.  Every pass runs whatever the one before found (a failed build
# skips only its own tests); the failed steps are named at the end, and the
# exit code is 1 when there was any.  A check that cannot run here (a tool
# missing) shows as skipped, not as a failure.  The builds and the tests
# run as many jobs at once as there are cores, or TROV_JOBS.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
jobs="${TROV_JOBS:-$(nproc)}"
failed=()

# step NAME COMMAND...: runs one step; one that fails is remembered.
step() {
  local name="$1" rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then return 0; fi
  echo "*** $name failed (exit code $rc)"
  failed+=("$name")
  return 1
}

# tests DIR TIMEOUT: runs a build's tests; the names of those that failed are
# kept for the summary, which is all that may be seen of a long run's log.
tests() {
  local rc=0
  ctest --test-dir "$1" --output-on-failure -j"$jobs" --timeout "$2" || rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$1/Testing/Temporary/LastTestsFailed.log" ]; then
    while IFS= read -r line; do
      failed_tests+=("$1: ${line#*:}")
    done <"$1/Testing/Temporary/LastTestsFailed.log"
  fi
  return "$rc"
}
failed_tests=()

step "installing the packages the checks need" bash tools/install-deps.sh test

step "normal build: configure" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_TESTS=ON -DTROV_WERROR=ON &&
  step "normal build" cmake --build build -j"$jobs" &&
  step "normal build: tests" tests build 600

step "sanitizer build: configure" cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTROV_SANITIZE=ON \
  -DTROV_TESTS=ON -DTROV_BENCH=OFF -DTROV_WERROR=ON &&
  step "sanitizer build" cmake --build build-sanitize -j"$jobs" &&
  step "sanitizer build: tests" tests build-sanitize 900

step "fuzz run" bash tools/fuzz.sh 20

if [ ${#failed[@]} -ne 0 ]; then
  echo "*** failed:"
  printf '  %s\n' "${failed[@]}"
  if [ ${#failed_tests[@]} -ne 0 ]; then
    echo "*** tests that failed:"
    printf '  %s\n' "${failed_tests[@]}"
  fi
  exit 1
fi
echo "every pass passed"
