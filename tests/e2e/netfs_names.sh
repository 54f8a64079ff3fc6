#!/usr/bin/env bash
# The case-blind name lookup on a game directory mounted over sshfs, as a
# node of another machine sees it: a directory mounted through Debian's
# OpenSSH server on a loopback port with the options the README gives,
# and name_index_test's TheNetworkRuleOverSshfs run on it (the other
# machine's changes made in the shared directory itself, the lookups
# through the mount, each against a whole reading of the mount).
#
# Exit code 77 (skipped) where sshfs, FUSE, the namespaces or sshd are not
# to be had, or the test program is not built.
set -euo pipefail
source "$(dirname "$0")/sshd.bash"
source "$(dirname "$0")/netfs.bash"
netfs_check_start "$1" "$2"
test_program="$(dirname "$trovdm")/name_index_test"
[ -x "$test_program" ] || skip "name_index_test is not built next to $trovdm"
missing="$(netfs_missing)"
if [ -n "$missing" ]; then skip "$missing"; fi
start_sftp
mkdir -p "$work/shared"
mount_game "$work/shared" "$work/mount"
TROV_NAMES_SHARED="$work/shared" TROV_NAMES_MOUNT="$work/mount" TROV_CONSOLE=none \
  "$test_program" --gtest_filter='NameIndexTest.TheNetworkRuleOverSshfs' --gtest_also_run_disabled_tests >"$work/test.log" 2>&1 || {
  cat "$work/test.log"
  fail "the lookups over sshfs answered wrong"
}
cat "$work/test.log"
grep -q '\[  SKIPPED \]' "$work/test.log" && fail "the test skipped although the mount was given"
grep -q '\[  PASSED  \] 1 test' "$work/test.log" || fail "the test did not run"
echo "OK"
