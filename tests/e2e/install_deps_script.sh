#!/usr/bin/env bash
# tools/install-deps.sh, run on a copy of the tools with programs that stand
# in for id, sudo, apt-get, dpkg-query, dpkg, getent and useradd (each logs
# how it was called; apt-get also with its DEBIAN_FRONTEND and user id), in
# a table of cases: root, a user whose sudo asks nothing, one whose sudo
# wants a password (with and without a terminal), one without sudo; the
# build's packages and the tests'.  The build installs only the compiler,
# CMake and make; neither set holds a network service (openssh-server) or
# the packages only the tests need; apt-get runs as root with
# DEBIAN_FRONTEND=noninteractive, also through sudo, which drops the
# environment; a user is told that sudo installs, and what, before sudo
# runs; where sudo cannot run, nothing is installed and the message names
# every package to install by hand; the tests' sshd is unpacked into .deps/
# as the user who runs the script, again only when its package changes.
set -euo pipefail
source "$(dirname "$0")/check.bash"
need script
source "$(dirname "$0")/work_dir.bash"

tree="$work/tree"
mkdir -p "$tree/tools"
cp "$here/../../tools/install-deps.sh" "$tree/tools/"
echo '{"lockfileVersion": 3}' >"$tree/package-lock.json"

# A PATH of links to every program on this PATH but the stood-in ones.
bin="$work/bin"
mkdir -p "$bin"
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  ln -s "$dir"/* "$bin"/ 2>/dev/null || true
done
stood_in=(id sudo apt-get dpkg-query dpkg getent useradd npm)
for tool in "${stood_in[@]}"; do rm -f "$bin/$tool"; done

# The fake machine: $work/uid (who runs the script), $work/sudo (ok,
# password or none), $work/installed (the installed packages, a line each),
# $work/sshd_user (there when the user sshd exists).  Calls go to
# $work/calls.
cat >"$bin/id" <<FAKE
#!/usr/bin/env bash
uid="\${FAKE_UID:-\$(cat $work/uid)}"
case "\$1" in
-u) echo "\$uid" ;;
-un) if [ "\$uid" = 0 ]; then echo root; else echo sysop; fi ;;
*) exit 1 ;;
esac
FAKE
cat >"$bin/sudo" <<FAKE
#!/usr/bin/env bash
echo "sudo \$*" >>$work/calls
if [ "\$1" = -n ]; then
  [ "\$(cat $work/sudo)" = ok ] || { echo "sudo: a password is required" >&2; exit 1; }
  shift
else
  echo "[sudo runs: \$*]"
fi
# As sudo does: root, and an environment of its own.
exec env -i PATH="\$PATH" FAKE_UID=0 "\$@"
FAKE
cat >"$bin/dpkg-query" <<FAKE
#!/usr/bin/env bash
echo "dpkg-query \$*" >>$work/calls
pkg="\${*: -1}"
if grep -qxF -e "\$pkg" -e '*' $work/installed; then
  echo -n "install ok installed"
else
  echo "dpkg-query: no packages found matching \$pkg" >&2
  exit 1
fi
FAKE
cat >"$bin/apt-get" <<FAKE
#!/usr/bin/env bash
echo "apt-get \$* [DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-unset} uid=\$(id -u)]" >>$work/calls
deb='openssh-server_1%3a9.2p1-2+deb12u10_amd64.deb'
case "\$*" in
"download --print-uris openssh-server") echo "'http://deb.example/\$deb' \$deb 456584 SHA256:00" ;;
download*openssh-server) echo fake >"\$deb" ;;
install*)
  [ "\$(id -u)" = 0 ] || { echo "E: not root" >&2; exit 100; }
  for a in "\$@"; do
    case "\$a" in -*|install) ;; *) echo "\$a" >>$work/installed ;; esac
  done ;;
esac
FAKE
cat >"$bin/dpkg" <<FAKE
#!/usr/bin/env bash
echo "dpkg \$* [uid=\$(id -u)]" >>$work/calls
[ "\$1" = -x ] && [ -f "\$2" ] || exit 2
mkdir -p "\$3/usr/sbin"
printf '#!/bin/sh\n' >"\$3/usr/sbin/sshd"
chmod +x "\$3/usr/sbin/sshd"
FAKE
cat >"$bin/getent" <<FAKE
#!/usr/bin/env bash
[ "\$*" = "passwd sshd" ] && [ -e $work/sshd_user ] || exit 2
echo "sshd:x:102:65534::/run/sshd:/usr/sbin/nologin"
FAKE
cat >"$bin/useradd" <<FAKE
#!/usr/bin/env bash
echo "useradd \$*" >>$work/calls
touch $work/sshd_user
FAKE
cat >"$bin/npm" <<FAKE
#!/usr/bin/env bash
echo "npm \$* [uid=\$(id -u) PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=\${PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD:-unset}]" >>$work/calls
[ "\$1" = ci ] && mkdir -p node_modules
FAKE
for tool in "${stood_in[@]}"; do chmod +x "$bin/$tool"; done

build_set="g++ cmake make libboost-dev"
# Packages the build set must not hold, and those of the test set beyond it
# (a few of each group) that it must.
not_for_build="libgtest-dev tmux clang libclang-rt-14-dev sshfs fuse3 faketime tzdata openssh-client lintian systemd chromium"
for_tests="libgtest-dev tmux python3-pyte telnet rsh-client openssh-client libwrap0 sshfs fuse3 faketime tzdata clang libclang-rt-14-dev dpkg-dev lintian man-db systemd chromium"
# Never installed: the SSH server (a service started at once) and its parts.
never="openssh-server openssh-sftp-server ssh task-ssh-server"

# name | uid | sudo | set | terminal | installed before | the user sshd
# there | exit code | apt-get run (root, sudo or not) | useradd run
cases=(
  "root builds|0|none|build|no|||0|root|no"
  "root tests|0|none|test|no|||0|root|yes"
  "root tests, the user sshd there|0|none|test|no||yes|0|root|no"
  "user with sudo builds|1000|ok|build|no|||0|sudo|no"
  "user with sudo tests|1000|ok|test|no|||0|sudo|no"
  "user whose sudo wants a password, at a terminal|1000|password|build|yes|||0|sudo|no"
  "user whose sudo wants a password, no terminal|1000|password|build|no|||1|not|no"
  "user whose sudo wants a password, no terminal, tests|1000|password|test|no|||1|not|no"
  "user without sudo|1000|none|build|no|||1|not|no"
  "user without sudo, the build's there|1000|none|build|no|$build_set||0|not|no"
  "user without sudo, all there, tests|1000|none|test|no|*||0|not|no"
)

# The packages of a run's apt-get install, a line each.
installed_by_run() {
  awk '$1 == "apt-get" && $2 == "install" { for (i = 3; i <= NF && $i !~ /^\[/; i++) if ($i !~ /^-/) print $i }' "$work/calls"
}

for c in "${cases[@]}"; do
  IFS='|' read -r name uid sudo set terminal before sshd_user want_rc want_apt want_useradd <<<"$c"
  rm -rf "$tree/.deps" "$tree/node_modules" "$work/calls" "$work/sshd_user"
  touch "$work/calls"
  echo "$uid" >"$work/uid"
  echo "$sudo" >"$work/sudo"
  tr ' ' '\n' <<<"$before" | sed '/^$/d' >"$work/installed"
  [ -z "$sshd_user" ] || touch "$work/sshd_user"
  if [ "$sudo" = none ]; then mv "$bin/sudo" "$work/sudo.off"; fi
  rc=0
  if [ "$terminal" = yes ]; then
    # script(1) gives the run a terminal on its standard input.
    out="$(PATH="$bin" script -qec "bash $tree/tools/install-deps.sh $set" /dev/null 2>&1)" || rc=$?
  else
    out="$(PATH="$bin" bash "$tree/tools/install-deps.sh" "$set" </dev/null 2>&1)" || rc=$?
  fi
  if [ "$sudo" = none ]; then mv "$work/sudo.off" "$bin/sudo"; fi
  out="${out//$'\r'/}"
  calls="$(cat "$work/calls")"
  [ "$rc" = "$want_rc" ] || fail "$name: exit code $rc, not $want_rc: $out"

  wanted="$build_set"
  [ "$set" = build ] || wanted="$build_set $for_tests"
  missing=()
  for pkg in $wanted; do [[ " $before " == *" $pkg "* || "$before" == "*" ]] || missing+=("$pkg"); done
  got="$(installed_by_run)"

  case "$want_apt" in
  root | sudo)
    for pkg in "${missing[@]}"; do
      grep -qxF -- "$pkg" <<<"$got" || fail "$name: $pkg was not installed: $calls"
    done
    if [ "$set" = build ]; then
      [ "$(paste -sd' ' <<<"$got")" = "$build_set" ] || fail "$name: the build installed $(paste -sd' ' <<<"$got"), not $build_set"
      for pkg in $not_for_build; do
        ! grep -qxF -- "$pkg" <<<"$got" || fail "$name: the build installed $pkg, which only the tests need"
      done
    fi
    for pkg in $never; do
      ! grep -qxF -- "$pkg" <<<"$got" || fail "$name: $pkg was installed: $calls"
    done
    grep '^apt-get install' <<<"$calls" | grep -q -- ' -y .*--no-install-recommends' ||
      fail "$name: apt-get install without -y --no-install-recommends: $calls"
    for verb in update install; do
      line="$(grep "^apt-get $verb" <<<"$calls")" || fail "$name: apt-get $verb was not run: $calls"
      [[ "$line" == *"[DEBIAN_FRONTEND=noninteractive uid=0]" ]] ||
        fail "$name: apt-get $verb ran without DEBIAN_FRONTEND=noninteractive as root: $line"
    done
    ;;
  not)
    ! grep -qE '^apt-get (update|install)' <<<"$calls" || fail "$name: apt-get installed: $calls"
    ! grep -q '^sudo [^-]' <<<"$calls" || fail "$name: sudo ran: $calls"
    ;;
  esac
  if [ "$want_apt" = sudo ]; then
    # The announcement, whole, before the first thing sudo runs.
    first_sudo="$(grep -n '^\[sudo runs:' <<<"$out" | head -1 | cut -d: -f1)" || true
    announced="installing with sudo: $(paste -sd' ' <<<"$got")"
    told="$(grep -nxF -- "$announced" <<<"$out" | head -1 | cut -d: -f1)" || true
    [ -n "$told" ] && [ -n "$first_sudo" ] && [ "$told" -lt "$first_sudo" ] ||
      fail "$name: not told '$announced' before sudo ran: $out"
    [ "$terminal" = yes ] || grep -qx 'sudo -n true' <<<"$calls" || fail "$name: sudo was not asked whether it needs a password: $calls"
  else
    ! grep -q '^sudo [^-]' <<<"$calls" || fail "$name: sudo ran: $calls"
  fi
  if [ "$want_apt" = not ] && [ "$want_rc" != 0 ]; then
    by_hand="$(grep -F "apt-get install --no-install-recommends" <<<"$out")" ||
      fail "$name: the message does not say how to install by hand: $out"
    for pkg in "${missing[@]}"; do
      [[ " $by_hand " == *" $pkg "* ]] || fail "$name: the message does not name $pkg to install by hand: $out"
    done
    [ "$sudo" = none ] && reason="sudo is not installed" || reason="sudo does not run here without a password"
    grep -qF "$reason" <<<"$out" || fail "$name: the message does not say '$reason': $out"
  fi

  if [ "$set" = test ] && [ "$want_rc" = 0 ]; then
    grep -qE "^apt-get download -qq( -o [^ ]+)? openssh-server \[.*uid=$uid\]" <<<"$calls" ||
      fail "$name: openssh-server was not downloaded as uid $uid: $calls"
    grep -q "^dpkg -x .deps/debs/openssh-server_.*\.deb .deps/openssh-server.new \[uid=$uid\]" <<<"$calls" ||
      fail "$name: openssh-server was not unpacked into .deps/ as uid $uid: $calls"
    [ -x "$tree/.deps/openssh-server/usr/sbin/sshd" ] || fail "$name: no sshd in .deps/openssh-server"
    grep -qx "npm ci .* \[uid=$uid PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1\]" <<<"$calls" ||
      fail "$name: the npm packages were not installed as uid $uid without a browser download: $calls"
    # Run again: the package is the same, so nothing is fetched again.
    : >"$work/calls"
    PATH="$bin" bash "$tree/tools/install-deps.sh" "$set" </dev/null >/dev/null 2>&1 || fail "$name: the second run failed"
    ! grep -qE '^apt-get download -qq|^dpkg -x|^npm' "$work/calls" ||
      fail "$name: the second run fetched sshd or the npm packages again: $(cat "$work/calls")"
  else
    ! grep -qE '^apt-get download|^dpkg -x|^npm' <<<"$calls" || fail "$name: sshd or the npm packages were fetched: $calls"
  fi
  if [ "$want_useradd" = yes ]; then
    grep -q '^useradd --system .* sshd$' <<<"$calls" || fail "$name: the user sshd was not added: $calls"
  else
    ! grep -q '^useradd' <<<"$calls" || fail "$name: useradd ran: $calls"
  fi
  echo "$name: exit code $rc; installed: $(paste -sd' ' <<<"$got")"
done
echo "ok"
