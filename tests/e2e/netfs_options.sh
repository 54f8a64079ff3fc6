#!/usr/bin/env bash
# What the lock protocol needs of sshfs, measured: the game directory is
# mounted through Debian's OpenSSH server on a loopback port, once with
# each set of options below, and tests/e2e/netfs_measure.py times each step
# and checks what the mount sees of the other side's locks, rewrites and
# listings.  The figures are printed for every set; the check fails when
# the options the README gives (and the two-machine checks use) show a
# step that lets two nodes hold one lock or lose a write.
#
# Exit code 77 (skipped) where sshfs, FUSE, the namespaces or sshd are not
# to be had.  bash tests/e2e/netfs_options.sh prints the figures by hand;
# TROV_NETFS_ROUNDS sets the tries per step (20).
set -euo pipefail
work="$(mktemp -d)"
chmod 700 "$work"
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do unmount_game "$m"; done
  stop_sshd
  rm -rf "$work"
}
source "$(dirname "$0")/sshd.bash"
source "$(dirname "$0")/netfs.bash"
trap cleanup EXIT
missing="$(netfs_missing)"
if [ -n "$missing" ]; then skip "$missing"; fi
start_sftp

trovhost="$2"

# Each set adds to the one before, so each line shows what one more option
# buys; the last is the README's.  `trovhost check` on each mount names the
# options of the README's set it lacks (the number after the label).
sets=(
  "default:6:"
  "dir_cache=no:5:dir_cache=no"
  "kernel timeouts 0:2:dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0"
  "direct_io:1:dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0,direct_io"
  "safe:0:$netfs_safe_options"
)
unsafe_safe=""
i=0
for set in "${sets[@]}"; do
  label="${set%%:*}"
  options="${set#*:}"
  lacking="${options%%:*}"
  options="${options#*:}"
  i=$((i + 1))
  dir="$work/game$i"
  mount="$work/mount$i"
  mkdir -p "$dir"
  mounts+=("$mount")
  mount_game "$dir" "$mount" "$options"
  echo "--- sshfs -o ${options:-(defaults)}"
  said="$("$trovhost" check "$mount" || true)"
  named="$(grep -c "is a fuse.sshfs mount without" <<<"$said" || true)"
  if [ "$named" != "$lacking" ]; then
    fail "trovhost check named $named missing options of the mount ($label), not $lacking: $said"
  fi
  out="$(/usr/bin/python3 "$(dirname "$0")/netfs_measure.py" "$dir" "$mount" "$label")"
  echo "$out"
  if [ "$label" = safe ] && ! grep -q "nothing unsafe" <<<"$out"; then
    unsafe_safe="$(grep "unsafe:" <<<"$out")"
  fi
  unmount_game "$mount"
done
if [ -n "$unsafe_safe" ]; then fail "the README's options are not safe: $unsafe_safe"; fi
echo "ok"
