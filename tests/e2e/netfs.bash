# Shared by the checks that run a game directory from two machines over
# sshfs (sourced after sshd.bash; not a check of its own).  The script sets
# $work (netfs_check_start below does for the two-machine checks); fail,
# defined here, reports with sshd's log and exits.
#
# netfs_missing says why the set-up cannot run here (nothing when it can):
# sshfs (FUSE over OpenSSH's SFTP), /dev/fuse and the kernel's FUSE, the
# namespaces that stand in for the second machine (a UTS and a pid
# namespace of its own, with its /proc: another host name, other process
# ids), sshd.
#
# start_sftp runs Debian's sshd (sshd.bash) for SFTP only (a forced
# internal-sftp), mount_game DIR MOUNT [OPTIONS] mounts DIR through it at
# MOUNT with the options the README gives the sysop (netfs_safe_options
# below) or OPTIONS ("" for sshfs's defaults), and unmount_game MOUNT takes
# it down again.  The mount's sshfs runs in the background; its process id
# is in $sshfs_pid (the last mount).  The second machine itself is made by
# two_machines.py (unshare).

# The options that make sshfs safe for the lock protocol (see the README's
# "A board on several machines" and tests/e2e/netfs_measure.py): no cache
# of sshfs's own (names, attributes, listings), no kernel cache of names
# and attributes, every read from the server.
netfs_safe_options="dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0,direct_io,sshfs_sync,idmap=user"

sshfs_pid=""

source "$(dirname "${BASH_SOURCE[0]}")/check.bash"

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
  # As two_machines.py makes the second machine: a user namespace too for
  # a user who is not root.  Each step on its own, to name the one that
  # fails.
  local unshare=(unshare --uts --pid --fork --kill-child) why
  if [ "$(id -u)" -ne 0 ]; then unshare+=(--map-root-user); fi
  if ! why="$("${unshare[@]}" true 2>&1)"; then
    echo "new UTS and pid namespaces cannot be made here (${unshare[*]}: ${why:-failed})"
    return
  fi
  if ! why="$("${unshare[@]}" --mount-proc true 2>&1)"; then
    echo "a /proc of the second machine's own cannot be mounted here (${unshare[*]} --mount-proc: ${why:-failed})"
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
  local dir="$1" mount="$2" options=()
  if [ $# -lt 3 ]; then
    options=(-o "$netfs_safe_options")
  elif [ -n "$3" ]; then
    options=(-o "$3")
  fi
  mkdir -p "$mount"
  sshfs -f "$ssh_user@127.0.0.1:$dir" "$mount" -p "$ssh_port" \
    -o "IdentityFile=$work/caller_key,IdentitiesOnly=yes,UserKnownHostsFile=$work/known_hosts" \
    -o "GlobalKnownHostsFile=/dev/null,StrictHostKeyChecking=yes,BatchMode=yes,ServerAliveInterval=5" \
    "${options[@]}" >"$work/sshfs.$(basename "$mount").log" 2>&1 &
  sshfs_pid=$!
  disown "$sshfs_pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    if mountpoint -q "$mount"; then return 0; fi
    if ! kill -0 "$sshfs_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  cat "$work/sshfs.$(basename "$mount").log"
  fail "sshfs did not mount $dir at $mount"
}

# Also a mount whose sshfs is gone (its mount point then answers every
# call with "not connected"): it is detached lazily.
unmount_game() {
  local mount="$1"
  grep -qF " $mount fuse" /proc/mounts 2>/dev/null || return 0
  fusermount3 -u "$mount" 2>/dev/null || fusermount3 -uz "$mount" 2>/dev/null || fusermount -uz "$mount" 2>/dev/null ||
    umount -l "$mount" 2>/dev/null || true
}


# two_machines SECTION...: the whole set-up for tests/e2e/two_machines.py
# (the arguments of the check are the programs, as for every e2e check):
# a shared directory here, its mount for the second machine, and the
# sections run on them.  Ends the script: 77 where the set-up cannot run.
two_machines() {
  local missing
  missing="$(netfs_missing)"
  if [ -n "$missing" ]; then skip "$missing"; fi
  need_pyte
  start_sftp
  mkdir -p "$work/shared" "$work/run"
  chmod 700 "$work/run"
  mount_game "$work/shared" "$work/mount"
  # One minute of play, half of it in CI and a fifth under the sanitizers
  # (several times slower); TROV_NETFS_SECONDS=60 gives the full minute.
  if [ -z "${TROV_NETFS_SECONDS:-}" ]; then
    if ldd "$trovdm" 2>/dev/null | grep -q libasan; then
      export TROV_NETFS_SECONDS=20
    elif [ -n "${CI:-}" ]; then
      export TROV_NETFS_SECONDS=30
    fi
  fi
  XDG_RUNTIME_DIR="$work/run" TROV_SSHFS_PID="$sshfs_pid" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/two_machines.py" \
    "$trovdm" "$trovhost" "$work/shared" "$work/mount" "$@"
}

# What every script of the two-machine checks starts with: the programs,
# a private work directory, and a cleanup that takes the mount and sshd
# down again whatever happens.
netfs_check_start() {
  trovdm="$(realpath "$1")"
  trovhost="$(realpath "$2")"
  work="$(mktemp -d)"
  chmod 700 "$work"
  trap netfs_check_cleanup EXIT
}

netfs_check_cleanup() {
  unmount_game "$work/mount"
  if [ -n "$sshfs_pid" ]; then kill "$sshfs_pid" 2>/dev/null || true; fi
  stop_sshd
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  echo "--- sshd's log:"
  cat "$work/sshd.log" 2>/dev/null || true
  exit 1
}
