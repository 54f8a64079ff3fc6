#!/usr/bin/env bash
# 32 callers at once on the front and 1,000 players: see serve_load.py.
# TROV_LOAD_SECONDS sets how long they play (60 s; 20 s for a build with
# the sanitizers, whose programs run several times slower).
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
if ldd "$1" 2>/dev/null | grep -q libasan; then
  export TROV_LOAD_SECONDS="${TROV_LOAD_SECONDS:-20}"
fi
run_check /usr/bin/python3 "$(dirname "$0")/serve_load.py" "$1" "$2"
