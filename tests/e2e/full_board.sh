#!/usr/bin/env bash
# The full board's check: 255 callers through `trovhost serve --nodes 255`
# reach the module's first menu together, then each searches and leaves
# (one sleeps), and the player file, the daily list and the sleeper record
# hold every change (bench/bench_board.py without its idle measurement).
# A build with the sanitizers runs 64 callers: its modules are several
# times larger and slower.
set -euo pipefail
source "$(dirname "$0")/check.bash"
[ -x /usr/bin/python3 ] || skip "python3 is not installed (/usr/bin/python3)"
callers=255
if ldd "$1" 2>/dev/null | grep -q libasan; then
  callers=64
fi
run_check /usr/bin/python3 "$(dirname "$0")/../../bench/bench_board.py" "$1" "$2" --callers "$callers" --idle-seconds 0
