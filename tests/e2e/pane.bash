# Shared by the end-to-end checks that drive a program in a tmux pane
# (sourced; not a check of its own).  The script sets $pane to the pane's
# tmux target and defines fail, which reports and exits.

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
