#!/usr/bin/env bash
# Several telnet callers on the multi-node front: see serve_front.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
run_check /usr/bin/python3 "$(dirname "$0")/serve_front.py" "$1" "$2"
