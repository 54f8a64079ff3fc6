#!/usr/bin/env bash
# Two callers with Debian's telnet client, each in a real terminal (tmux
# panes of 80x25), on the multi-node front: the terminal found to be UTF-8
# of 80x25 before the first screen, login, a new player, the characters' switch
# still there, a whole visit of the module with its box and colours, the
# mail and the host's goodbye.
set -euo pipefail
trovdm="$1"
trovhost="$2"
source "$(dirname "$0")/pane.bash"
pane_start telnet
serve_pid=""
pane_cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; fi
}

pane=""
key_gap=0.1
fail() {
  echo "FAIL: $*"
  if [ -n "$pane" ]; then
    echo "--- screen of $pane:"
    tmux capture-pane -p -t "$pane" 2>/dev/null || true
  fi
  echo "--- front's log:"
  cat "$work/serve.log" || true
  exit 1
}

# The visits publish their screens in a runtime directory of the check's own.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
game="$work/game"
"$trovhost" init "$game" >/dev/null
(cd "$game" && echo N | TROV_CONSOLE=none "$trovdm" INSTALL >/dev/null)
TROVDM="$trovdm" "$trovhost" serve "$game" --port 0 >"$work/serve.log" 2>&1 &
serve_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(grep -o '127\.0\.0\.1:[0-9]*' "$work/serve.log" | head -1 | cut -d: -f2 || true)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "the front did not start"

# Waits until the newest menu on the screen says the characters are $1.
wait_switch() {
  for _ in $(seq 1 200); do
    if tmux capture-pane -p -t "$pane" | grep -F "[U] Characters:" | tail -1 | grep -qF ": $1"; then return 0; fi
    sleep 0.05
  done
  fail "the characters' switch did not turn to $1"
}

call() {
  tmux new-session -d -s "$1" -x 80 -y 25 "env LANG=C.UTF-8 telnet 127.0.0.1 $port; sleep 600"
}

call moth
call newcomer
# Both terminals speak UTF-8: the front's frame is in box characters from
# the first screen, and telnet told the window's size and the type.
pane=moth
wait_for "TROV  -  node 1"
wait_for "What is your name?"
wait_for "════════════════════════════════════════"
pane=newcomer
wait_for "TROV  -  node 2"
wait_for "What is your name?"
wait_for "════════════════════════════════════════"
grep -qE "node 1: terminal [^,]+, 80x25, UTF-8" "$work/serve.log" || fail "the front did not log node 1's terminal"

# The newcomer becomes player 6.
keys I v y Space R o s e Enter
wait_for "Start a new player? (Y/N)"
keys y
wait_for "TROV, node 2: Ivy Rose, 60 minutes left"
"$trovhost" players "$game" | grep -q "^6 *Ivy Rose" || fail "no record for the new player"

# Moth finds UTF-8 on; the switch turns to plain ASCII (which this
# terminal shows too) and back to UTF-8.
pane=moth
keys M o t h Enter
wait_for "Characters: UTF-8"
wait_for "Your choice:"
keys u
wait_for "[A] plain ASCII?"
keys a
wait_switch "plain ASCII"
keys u
wait_for "[A] plain ASCII?"
keys u
wait_switch "UTF-8"

# A whole visit: the door's notice box, the menu in dark grey, a search.
keys p
wait_for "┌─────────────────────────────────┐"
wait_for " Well?"
screen="$(tmux capture-pane -p -e -t "$pane")"
# Bold black is the dark grey of an ANSI-BBS terminal.
grep -qE $'(\e\[90m|\e\[1m\e\[30m) You stand outside' <<<"$screen" || fail "dark grey menu text"
# The form feed cleared the screen: the host menu is gone.
if tmux capture-pane -p -t "$pane" | grep -qF "[P] Visit"; then fail "the screen was not cleared"; fi
search_the_house
back_to_town
wait_for "[P] Visit the Duskmire"
grep -qx $'Moth\r' "$game/trovdm.dat" || fail "Moth is not in the daily list"

# Meanwhile the newcomer reads the (empty) mail, then both leave.
pane=newcomer
keys m
wait_for "No mail."
keys q
wait_for "Goodbye."
wait_for "Connection closed by foreign host."
pane=moth
keys q
wait_for "Connection closed by foreign host."
grep -q "node 1: Moth left" "$work/serve.log" || fail "the front did not log Moth leaving"

kill -TERM "$serve_pid"
for _ in $(seq 1 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$serve_pid" 2>/dev/null; then fail "the front did not stop"; fi
wait "$serve_pid" || fail "the front ended with exit code $?"
serve_pid=""
if ls "$game" | grep -q 'X$'; then fail "lock file left behind"; fi
echo "ok"
