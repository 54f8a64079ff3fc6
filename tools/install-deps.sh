#!/usr/bin/env bash
# Installs what building and testing need, by Debian package name, when it
# is missing: the compiler, CMake, GoogleTest, and the terminal tools the
# end-to-end tests drive the program with (tmux, a telnet client, OpenSSH's
# server and client, a terminal emulator library), sshfs with FUSE 3 for
# the game directory shared with a second machine, libfaketime and the time
# zone data for the clock-change tests, clang with libFuzzer for the fuzz
# targets, and an RLogin client (rsh-client) for the game server's check,
# Boost (libboost-dev: Beast and Asio) for the web front and Chromium for
# the web page's browser tests.  The page's terminal (xterm.js) and the
# tests' browser driver (playwright-core) come from the npm registry as
# package-lock.json pins them, into node_modules (never a browser download).
set -euo pipefail

if command -v npm >/dev/null; then
  (cd "$(dirname "$0")/.." && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
else
  echo "npm is not installed: the web page's terminal and its browser tests are left out"
fi

packages=(g++ cmake make libgtest-dev tmux python3-pyte telnet openssh-server openssh-client sshfs fuse3 faketime tzdata clang libclang-rt-14-dev rsh-client libboost-dev chromium)
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
