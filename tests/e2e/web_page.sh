#!/usr/bin/env bash
# Callers from the web page in a real browser (Debian's Chromium, driven by
# playwright-core): see web_page.js.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need_browser "$2"
run_check node "$(dirname "$0")/web_page.js" "$1" "$2"
