# Shared by the end-to-end checks that call in through Debian's OpenSSH
# server (sourced; not a check of its own).  The script sets $work (a
# private temporary directory) and defines fail, which reports and exits.
#
# start_sshd COMMAND runs sshd in the foreground (-D -e) as the user who
# runs the check, on a free loopback port, with a host key and a user key
# made for the check, and COMMAND as the forced command of that user (a
# Match User block with ForceCommand, as a sysop writes it).  It sets
# $sshd_pid, $ssh_port and $ssh_user; ssh_login prints the client's command
# line that logs in with the check's key and knows the host key;
# sshd_gives_pty says whether the caller can have a pseudo-terminal.
#
# sshd needs, as root: its privilege separation directory (/run/sshd, made
# when missing, as the system's own start does) and the user sshd (which
# tools/install-deps.sh adds); as any other user: nothing beyond the files
# here (it can only log in the user it runs as, which is the one the check
# uses).  Either way UsePAM no,
# StrictModes no (the files live in a temporary directory), and a login
# shell that runs `-c COMMAND`.

sshd_pid=""
ssh_port=""
ssh_user="$(id -un 2>/dev/null || true)"
# The sshd: $TROV_SSHD when set; else Debian's, unpacked for the checks by
# tools/install-deps.sh (not installed, as that would start the machine's
# SSH server too); else the system's own, where there is one.
sshd_unpacked="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/.deps/openssh-server/usr/sbin/sshd"
if [ -n "${TROV_SSHD:-}" ]; then
  sshd_program="$TROV_SSHD"
elif [ -x "$sshd_unpacked" ]; then
  sshd_program="$sshd_unpacked"
else
  sshd_program="$(type -P sshd || echo /usr/sbin/sshd)"
fi

# Why sshd cannot run here, or nothing when it can.
sshd_missing() {
  if [ -z "$ssh_user" ]; then
    echo "uid $(id -u) has no name in the user database for sshd to log in"
    return
  fi
  if [ ! -x "$sshd_program" ]; then
    echo "sshd is not there ($sshd_program; bash tools/install-deps.sh test unpacks Debian's into .deps/)"
    return
  fi
  # As root, sshd runs its pre-authentication child as this user.
  if [ "$(id -u)" -eq 0 ] && ! getent passwd sshd >/dev/null; then
    echo "there is no user sshd for sshd's privilege separation (bash tools/install-deps.sh test adds it)"
    return
  fi
  for tool in ssh ssh-keygen; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool (openssh-client) is not installed"
      return
    fi
  done
  local shell
  shell="$(getent passwd "$ssh_user" | cut -d: -f7)"
  case "$shell" in
  */nologin | */false | "") echo "$ssh_user has no login shell (${shell:-none}) to run a forced command" ;;
  esac
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_sshd() {
  local forced="$1"
  if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p -m 0755 /run/sshd
  fi
  ssh-keygen -q -t ed25519 -N '' -C "trov check host" -f "$work/ssh_host_key"
  ssh-keygen -q -t ed25519 -N '' -C "trov check caller" -f "$work/caller_key"
  cp "$work/caller_key.pub" "$work/authorized_keys"
  # A port picked free can be taken before sshd binds it: a few tries.
  for _ in 1 2 3 4 5; do
    ssh_port="$(free_port)"
    cat >"$work/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh_host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
Subsystem sftp internal-sftp

# The block the README shows the sysop.
Match User $ssh_user
    ForceCommand $forced
    PermitTTY yes
    DisableForwarding yes
    PermitTunnel no
EOF
    "$sshd_program" -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
    sshd_pid=$!
    for _ in $(seq 1 100); do
      if grep -q "Server listening on" "$work/sshd.log"; then break; fi
      if ! kill -0 "$sshd_pid" 2>/dev/null; then break; fi
      sleep 0.05
    done
    if grep -q "Server listening on" "$work/sshd.log"; then
      echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1-2 "$work/ssh_host_key.pub")" >"$work/known_hosts"
      return 0
    fi
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
    grep -q "Address already in use" "$work/sshd.log" || break
  done
  echo "--- sshd's log:"
  cat "$work/sshd.log"
  fail "sshd did not start"
}

stop_sshd() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
  fi
}

# ssh_login -t (a pseudo-terminal at the server) or -T (none).
ssh_login() {
  echo "ssh -F /dev/null $1 -p $ssh_port -i $work/caller_key -o IdentitiesOnly=yes" \
    "-o UserKnownHostsFile=$work/known_hosts -o GlobalKnownHostsFile=/dev/null" \
    "-o StrictHostKeyChecking=yes -o BatchMode=yes $ssh_user@127.0.0.1"
}

# Whether sshd running as this user can give a caller a pseudo-terminal:
# it makes the terminal the user's and of the group tty, which a user who
# is not root can do only where the system's pseudo-terminals are of that
# group already (devpts mounted gid=5, as on an ordinary system; many
# containers mount it without) or the user is in the group.
sshd_gives_pty() {
  [ "$(id -u)" -eq 0 ] && return 0
  python3 - <<'PY'
import grp, os, sys
master, slave = os.openpty()
st = os.fstat(slave)
try:
    tty = grp.getgrnam("tty").gr_gid
except KeyError:
    tty = os.getgid()
sys.exit(0 if st.st_gid == tty or tty in os.getgroups() or tty == os.getgid() else 1)
PY
}
