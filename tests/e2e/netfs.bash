# Shared by the checks that run a game directory from two machines over
# sshfs (sourced after sshd.bash; not a check of its own).  The script sets
# $work and defines fail.
#
# netfs_missing says why the set-up cannot run here (nothing when it can):
# sshfs (FUSE over OpenSSH's SFTP), /dev/fuse and the kernel's FUSE, the
# namespaces that stand in for the second machine (a UTS and a pid
# namespace of its own: another host name, other process ids), sshd.
#
# start_sftp runs Debian's sshd (sshd.bash) for SFTP only (a forced
# internal-sftp), mount_game DIR MOUNT [OPTIONS] mounts DIR through it at
# MOUNT with the options the README gives the sysop (kNetfsSafe below) or
# OPTIONS, and unmount_game MOUNT takes it down again.  The mount's sshfs
# runs in the background; its process id is in $sshfs_pid (the last mount).
#
# as_machine NAME COMMAND... runs COMMAND as the second machine would: in
# namespaces of its own (host name NAME, its own process ids and /proc),
# with the mount seen there as here.

# The options that make sshfs safe for the lock protocol (see the README's
# "A board on several machines" and tests/e2e/netfs_measure.py): no cache
# of sshfs's own (names, attributes, listings), no kernel cache of names
# and attributes, every read from the server.
netfs_safe_options="dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0,direct_io,sshfs_sync"

sshfs_pid=""

netfs_missing() {
  if ! command -v sshfs >/dev/null; then
    echo "sshfs is not installed"
    return
  fi
  if [ ! -c /dev/fuse ]; then
    echo "/dev/fuse is missing (no FUSE in this kernel or container)"
    return
  fi
  if ! command -v fusermount3 >/dev/null && ! command -v fusermount >/dev/null && [ "$(id -u)" -ne 0 ]; then
    echo "fusermount (fuse3) is not installed"
    return
  fi
  if ! unshare --uts --pid --fork --mount-proc true 2>/dev/null; then
    echo "new UTS and pid namespaces cannot be made here (unshare --uts --pid)"
    return
  fi
  local missing
  missing="$(sshd_missing)"
  if [ -n "$missing" ]; then
    echo "$missing"
    return
  fi
}

start_sftp() {
  start_sshd internal-sftp
}

mount_game() {
  local dir="$1" mount="$2" options="${3:-$netfs_safe_options}"
  mkdir -p "$mount"
  sshfs -f "$ssh_user@127.0.0.1:$dir" "$mount" -p "$ssh_port" \
    -o "IdentityFile=$work/caller_key,IdentitiesOnly=yes,UserKnownHostsFile=$work/known_hosts" \
    -o "GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,ServerAliveInterval=5" \
    -o "$options" >"$work/sshfs.$(basename "$mount").log" 2>&1 &
  sshfs_pid=$!
  for _ in $(seq 1 200); do
    if mountpoint -q "$mount"; then return 0; fi
    if ! kill -0 "$sshfs_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  cat "$work/sshfs.$(basename "$mount").log"
  fail "sshfs did not mount $dir at $mount"
}

unmount_game() {
  local mount="$1"
  mountpoint -q "$mount" || return 0
  fusermount3 -u "$mount" 2>/dev/null || fusermount -u "$mount" 2>/dev/null || umount "$mount" 2>/dev/null ||
    umount -l "$mount" 2>/dev/null || true
}

as_machine() {
  local name="$1"
  shift
  unshare --uts --pid --fork --mount-proc --kill-child sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
}
