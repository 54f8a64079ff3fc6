#!/usr/bin/env bash
# Debian's rlogin (rsh-client) as another board's door-game client on the
# front's RLogin side: see rlogin_client.py.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
need rlogin
run_check /usr/bin/python3 "$(dirname "$0")/rlogin_client.py" "$1" "$2"
