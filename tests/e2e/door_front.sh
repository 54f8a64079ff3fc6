#!/usr/bin/env bash
# The host stand-in as a door of a BBS, and beside its fronts: see
# door_front.py.
set -euo pipefail
if ! /usr/bin/python3 -c "import pyte" 2>/dev/null; then
  echo "python3-pyte is not installed: skipped"
  exit 0
fi
exec /usr/bin/python3 "$(dirname "$0")/door_front.py" "$1" "$2"
