#!/usr/bin/env bash
# Installs what building and testing need, by Debian package name, when it
# is missing: the compiler, CMake, GoogleTest, and the terminal tools the
# end-to-end tests drive the program with (tmux, a telnet client, OpenSSH's
# server and client, a terminal emulator library), sshfs with FUSE 3 for
# the game directory shared with a second machine, libfaketime and the time
# zone data for the clock-change tests, clang with libFuzzer for the fuzz
# targets, an RLogin client (rsh-client) for the game server's check, and
# for the package checks dpkg-dev (CPack's shlibdeps), lintian, man-db and
# systemd (systemd-analyze verify; no service is started).
set -euo pipefail

packages=(g++ cmake make libgtest-dev tmux python3-pyte telnet openssh-server openssh-client sshfs fuse3 faketime tzdata clang libclang-rt-14-dev rsh-client dpkg-dev lintian man-db systemd)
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
