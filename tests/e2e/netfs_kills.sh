#!/usr/bin/env bash
# Visits killed with SIGKILL at random moments on two machines that share
# the game directory over sshfs, then the network dropped under a visit
# (see two_machines.py).
# TROV_NETFS_SECTIONS runs only the sections it names.
set -euo pipefail
source "$(dirname "$0")/sshd.bash"
source "$(dirname "$0")/netfs.bash"
netfs_check_start "$@"
two_machines ${TROV_NETFS_SECTIONS:-kills drop}
