#!/usr/bin/env bash
# The sysop's console in a real browser (Debian's Chromium, driven by
# playwright-core): see console_browser.js.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need node
[ -x /usr/bin/chromium ] || skip "chromium is not installed (/usr/bin/chromium)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -f "$root/node_modules/playwright-core/package.json" ] || skip "playwright-core is not installed (npm ci at $root)"
[ -f "$(dirname "$2")/web/xterm/xterm.js" ] || skip "the page's terminal is not built beside $2 (npm ci, then build)"
run_check node "$(dirname "$0")/console_browser.js" "$1" "$2" "$root"
