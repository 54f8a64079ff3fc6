#!/usr/bin/env bash
# The sysop's console in Debian's Chromium: see console_browser.js.
set -euo pipefail
source "$(dirname "$0")/check.bash"
root="$(cd "$(dirname "$0")/../.." && pwd)"
need node
[ -x "${TROV_CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium is not installed (${TROV_CHROMIUM:-/usr/bin/chromium})"
[ -d "$root/node_modules/playwright-core" ] || skip "playwright-core is not installed (npm ci in $root)"
run_check node "$(dirname "$0")/console_browser.js" "$1" "$2" "$root"
