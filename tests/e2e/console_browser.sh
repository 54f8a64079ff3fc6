#!/usr/bin/env bash
# The sysop's console in a real browser (Debian's Chromium, driven by
# playwright-core): see console_browser.js.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_browser "$2"
run_check node "$(dirname "$0")/console_browser.js" "$1" "$2" "$root"
