#!/usr/bin/env bash
# An SSH caller through the real daemon: Debian's OpenSSH server on a
# loopback port runs the host stand-in as a door on standard input and
# output (a forced command of `trovhost door DIR --stdio --user NAME`), and
# Debian's ssh client in a real terminal (a tmux pane of 80x25) logs in
# with a key made for the check.  The terminal is detected as UTF-8 without
# the caller choosing anything (the host's frames and the module's notice
# box in box characters), the caller plays a visit (a search, the way back
# to town), quits, and the ssh session ends with the door's exit code 0.
set -euo pipefail
trovdm="$1"
trovhost="$2"
source "$(dirname "$0")/pane.bash"
source "$(dirname "$0")/sshd.bash"
pane_start
pane_cleanup() { stop_sshd; }

pane=caller
key_gap=0.1
fail() {
  echo "FAIL: $*"
  echo "--- screen of the caller:"
  tmux capture-pane -p -t "$pane" 2>/dev/null || true
  echo "--- sshd's log:"
  cat "$work/sshd.log" 2>/dev/null || true
  exit 1
}
missing="$(sshd_missing)"
if [ -n "$missing" ]; then skip "$missing"; fi

game="$work/game"
"$trovhost" init "$game" >/dev/null
(cd "$game" && echo N | TROV_CONSOLE=none "$trovdm" INSTALL >/dev/null)
trovhost="$(realpath "$trovhost")"
# The visit publishes its screen in a runtime directory of the check's own.
mkdir -m 700 "$work/run"
start_sshd "XDG_RUNTIME_DIR=$work/run TROVDM=$(realpath "$trovdm") $trovhost door $game --stdio --user Moth"

# An ordinary login gets a pseudo-terminal at the server.  Where sshd cannot
# make one (not root, and the system's terminals not of the group tty), the
# caller logs in without (ssh -T) from a raw terminal: the door then has
# pipes for its standard input and output.
if sshd_gives_pty; then
  client="$(ssh_login -t); status=\$?"
else
  echo "sshd as $ssh_user cannot give a pseudo-terminal here: the caller logs in with ssh -T"
  client="stty raw -echo; $(ssh_login -T); status=\$?; stty sane"
fi
tmux new-session -d -s caller -x 80 -y 25 "$client; echo \"ssh ended: \$status\"; sleep 600"

# The host menu in UTF-8 from its first frame: the rule in box characters
# and UTF-8 already on.
wait_for "Moth"
wait_for "════════════════════════════════════════"
wait_for "Characters: UTF-8"
wait_for "Your choice:"
grep -q "Accepted publickey for $ssh_user" "$work/sshd.log" || fail "sshd did not log the key login"

# The visit: the module's notice box in box characters, then a search.
keys p
wait_for "┌─────────────────────────────────┐"
wait_for " Well?"
# The form feed went out as the UTF-8 terminal's clear screen: the host
# menu is gone.
if tmux capture-pane -p -t "$pane" | grep -qF "[P] Visit"; then fail "the screen was not cleared"; fi
search_the_house
back_to_town
wait_for "[P] Visit the Duskmire"
grep -qx $'Moth\r' "$game/trovdm.dat" || fail "Moth is not in the daily list"

# Quit: the door ends with exit code 0, and with it the ssh session.
keys q
wait_for "Goodbye."
wait_for "ssh ended: 0"
if ls "$game" | grep -q 'X$'; then fail "lock file left behind"; fi
echo "ok"
