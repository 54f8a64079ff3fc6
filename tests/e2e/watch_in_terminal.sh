#!/usr/bin/env bash
# `trovhost watch` in a real terminal (a tmux pane of 80x26): a visit with
# its caller on standard input and output and no console terminal, watched
# from the pane.  The pane shows the node's screen in code page 437 glyphs
# and the line under it (whole again after the pane was too small for it
# and grew back); the sysop's keys typed in the pane act on the visit (F1,
# F7, F2 chat with typing and ESC, F10); the watcher says the visit ended
# and exits 0 with the terminal as found.  Ctrl+] leaves a
# visit running; a node with no visit is refused with exit code 1.
set -euo pipefail
trovdm="$1"
trovhost="$2"
source "$(dirname "$0")/pane.bash"
pane_start
session="trovdm-watch-$$"
# The visit and the watcher (in the pane) share a runtime directory of the
# check's own, where the node's screen socket lives.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
visit_pid=""
pane_cleanup() {
  if [ -n "$visit_pid" ]; then kill -KILL "$visit_pid" 2>/dev/null || true; fi
  exec 3>&- 2>/dev/null || true
}
pane="$session"

fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  tmux capture-pane -p -t "$session" 2>/dev/null || true
  echo "--- caller saw:"
  tr -d '\033' <"$work/caller.out" 2>/dev/null | tail -c 600 || true
  exit 1
}

caller_saw() {
  for _ in $(seq 1 200); do
    if grep -qaF -- "$1" "$work/caller.out"; then return 0; fi
    sleep 0.05
  done
  fail "the caller never saw: $1"
}


game="$work/game"
"$trovhost" init "$game" >/dev/null
"$trovhost" drop "$game" 1 1 port=1 >/dev/null
mkfifo "$work/caller.in"
screen_socket="$XDG_RUNTIME_DIR/trovdm-$(stat -c %d "$game")-$(stat -c %i "$game").1.screen"

# A visit on node 1 with the caller on its standard input and output (a
# pipe the script writes the caller's keys to) and no console terminal.
start_visit() {
  : >"$work/caller.out"
  (cd "$game" && exec env TROV_CONSOLE=none "$trovdm" 1 <"$work/caller.in" >"$work/caller.out" 2>&1) &
  visit_pid=$!
  exec 3>"$work/caller.in"
  for _ in $(seq 1 200); do [ -S "$screen_socket" ] && return 0; sleep 0.05; done
  fail "no socket for node 1"
}

end_of_visit() {
  local rc=0
  wait "$visit_pid" || rc=$?
  visit_pid=""
  exec 3>&-
  [ "$rc" = 0 ] || fail "the visit ended with $rc"
  [ ! -e "$screen_socket" ] || fail "the socket is left behind"
  if ls "$game" | grep -q '\.screen$'; then fail "a socket in the game directory"; fi
}

watch_in_pane() {
  rm -f "$work/rc" "$work/after"
  tmux new-session -d -s "$session" -x 80 -y 26 \
    "stty -g > '$work/before'; '$trovhost' watch '$game' 1; echo \$? > '$work/rc'; stty -g > '$work/after'; sleep 600"
}

pane_done() {
  for _ in $(seq 1 200); do [ -f "$work/after" ] && return 0; sleep 0.05; done
  fail "the watcher did not end"
}

start_visit
caller_saw "Well?"
watch_in_pane
wait_for " Well?"
wait_for "[1] Enter Duskmire"
wait_for "MARY MOTH"
wait_for "Ctrl+] leaves"
screen="$(tmux capture-pane -p -e -t "$session")"
grep -qF $'\e[90m You stand outside' <<<"$screen" || fail "dark grey menu text"
resize_and_back 80 26
keys F1
wait_for "F1-Statline, F2-Chat, F7-Inc, F8-Dec, F10-Kick Off"
keys F1
wait_for "MARY MOTH"
keys F7
wait_for "61:"
keys F2
caller_saw "With a blinding FLASH! A higher power appears before you!"
keys h i
caller_saw "hi"
wait_for "»hi"
keys Escape
for _ in $(seq 1 100); do
  tmux capture-pane -p -t "$session" | grep -qF "»hi" || break
  sleep 0.05
done
tmux capture-pane -p -t "$session" | grep -qF "»hi" && fail "ESC did not end the chat"
keys F10
caller_saw "Returning TO BBS, please stAND-by...."
end_of_visit
pane_done
[ "$(cat "$work/rc")" = 0 ] || fail "the watcher's exit code $(cat "$work/rc")"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored"
wait_for "The visit on node 1 has ended."
tmux kill-session -t "$session"

# Ctrl+] leaves the visit running; then a second watcher comes and goes.
start_visit
caller_saw "Well?"
watch_in_pane
wait_for " Well?"
tmux send-keys -t "$session" C-]
pane_done
[ "$(cat "$work/rc")" = 0 ] || fail "exit code after Ctrl+]: $(cat "$work/rc")"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored after Ctrl+]"
tmux kill-session -t "$session"
[ -S "$screen_socket" ] || fail "the visit should still be shared"
printf '1\r' >&3
caller_saw "Look around the Duskmire"
watch_in_pane
wait_for "Look around the Duskmire"
tmux kill-session -t "$session"
printf '3\rx' >&3
end_of_visit

# No visit on the node.
set +e
message="$("$trovhost" watch "$game" 1 2>&1)"
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit code without a visit: $rc"
grep -qF "no visit on node 1" <<<"$message" || fail "message without a visit: $message"
echo "ok"
