#!/usr/bin/env bash
# Several telnet callers on the multi-node front: see serve_front.py.
set -euo pipefail
if ! /usr/bin/python3 -c "import pyte" 2>/dev/null; then
  echo "python3-pyte is not installed: skipped"
  exit 0
fi
exec /usr/bin/python3 "$(dirname "$0")/serve_front.py" "$1" "$2"
