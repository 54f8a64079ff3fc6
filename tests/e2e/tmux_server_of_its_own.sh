#!/usr/bin/env bash
# A check started from inside the user's tmux session leaves the user's
# tmux server alone: a server standing for the user's runs on a socket of
# this check's, with a session and a second window, $TMUX and $TMUX_PANE
# name it as tmux sets them in its panes, and one of the checks that drive
# a tmux pane (watch_in_terminal.sh) runs from there.  Afterwards the
# user's server still runs, with its session, both windows and nothing of
# the check's.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need tmux
# This script's own tmux commands all name their server.
unset TMUX TMUX_PANE
work="$(mktemp -d)"
chmod 700 "$work"
users=(env SHELL=/bin/sh tmux -f /dev/null -S "$work/user.socket")
cleanup() {
  "${users[@]}" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"${users[@]}" new-session -d -s mine -x 80 -y 25 "sleep 600"
"${users[@]}" new-window -d -t mine -n beside "sleep 600"
server_pid="$("${users[@]}" display-message -p -t mine '#{pid}')"
user_pane="$("${users[@]}" display-message -p -t mine:0 '#{pane_id}')"
windows_before="$("${users[@]}" list-windows -a -F '#{session_name}:#{window_index}:#{window_name}')"

rc=0
TMUX="$work/user.socket,$server_pid,0" TMUX_PANE="$user_pane" \
  bash "$(dirname "$0")/watch_in_terminal.sh" "$1" "$2" >"$work/check.log" 2>&1 || rc=$?

fail() {
  echo "FAIL: $*"
  echo "--- the check run from the user's session:"
  cat "$work/check.log"
  exit 1
}
kill -0 "$server_pid" 2>/dev/null || fail "the user's tmux server was ended"
windows_after="$("${users[@]}" list-windows -a -F '#{session_name}:#{window_index}:#{window_name}' 2>&1)" ||
  fail "the user's tmux server does not answer: $windows_after"
[ "$windows_after" = "$windows_before" ] ||
  fail "the user's windows changed: $(tr '\n' ' ' <<<"$windows_before")became $(tr '\n' ' ' <<<"$windows_after")"
if [ "$rc" = 77 ]; then
  cat "$work/check.log"
  exit 77
fi
[ "$rc" = 0 ] || fail "the check ended with exit code $rc"
echo "ok"
