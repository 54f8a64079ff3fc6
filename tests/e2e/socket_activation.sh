#!/usr/bin/env bash
# The front started by socket activation under systemd-socket-activate
# (Debian's systemd), as a socket unit starts it: see socket_activation.py.
# TROVHOST_BIN (and TROVDM_BIN) name the programs to check, an installed
# copy say; the build's by default.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_pyte
need systemd-socket-activate
trovhost="${TROVHOST_BIN:-$2}"
# An installed trovhost runs the trovdm beside it, as the front finds it.
if [ -n "${TROVDM_BIN:-}" ]; then
  trovdm="$TROVDM_BIN"
elif [ -n "${TROVHOST_BIN:-}" ] && [ -x "$(dirname "$TROVHOST_BIN")/trovdm" ]; then
  trovdm="$(dirname "$TROVHOST_BIN")/trovdm"
else
  trovdm="$1"
fi
run_check /usr/bin/python3 "$(dirname "$0")/socket_activation.py" "$trovdm" "$trovhost"
