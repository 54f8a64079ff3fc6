#!/usr/bin/env bash
# A caller on the line: see remote_visit.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
run_check /usr/bin/python3 "$(dirname "$0")/remote_visit.py" "$1" "$2"
