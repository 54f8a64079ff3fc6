#!/usr/bin/env bash
# The host stand-in as a door of a BBS, and beside its fronts: see
# door_front.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
run_check /usr/bin/python3 "$(dirname "$0")/door_front.py" "$1" "$2"
