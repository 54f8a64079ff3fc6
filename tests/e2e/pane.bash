# Shared by the end-to-end checks that drive a program in a tmux pane
# (sourced; not a check of its own).  The script sets $pane to the pane's
# tmux target; it may define a fail of its own that shows more.

source "$(dirname "${BASH_SOURCE[0]}")/check.bash"

# Starts the check: without tmux (or another tool named) it is skipped
# (exit code 77); otherwise $work is a directory of the check's own,
# private, with the check's tmux server in it.  At the end that server is
# stopped, the check's own pane_cleanup runs when it defines one, and the
# directory goes.
pane_start() {
  need tmux "$@"
  work="$(mktemp -d)"
  chmod 700 "$work"
  # Started from inside a tmux session, tmux without -S would talk to the
  # server that $TMUX names, the user's: every tmux command of the check
  # goes to its own server on its own socket instead (the function tmux
  # below), and nothing tells it of the user's.
  unset TMUX TMUX_PANE
  tmux_socket="$work/tmux.socket"
  trap pane_end EXIT
}

# The check's server, started as the checks expect it whoever runs them:
# without the user's ~/.tmux.conf (-f /dev/null) and with the panes'
# commands run by /bin/sh (tmux's default-shell comes from $SHELL when its
# server starts, else from the login shell, which may be nologin).
tmux() { SHELL=/bin/sh command tmux -f /dev/null -S "${tmux_socket:?pane_start first}" "$@"; }

pane_end() {
  tmux kill-server 2>/dev/null || true
  if declare -F pane_cleanup >/dev/null; then pane_cleanup; fi
  rm -rf "$work"
}

# Reports what is wrong with the pane's screen, and ends the check.
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  tmux capture-pane -p -t "$pane" 2>/dev/null || true
  exit 1
}

# Waits until the pane shows the text (a fixed string), for up to 10 s.
wait_for() {
  for _ in $(seq 1 200); do
    if tmux capture-pane -p -t "$pane" | grep -qF -- "$1"; then return 0; fi
    sleep 0.05
  done
  fail "never saw: $1"
}

# Keys one at a time, as a person types them (a burst of keys sent at once
# is a paste: tmux send-keys with several keys).
keys() {
  for key in "$@"; do
    tmux send-keys -t "$pane" "$key"
    sleep "${key_gap:-0.15}"
  done
}

# The pane as text, the time left on the status line (row 25) cut off, as
# it runs on between two looks.
pane_text() { tmux capture-pane -p -t "$pane" | sed '25s/ *[0-9]*:[0-9][0-9]$//'; }

# Shrinks the pane below 80x25, which must be told, and gives it back its
# size ($1 columns, $2 rows), where the screen must be whole again.
resize_and_back() {
  local before
  before="$(pane_text)"
  tmux resize-window -t "$pane" -x 60 -y 20
  wait_for "Please enlarge the terminal to 80x25 (it is 60x20)."
  tmux resize-window -t "$pane" -x "$1" -y "$2"
  for _ in $(seq 1 100); do
    [ "$(pane_text)" = "$before" ] && return 0
    sleep 0.05
  done
  diff <(echo "$before") <(pane_text) || true
  fail "the screen is not whole again at $1x$2"
}

# From the menu inside the house: the search, what was found read, and the
# menu again.
search_the_house() {
  keys 1 Enter
  wait_for "Look around the Duskmire"
  keys 1 Enter
  wait_for "Any KEY to Continue"
  keys x
  wait_for "Make your way back to town"
}

# From the menu inside the house: the way back to town and its parting text
# read.
back_to_town() {
  keys 3 Enter
  wait_for "Your spine shivers"
  keys x
}
