# Shared by every end-to-end check (sourced; not a check of its own): how a
# check that cannot run here ends, and the runtime directory of its own for
# the visits it runs.
#
# A check that lacks a tool ends with exit code 77, which CTest shows as
# skipped (SKIP_RETURN_CODE), never as passed, and says which tool: skip
# REASON, need TOOL... (programs on PATH), need_pyte (/usr/bin/python3 and
# its pyte module, which the Python checks' callers read screens with),
# need_browser TROVHOST (the page's checks in a real browser).

skip() {
  echo "SKIP: $*"
  exit 77
}

need() {
  local tool
  for tool in "$@"; do
    # type -P: a program on PATH, not a function of the same name (pane.bash
    # has one for tmux).
    type -P "$tool" >/dev/null || skip "$tool is not installed (not found on PATH)"
  done
}

need_pyte() {
  [ -x /usr/bin/python3 ] || skip "python3 is not installed (/usr/bin/python3)"
  /usr/bin/python3 -c "import pyte" 2>/dev/null || skip "python3-pyte is not installed (python3 cannot import pyte)"
}

# need_browser TROVHOST: what a check of the web page in a real browser
# needs (node, Debian's Chromium, playwright-core from npm ci at the source
# root, and the page's terminal built beside TROVHOST); sets $root to the
# source root.
need_browser() {
  need node
  [ -x /usr/bin/chromium ] || skip "chromium is not installed (/usr/bin/chromium)"
  root="$(cd "$(dirname "$0")/../.." && pwd)"
  [ -f "$root/node_modules/playwright-core/package.json" ] || skip "playwright-core is not installed (npm ci at $root)"
  [ -f "$(dirname "$1")/web/xterm/xterm.js" ] || skip "the page's terminal is not built beside $1 (npm ci, then build)"
}

# run_check COMMAND...: runs the check's own program with a runtime
# directory of its own (XDG_RUNTIME_DIR, where a visit without a terminal
# publishes its screen; without it, /tmp/trovdm-<uid>), removes the
# directory with whatever a killed visit left in it, and ends the script
# with the program's exit code.
run_check() {
  local run rc=0
  run="$(mktemp -d)"
  chmod 700 "$run"
  XDG_RUNTIME_DIR="$run" "$@" || rc=$?
  rm -rf "$run"
  exit "$rc"
}
