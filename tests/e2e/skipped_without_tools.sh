#!/usr/bin/env bash
# A check that cannot run here is skipped, never passed, and says why: each
# check that drives a tmux pane run with tmux gone from PATH, each that
# reads screens with pyte run where python3 cannot import it, the telnet
# check without telnet, the rlogin check without rlogin or its privileged
# port, the install check without man, the package check without lintian,
# and the sshfs check where /proc cannot be mounted for the second machine,
# ends with exit code 77 and names what is missing or what failed.  And CTest takes 77 as "skipped" from every end-to-end check:
# each script here is a test of its own with SKIP_RETURN_CODE 77.
set -euo pipefail
source "$(dirname "$0")/check.bash"
[ -x /usr/bin/python3 ] || skip "python3 is not installed (/usr/bin/python3)"
need ctest
here="$(cd "$(dirname "$0")" && pwd)"
trovdm="$(realpath "$1")"
trovhost="$(realpath "$2")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# without TOOL...: a PATH of links to every program of this PATH but those.
without() {
  local bin dir tool
  bin="$work/without-$(tr ' ' - <<<"$*")"
  mkdir -p "$bin"
  local IFS=:
  for dir in $PATH; do
    [ -d "$dir" ] || continue
    # The first of a name on PATH wins, as for the shell.
    ln -s "$dir"/* "$bin"/ 2>/dev/null || true
  done
  unset IFS
  for tool in "$@"; do rm -f "$bin/$tool"; done
  echo "$bin"
}

# A pyte that cannot be imported, first on python3's path.
mkdir -p "$work/no-pyte/pyte"
echo 'raise ImportError("hidden by the check")' >"$work/no-pyte/pyte/__init__.py"

# expect_skip CHECK REASON ENV...: the check, run with the environment,
# ends with 77 and its SKIP line says REASON.
expect_skip() {
  local check="$1" reason="$2" rc=0 out
  shift 2
  out="$(env "$@" "$BASH" "$here/$check.sh" "$trovdm" "$trovhost" 2>&1)" || rc=$?
  [ "$rc" = 77 ] || fail "$check ended with $rc, not 77 (skipped), with ${*}: $out"
  grep -F "SKIP:" <<<"$out" | grep -qF -- "$reason" || fail "$check did not say why it was skipped ($reason): $out"
  echo "$check: $(grep -F "SKIP:" <<<"$out")"
}

no_tmux="$(without tmux)"
[ ! -e "$no_tmux/tmux" ] && ! PATH="$no_tmux" command -v tmux >/dev/null || fail "tmux is still on the stripped PATH"
for check in ssh_door stalled_caller_in_terminal telnet_front visit_in_terminal watch_in_terminal tmux_server_of_its_own; do
  expect_skip "$check" "tmux is not installed" PATH="$no_tmux"
done
if command -v tmux >/dev/null; then
  expect_skip telnet_front "telnet is not installed" PATH="$(without telnet)"
fi
for check in door_front paste remote_visit rlogin_client serve_front serve_load; do
  expect_skip "$check" "python3-pyte is not installed" PYTHONPATH="$work/no-pyte"
done
expect_skip rlogin_client "rlogin is not installed" PATH="$(without rlogin)"
expect_skip install_prefix "man is not installed" PATH="$(without man)"
expect_skip debian_package "lintian is not installed" PATH="$(without lintian)"
# An rlogin that cannot take its privileged source port (run as nobody,
# its setuid bit of no effect) is a reason to skip, said as such.
if [ "$(id -u)" = 0 ] && type -P rlogin >/dev/null && type -P setpriv >/dev/null; then
  fake="$(without rlogin)"
  cat >"$fake/rlogin" <<FAKE
#!$BASH
exec $(type -P setpriv) --reuid=65534 --regid=65534 --clear-groups --no-new-privs $(type -P rlogin) "\$@"
FAKE
  chmod +x "$fake/rlogin"
  expect_skip rlogin_client "rlogin cannot bind a privileged source port here" PATH="$fake"
fi
# The two-machine checks first need sshfs, FUSE, the namespaces and sshd:
# where one is missing that is the reason given; else it is pyte.
for check in netfs_kills netfs_load netfs_machine_lost; do
  expect_skip "$check" "" PYTHONPATH="$work/no-pyte"
done

# Where the namespaces can be made but not their /proc, that is what is
# said (an unshare that refuses --mount-proc, as one in a container that
# does not let /proc be mounted): checked where sshfs and FUSE, which are
# looked for first, are there.
if type -P sshfs >/dev/null && [ -c /dev/fuse ] && type -P unshare >/dev/null; then
  fake="$(without unshare)"
  cat >"$fake/unshare" <<FAKE
#!$BASH
for a in "\$@"; do
  if [ "\$a" = --mount-proc ]; then echo "unshare: mount /proc failed: Permission denied" >&2; exit 1; fi
done
exec $(type -P unshare) "\$@"
FAKE
  chmod +x "$fake/unshare"
  expect_skip netfs_options "a /proc of the second machine's own cannot be mounted here" PATH="$fake"
  expect_skip netfs_options "mount /proc failed: Permission denied" PATH="$fake"
fi

# Every script is a CTest test that takes 77 as skipped.
build="$(dirname "$trovdm")"
ctest --test-dir "$build" --show-only=json-v1 >"$work/tests.json" 2>"$work/ctest.err" ||
  fail "ctest cannot list the tests of $build: $(cat "$work/ctest.err")"
/usr/bin/python3 - "$work/tests.json" "$here" <<'PY' || fail "CTest does not take 77 as skipped from every check"
import glob, json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
scripts = {"e2e_" + os.path.basename(p)[:-3] for p in glob.glob(os.path.join(sys.argv[2], "*.sh"))}
skip_codes = {}
for test in tests:
    if test["name"].startswith("e2e_"):
        codes = [p["value"] for p in test.get("properties", []) if p["name"] == "SKIP_RETURN_CODE"]
        skip_codes[test["name"]] = codes
bad = sorted(name for name in scripts if skip_codes.get(name) != [77])
if bad:
    print("without SKIP_RETURN_CODE 77 (or not a test):", ", ".join(bad))
    sys.exit(1)
print("%d checks, each skipped on 77" % len(scripts))
PY
echo "ok"
