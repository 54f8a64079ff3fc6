#!/usr/bin/env bash
# One of two machines that share the game directory over sshfs is lost
# with its front and every caller; the other takes its node claims back
# after their lease and never before (see two_machines.py).  About 75 s:
# the lease is a minute.
set -euo pipefail
source "$(dirname "$0")/sshd.bash"
source "$(dirname "$0")/netfs.bash"
netfs_check_start "$@"
two_machines lost
