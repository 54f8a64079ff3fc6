#!/usr/bin/env bash
# One game directory played from two machines at once, the second through
# sshfs (see two_machines.py): 16 nodes, 8 callers on a front of each
# machine; then two fronts with 32 callers, new players made on both sides
# and logins as a player the other machine has on a node refused.
# TROV_NETFS_SECTIONS runs only the sections it names.
set -euo pipefail
source "$(dirname "$0")/sshd.bash"
source "$(dirname "$0")/netfs.bash"
netfs_check_start "$@"
two_machines ${TROV_NETFS_SECTIONS:-sixteen fronts}
