#!/usr/bin/env bash
# 32 callers at once on the front and 1,000 players: see serve_load.py.
# TROV_LOAD_SECONDS sets how long they play (60 s; 20 s for a build with
# the sanitizers, whose programs run several times slower).
set -euo pipefail
if ! /usr/bin/python3 -c "import pyte" 2>/dev/null; then
  echo "python3-pyte is not installed: skipped"
  exit 0
fi
if ldd "$1" 2>/dev/null | grep -q libasan; then
  export TROV_LOAD_SECONDS="${TROV_LOAD_SECONDS:-20}"
fi
exec /usr/bin/python3 "$(dirname "$0")/serve_load.py" "$1" "$2"
