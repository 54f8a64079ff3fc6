#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/), runs each over its
# regression inputs in fuzz/corpus/<target>/, then fuzzes each for SECONDS
# (default 20) from a fresh copy of those inputs.  Fails on any crash, leak
# or time-out and names the input that caused it.  Everything a run makes
# (corpora, crash inputs, logs) stays in a temporary directory that is
# removed afterwards unless a target failed.
#
#   bash tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
jobs="${TROV_JOBS:-$(nproc)}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTROV_FUZZ=ON -DTROV_WERROR=ON -DTROV_TESTS=OFF -DTROV_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"

work="$(mktemp -d "${TMPDIR:-/tmp}/trov-fuzz.XXXXXX")"
export TMPDIR="$work"  # the targets' own scratch files go here too
failed=0
# An input that takes longer than this is a hang.
per_input_timeout=10

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

report() {
  local target="$1" log="$2"
  failed=1
  echo "FAIL: $target (log: $log)"
  grep -E "^(==[0-9]+==ERROR|SUMMARY|[a-z]+_fuzz: )" "$log" | head -5 || true
  grep -E "Test unit written to|Running: " "$log" | tail -1 || true
}

for target in "${targets[@]}"; do
  binary="build-fuzz/$target"
  corpus="fuzz/corpus/$target"
  log="$work/$target-regression.log"
  inputs=()
  if [ -d "$corpus" ]; then
    mapfile -t inputs < <(find "$corpus" -type f | sort)
  fi
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "FAIL: $target has no regression inputs in $corpus"
    failed=1
    continue
  fi
  if "$binary" -timeout="$per_input_timeout" -artifact_prefix="$work/$target-" "${inputs[@]}" >"$log" 2>&1; then
    echo "ok: $target regression inputs (${#inputs[@]})"
  else
    report "$target" "$log"
  fi
done

for target in "${targets[@]}"; do
  binary="build-fuzz/$target"
  fresh="$work/$target-corpus"
  log="$work/$target-fuzz.log"
  mkdir -p "$fresh"
  cp fuzz/corpus/"$target"/* "$fresh"/ 2>/dev/null || true
  if "$binary" -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/$target-" "$fresh" >"$log" 2>&1; then
    runs="$(grep -E "^stat::number_of_executed_units" "$log" | awk '{print $2}')"
    echo "ok: $target fuzzed ${seconds}s, ${runs:-?} inputs"
  else
    report "$target" "$log"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing failed; inputs and logs kept in $work"
  exit 1
fi
rm -rf "$work"
echo "fuzzing passed: ${#targets[@]} targets"
