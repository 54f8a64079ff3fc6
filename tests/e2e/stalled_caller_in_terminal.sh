#!/usr/bin/env bash
# A caller whose client stops reading, with the sysop at the console in a
# real terminal (a tmux pane of 80x25), through the UART driver and the
# FOSSIL driver: while the door's output waits for room that never comes,
# the time left on the status line still counts down, F7 still adds two
# minutes, and F10 ends the visit at once, with exit code 0 and the
# terminal as found.  The far end is stalled_caller.py.
set -euo pipefail
trovdm="$1"
trovhost="$2"
source "$(dirname "$0")/pane.bash"
pane_start
session="trovdm-stall-$$"
pane_cleanup() {
  if [ -f "$work/pid" ]; then kill -KILL "$(cat "$work/pid")" 2>/dev/null || true; fi
}
pane="$session"

# The time left, columns 70-78 of the status line.
time_shown() { tmux capture-pane -p -t "$session" | sed -n 25p | cut -c70-78; }

game="$work/game"
"$trovhost" init "$game" >/dev/null
(cd "$game" && echo N | TROV_CONSOLE=none "$trovdm" INSTALL >/dev/null)
helper="$(cd "$(dirname "$0")" && pwd)/stalled_caller.py"

for driver in UART FOSSIL; do
  "$trovhost" drop "$game" 1 1 1 "$driver" 60 >/dev/null
  rm -f "$work/pid" "$work/rc" "$work/stalled" "$work/after"
  tmux new-session -d -s "$session" -x 80 -y 25 \
    "cd '$game'; stty -g > '$work/before'; python3 '$helper' '$trovdm' '$game' '$work'; stty -g > '$work/after'; sleep 600"
  for _ in $(seq 1 200); do [ -f "$work/stalled" ] && break; sleep 0.05; done
  [ -f "$work/stalled" ] || fail "$driver: the caller's line never stalled"
  [ ! -f "$work/rc" ] || fail "$driver: the visit ended by itself ($(cat "$work/rc"))"

  # The clock on the status line goes on.
  before="$(time_shown)"
  sleep 1.5
  after="$(time_shown)"
  grep -qE '^ +5[89]:[0-5][0-9]$' <<<"$after" || fail "$driver: no time left shown: '$after'"
  [ "$before" != "$after" ] || fail "$driver: the clock stands still at '$after'"

  keys F7
  wait_for "61:"

  start=$(date +%s%N)
  tmux send-keys -t "$session" F10
  for _ in $(seq 1 250); do [ -f "$work/rc" ] && break; sleep 0.02; done
  [ -f "$work/rc" ] || fail "$driver: F10 did not end the visit"
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  # The door lets go at once; behind the UART driver the line then gives
  # what it still holds for the caller its second to drain.  Twice that for
  # a loaded machine or a sanitizer build.
  [ "$elapsed_ms" -lt 2500 ] || fail "$driver: F10 took $elapsed_ms ms"
  [ "$(cat "$work/rc")" = 0 ] || fail "$driver: exit code $(cat "$work/rc")"
  for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
  cmp -s "$work/before" "$work/after" || fail "$driver: terminal settings not restored"
  echo "$driver: F10 ended the stalled visit in $elapsed_ms ms"
  tmux kill-session -t "$session"
done
echo "ok"
