#!/usr/bin/env bash
# A caller pastes 64 KB at a prompt: see paste.py.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/paste.py" "$1" "$2"
