#!/usr/bin/env bash
# What a broken or hostile browser sends the web front: see web_bad_input.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
run_check /usr/bin/python3 "$(dirname "$0")/web_bad_input.py" "$1" "$2"
