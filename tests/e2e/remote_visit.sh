#!/usr/bin/env bash
# A caller on the line: see remote_visit.py.
set -euo pipefail
if ! /usr/bin/python3 -c "import pyte" 2>/dev/null; then
  echo "python3-pyte is not installed: skipped"
  exit 0
fi
exec /usr/bin/python3 "$(dirname "$0")/remote_visit.py" "$1" "$2"
