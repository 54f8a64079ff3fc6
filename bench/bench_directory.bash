#!/usr/bin/env bash
# Runs bench_directory with a directory on a network mount for its network
# part: a directory of its own mounted over sshfs through Debian's OpenSSH
# server on a loopback port, with the options the README gives the sysop
# (the set-up of the two-machine checks, tests/e2e/netfs.bash).  Where sshfs,
# FUSE or sshd are not to be had, it says why and runs the local part only.
#
#   bash bench/bench_directory.bash path/to/bench_directory path/to/trovdm
set -uo pipefail
bench="$1"
trovdm="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
chmod 700 "$work"
cleanup() {
  unmount_game "$work/mount"
  if [ -n "$sshfs_pid" ]; then kill "$sshfs_pid" 2>/dev/null || true; fi
  stop_sshd
  rm -rf "$work"
}
source "$here/tests/e2e/sshd.bash"
source "$here/tests/e2e/netfs.bash"
# The helpers' fail ends the script; here a set-up that fails only leaves
# the network part out.
fail() {
  echo "network: not measured ($*)"
  return 1
}
trap cleanup EXIT

missing="$(netfs_missing)"
if [ -n "$missing" ]; then
  echo "network: not measured ($missing)"
  "$bench" "$trovdm"
  exit $?
fi
if ! start_sftp || ! mkdir -p "$work/shared" || ! mount_game "$work/shared" "$work/mount"; then
  "$bench" "$trovdm"
  exit $?
fi
"$bench" "$trovdm" --network "$work/mount"
