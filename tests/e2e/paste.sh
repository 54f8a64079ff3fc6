#!/usr/bin/env bash
# A caller pastes 64 KB at a prompt: see paste.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
run_check /usr/bin/python3 "$(dirname "$0")/paste.py" "$1" "$2"
