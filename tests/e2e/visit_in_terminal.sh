#!/usr/bin/env bash
# A whole visit played in a real terminal (a tmux pane of 80x25): the
# notice box in code page 437 box characters, the colours, a resize, a
# pasted answer, the menus, a search, the way back to town, exit code 0
# and the terminal as it was found; the local screen in ASCII in a C
# locale; a node without a drop file, whose
# message must stay on the terminal; then a visit ended by SIGTERM, which
# must also put the terminal back and leave no lock file behind.
set -euo pipefail
trovdm="$1"
trovhost="$2"
source "$(dirname "$0")/pane.bash"
pane_start
session="trovdm-e2e-$$"
pane="$session"


game="$work/game"
"$trovhost" init "$game" >/dev/null
"$trovhost" drop "$game" 1 1
(cd "$game" && echo N | "$trovdm" INSTALL >/dev/null)

# The visit's own process id goes to $work/pid (the inner shell becomes the
# module), so a signal reaches this visit and no other program of the name.
start_visit() {
  rm -f "$work/pid"
  tmux new-session -d -s "$session" -x 80 -y 25 \
    "unset TROV_CONSOLE; cd '$game'; stty -g > '$work/before'; sh -c 'echo \$\$ > \"$work/pid\"; exec \"$trovdm\" 1'; echo \$? > '$work/rc'; stty -g > '$work/after'; sleep 600"
}

start_visit
# The notice shows for half a second: its top border in box characters.
wait_for "┌─────────────────────────────────┐"
wait_for "│         Compiled using          │"
wait_for " Well?"
screen="$(tmux capture-pane -p -e -t "$session")"
grep -qF "MARY MOTH" <<<"$screen" || fail "status line without the caller's name"
# Status line: white on magenta for the name (SGR 97 and 45 in some order).
grep -qE $'\e\\[[0-9;]*(97;45|45;97|97m\e\\[45|45m\e\\[97)' <<<"$screen" || fail "status line colours"
# Dark grey menu text.
grep -qF $'\e[90m You stand outside' <<<"$screen" || fail "dark grey menu text"

# The terminal shrinks below 80x25 and grows back.
resize_and_back 80 25

# A paste arrives on the terminal as one burst of bytes: every key of it
# counts, the backspaces that take it back again too.
tmux send-keys -t "$session" "hello"
wait_for " Well? hello"
tmux send-keys -t "$session" BSpace BSpace BSpace BSpace BSpace
search_the_house
keys 1 Enter
wait_for "You may only search the house once per day!"
keys x
wait_for "Make your way back to town"
back_to_town
for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
[ -f "$work/after" ] || fail "the visit did not end"
[ "$(cat "$work/rc")" = 0 ] || fail "exit code $(cat "$work/rc")"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored"
grep -q "^1/\|/" "$game/trovdm.dat" || fail "daily list not written"
grep -qx $'Moth\r' "$game/trovdm.dat" || fail "player not in the daily list"
tmux kill-session -t "$session"

# The sysop's keys: F1 shows the keys line and F1 again the caller's, F7
# adds two minutes to the time shown, F2 opens the chat and ESC leaves it,
# a typed line is edited with backspace, and F10 ends the visit.
rm -f "$work/rc" "$work/after"
start_visit
wait_for " Well?"
keys F1
wait_for "F1-Statline, F2-Chat, F7-Inc, F8-Dec, F10-Kick Off .ANS UART"
keys F1
wait_for "MARY MOTH"
keys F7
wait_for "61:"
keys F8 F8
wait_for "57:"
keys F2
wait_for "With a blinding FLASH! A higher power appears before you![ESC] to exit."
keys h i
wait_for "»hi"
keys Escape
for _ in $(seq 1 100); do
  tmux capture-pane -p -t "$session" | grep -qF "A higher power" || break
  sleep 0.05
done
keys x BSpace 2
# The chat ended the line with its character 3, shown as a point.
wait_for ".2"
keys F10
for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
[ -f "$work/after" ] || fail "F10 did not end the visit"
[ "$(cat "$work/rc")" = 0 ] || fail "exit code after F10: $(cat "$work/rc")"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored after F10"
tmux kill-session -t "$session"

# In a C locale the local screen is drawn in ASCII: the notice box as + - |.
rm -f "$work/rc" "$work/after"
tmux new-session -d -s "$session" -x 80 -y 25 \
  "unset TROV_CONSOLE; cd '$game'; stty -g > '$work/before'; env LC_ALL=C \"$trovdm\" 1; echo \$? > '$work/rc'; stty -g > '$work/after'; sleep 600"
wait_for "+---------------------------------+"
wait_for "|         Compiled using          |"
wait_for " Well?"
keys F10
for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
[ -f "$work/after" ] || fail "F10 did not end the visit in the C locale"
[ "$(cat "$work/rc")" = 0 ] || fail "exit code in the C locale: $(cat "$work/rc")"
tmux kill-session -t "$session"

# No drop file for the node: the message shows in the terminal during its
# pause and is still there, on the shell's screen, after the program ended.
rm -f "$work/rc" "$work/after"
tmux new-session -d -s "$session" -x 80 -y 25 \
  "unset TROV_CONSOLE; cd '$game'; stty -g > '$work/before'; \"$trovdm\" 7; echo \$? > '$work/rc'; stty -g > '$work/after'; sleep 600"
wait_for "The INFO.* file was ** NOT ** found!!!"
[ ! -f "$work/rc" ] || fail "the message came only after the end"
for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
[ -f "$work/after" ] || fail "no drop file: the program did not end"
[ "$(cat "$work/rc")" = 0 ] || fail "exit code without a drop file: $(cat "$work/rc")"
tmux capture-pane -p -t "$session" | grep -qF "The INFO.* file was ** NOT ** found!!!" || fail "the message is gone after the end"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored without a drop file"
tmux kill-session -t "$session"

# Ended by SIGTERM while waiting at a prompt.
rm -f "$work/rc" "$work/after"
start_visit
wait_for " Well?"
pid="$(cat "$work/pid")"
kill -TERM "$pid"
for _ in $(seq 1 100); do [ -f "$work/after" ] && break; sleep 0.05; done
[ -f "$work/after" ] || fail "SIGTERM did not end the visit"
[ "$(cat "$work/rc")" = 143 ] || fail "exit code after SIGTERM: $(cat "$work/rc")"
cmp -s "$work/before" "$work/after" || fail "terminal settings not restored after SIGTERM"
if ls "$game" | grep -q 'X$'; then fail "lock file left behind: $(ls "$game" | grep 'X$')"; fi
echo "ok"
