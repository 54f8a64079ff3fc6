#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, with apt-get:
#
#   bash tools/install-deps.sh build   what building trovdm and trovhost
#                                      needs (tools/demo.sh, tools/serve.sh)
#   bash tools/install-deps.sh test    that and what the tests need
#                                      (tools/test.sh; the default)
#
# Run as root, it calls apt-get itself. Run as another user, it says what it
# installs and that it does so with sudo before sudo runs; where sudo is
# missing, or would ask for a password with no terminal to ask at, it stops
# before installing anything and names the packages to install by hand.
# apt-get gets DEBIAN_FRONTEND=noninteractive on its own command line (sudo
# drops it from the environment), so no package stops at its questions
# (tzdata's time zone), and no recommended packages: what is named here and
# what that depends on.
#
# Nothing installed is a network service. The SSH checks run an sshd of
# their own on loopback (tests/e2e/sshd.bash), and Debian's openssh-server
# would also start and enable the machine's SSH server, with password logins:
# its package is fetched with apt-get download into .deps/ instead, and
# unpacked there (dpkg -x, as the user who runs this; nothing of it is
# installed or started), and only the libraries sshd links are installed.
# Run as root, the checks' sshd needs its privilege separation user, sshd,
# which is added (a system user without a login) when it is missing.
#
# The web front builds with Boost (Beast and Asio, libboost-dev). Its page's
# terminal (xterm.js) and the browser tests' driver (playwright-core) come
# from the npm registry as package-lock.json pins them, into node_modules
# (npm ci, with the test set; never a browser download); the browser tests
# drive Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-test}"

# Building the module and the host-game stand-in: the compiler, CMake, make,
# and Boost's headers for the web front.
build_packages=(g++ cmake make libboost-dev)

# What the tests need beyond the build, one group a line.
test_packages=(
  libgtest-dev                  # the unit tests (GoogleTest)
  tmux python3 python3-pyte     # the end-to-end checks: tmux panes, screens read with pyte
  telnet                        # the telnet front's check
  rsh-client                    # the game server's check (rlogin)
  openssh-client                # the SSH checks' caller (ssh, ssh-keygen)
  # the libraries the SSH checks' sshd (.deps/, below) links
  libaudit1 libcom-err2 libcrypt1 libgssapi-krb5-2 libkrb5-3 libpam0g libselinux1 libssl3
  libsystemd0 libwrap0 zlib1g
  sshfs fuse3                   # the game directory shared with a second machine (netfs_*)
  faketime tzdata               # the clock-change tests
  clang libclang-rt-14-dev      # the fuzz targets (libFuzzer)
  # the install and package checks: CPack's shlibdeps (dpkg-dev), lintian,
  # the pages (man --warnings), systemd-analyze verify and
  # systemd-socket-activate (systemd; no service is started)
  dpkg-dev lintian man-db systemd
  chromium                      # the web page's browser tests (driven by playwright-core)
)
# npm for the page's packages: Debian's, unless one is there already (a
# Node.js of another source brings its own, which Debian's would conflict with).
if ! type -P npm >/dev/null; then
  test_packages+=(npm)
fi

case "$mode" in
build) packages=("${build_packages[@]}") ;;
test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
*)
  echo "usage: bash tools/install-deps.sh [build|test]" >&2
  exit 2
  ;;
esac

# by_hand REASON: says why nothing can be installed here and what to
# install by hand, and stops.
by_hand() {
  echo "install-deps.sh: $1, so nothing is installed." >&2
  echo "Install these Debian packages as root, then run this again:" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
}
# apt-get as root: itself as root, through sudo otherwise.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ ${#as_root[@]} -ne 0 ]; then
    if ! type -P sudo >/dev/null; then
      by_hand "sudo is not installed and this is not root"
    fi
    # sudo -n: no question asked; without it, sudo asks for the password at
    # the terminal, which a run without one would wait for forever.
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
      by_hand "sudo does not run here without a password (sudo -n true failed) and there is no terminal to ask for one at"
    fi
    echo "installing with sudo: ${missing[*]}"
  else
    echo "installing: ${missing[*]}"
  fi
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$mode" != test ]; then
  exit 0
fi

# The SSH checks' sshd: the package apt would install now, unpacked into
# .deps/openssh-server/ (with the name of its .deb in .deb), again only when
# that changes.
deb="$(apt-get download --print-uris openssh-server | awk '{ print $2 }')" || true
if [ -z "$deb" ]; then
  echo "install-deps.sh: apt-get has no openssh-server to download (apt-get update first?)" >&2
  exit 1
fi
unpacked=.deps/openssh-server
if [ "$(cat "$unpacked/.deb" 2>/dev/null)" != "$deb" ] || [ ! -x "$unpacked/usr/sbin/sshd" ]; then
  echo "unpacking openssh-server's sshd into $unpacked for the SSH checks (not installed)"
  mkdir -p .deps/debs
  rm -f .deps/debs/openssh-server_*.deb
  # As root, apt would fetch as its own user _apt, who cannot write here.
  sandbox=()
  if [ "$(id -u)" -eq 0 ]; then sandbox=(-o APT::Sandbox::User=root); fi
  (cd .deps/debs && apt-get download -qq "${sandbox[@]}" openssh-server)
  rm -rf "$unpacked" "$unpacked.new"
  dpkg -x ".deps/debs/$deb" "$unpacked.new"
  echo "$deb" >"$unpacked.new/.deb"
  mv "$unpacked.new" "$unpacked"
fi

if [ "$(id -u)" -eq 0 ] && ! getent passwd sshd >/dev/null; then
  echo "adding the system user sshd (no login) that sshd run as root needs for its privilege separation"
  useradd --system --gid nogroup --home-dir /run/sshd --no-create-home --shell /usr/sbin/nologin sshd
fi

# The page's terminal and the browser tests' driver, as package-lock.json
# pins them, again only when that changes.
if ! cmp -s package-lock.json node_modules/.trov-package-lock.json; then
  echo "installing the npm packages package-lock.json names into node_modules"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.trov-package-lock.json
fi
