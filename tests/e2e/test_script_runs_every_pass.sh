#!/usr/bin/env bash
# tools/test.sh runs all its passes whatever fails: it runs here on a copy
# of the tools with programs that stand in for cmake, ctest, the package
# installer and the fuzz run (each writes what it was asked to a log, and
# the one a case names fails).  Whichever step fails, the later passes
# still run (a failed build skips only its own tests), the failed step is
# named, and the exit code is 1; with none failing, 0.  TROV_JOBS sets the
# builds' and the tests' parallelism.
set -euo pipefail
source "$(dirname "$0")/work_dir.bash"

tree="$work/tree"
mkdir -p "$tree/tools" "$work/bin"
cp "$here/../../tools/test.sh" "$tree/tools/"
# Each stand-in logs its words and fails when they hold $failing.
stand_in() {
  cat >"$1" <<STAND
#!/usr/bin/env bash
echo "$2 \$*" >>"$work/log"
if [ -n "\${failing:-}" ] && [[ "$2 \$*" == *"\$failing"* ]]; then exit 3; fi
STAND
  chmod +x "$1"
}
stand_in "$work/bin/cmake" cmake
stand_in "$work/bin/ctest" ctest
stand_in "$tree/tools/install-deps.sh" install-deps
stand_in "$tree/tools/fuzz.sh" fuzz

# The log as steps: install, configure DIR, build DIR, test DIR, fuzz.
steps_run() {
  awk '$1 == "install-deps" { print "install" }
       $1 == "fuzz" { print "fuzz" }
       $1 == "cmake" { for (i = 2; i < NF; i++) { if ($i == "-B") print "configure " $(i + 1); if ($i == "--build") print "build " $(i + 1) } }
       $1 == "ctest" { for (i = 2; i < NF; i++) if ($i == "--test-dir") print "test " $(i + 1) }' "$work/log" | paste -sd';'
}

all="install;configure build;build build;test build;configure build-sanitize;build build-sanitize;test build-sanitize;fuzz"
# The words of the step that fails ("" none) | the steps that run | how
# the failed step is named.
cases=(
  "|$all|"
  "install-deps|$all|installing the packages the checks need"
  "ctest --test-dir build |$all|normal build: tests"
  "cmake --build build |${all/;test build;/;}|normal build"
  "cmake -S . -B build |${all/;build build;test build;/;}|normal build: configure"
  "cmake -S . -B build-sanitize|${all/;build build-sanitize;test build-sanitize;/;}|sanitizer build: configure"
  "ctest --test-dir build-sanitize|$all|sanitizer build: tests"
  "fuzz|$all|fuzz run"
)
for c in "${cases[@]}"; do
  IFS='|' read -r failing want named <<<"$c"
  rm -f "$work/log"
  rc=0
  out="$(failing="$failing" PATH="$work/bin:$PATH" bash "$tree/tools/test.sh" 2>&1)" || rc=$?
  ran="$(steps_run)"
  [ "$ran" = "$want" ] || fail "with '${failing:-nothing}' failing, the steps run were
  $ran, not
  $want"
  if [ -z "$failing" ]; then
    [ "$rc" = 0 ] || fail "nothing failed, yet the exit code is $rc: $out"
  else
    [ "$rc" = 1 ] || fail "with '$failing' failing the exit code is $rc, not 1: $out"
    grep -qxF -- "  $named" <<<"$out" || fail "with '$failing' failing, '$named' is not named: $out"
  fi
  echo "${failing:-nothing} failing: $ran; exit code $rc"
done

# TROV_JOBS sets how many jobs each build and each test run has at once.
rm -f "$work/log"
TROV_JOBS=3 PATH="$work/bin:$PATH" bash "$tree/tools/test.sh" >/dev/null 2>&1 || fail "the run with TROV_JOBS=3 failed"
jobs="$(awk '$1 == "ctest" || ($1 == "cmake" && $2 == "--build") { for (i = 2; i <= NF; i++) if ($i ~ /^-j/) print $1 " " $i }' "$work/log" | paste -sd';')"
[ "$jobs" = "cmake -j3;ctest -j3;cmake -j3;ctest -j3" ] || fail "with TROV_JOBS=3 the builds and tests ran with $jobs"
echo "TROV_JOBS=3: $jobs"
echo "ok"
