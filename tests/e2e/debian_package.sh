#!/usr/bin/env bash
# The Debian package, built with CPack from this build folder: lintian finds
# no error in it (its warnings are printed); its control fields, files,
# owners and modes; stripped programs; the units verified by systemd-analyze
# (copies whose paths lead into the unpacked package); the maintainer
# scripts run against a mount namespace of their own (a game directory made
# on the first install as `trovhost init --group` makes one, kept on an
# upgrade and a removal, gone on a purge; the units enabled and started
# through stand-ins for debhelper's tools, so no service starts); and the
# programs unpacked into a fresh root folder (`dpkg -x`), run from there
# (installed_visit.py).
set -euo pipefail
source "$(dirname "$0")/check.bash"
need cpack dpkg-deb lintian systemd-analyze man readelf unshare setsid
need_pyte
source "$(dirname "$0")/work_dir.bash"
build="$(cd "$(dirname "$1")" && pwd)"

[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake (no install rules)"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb="${debs[0]}"
version="$("$build/trovhost" --version | awk '{print $NF}')"
[ "$(basename "$deb")" = "trov-duskmire_${version}-1_amd64.deb" ] || [ "$(dpkg --print-architecture)" != amd64 ] ||
  fail "the package is named $(basename "$deb")"

# lintian: no error; what it warns of is shown.
rc=0
lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || rc=$?
grep -v "running with root privileges" "$work/lintian.txt" | sed 's/^/lintian: /' || true
[ "$rc" = 0 ] && ! grep -q "^E: " "$work/lintian.txt" || fail "lintian found errors (exit code $rc)"

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = trov-duskmire ] || fail "Package: $(field Package)"
[ "$(field Section)" = games ] || fail "Section: $(field Section)"
[ "$(field Version)" = "${version}-1" ] || fail "Version: $(field Version), trovhost --version says $version"
for dependency in adduser libc6 libstdc++6; do
  tr ',' '\n' <<<"$(field Depends)" | awk '{print $1}' | grep -qxF "$dependency" || fail "Depends: $(field Depends) lacks $dependency"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/trovhost ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script has mode $(stat -c %a "$work/control/$script")"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done

# The files: root's, directories 0755, the programs 0755, the rest 0644.
expected="./etc/default/trovhost
./lib/systemd/system/trovhost-rlogin.socket
./lib/systemd/system/trovhost.service
./lib/systemd/system/trovhost.socket
./usr/games/trovdm
./usr/games/trovhost
./usr/lib/tmpfiles.d/trov-duskmire.conf
./usr/share/doc/trov-duskmire/README.md
./usr/share/doc/trov-duskmire/changelog.Debian.gz
./usr/share/doc/trov-duskmire/copyright
./usr/share/doc/trov-duskmire/trovhost.default.example
./usr/share/man/man6/trovdm.6.gz
./usr/share/man/man6/trovhost.6.gz"
expected="$(printf '%s\n' "$expected" && cd "$build/web" && find . -type f -printf './usr/share/trovhost/web/%P\n')"
expected="$(LC_ALL=C sort <<<"$expected")"
dpkg-deb -c "$deb" >"$work/contents"
got="$(awk '$1 !~ /^d/ {print $6}' "$work/contents" | LC_ALL=C sort)"
[ "$got" = "$expected" ] || fail "the package holds:
$got
expected:
$expected"
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is $owner's"
  case "$path" in
    */) want=drwxr-xr-x ;;
    ./usr/games/*) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
done <"$work/contents"

# Unpacked into a fresh root folder.
root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
for program in trovdm trovhost; do
  if readelf -S "$root/usr/games/$program" | grep -qE '\.symtab|\.debug_'; then
    fail "usr/games/$program is not stripped"
  fi
done
zcat "$root/usr/share/doc/trov-duskmire/changelog.Debian.gz" | head -1 | grep -qF "trov-duskmire (${version}-1)" ||
  fail "changelog.Debian.gz does not begin with the entry for ${version}-1"
for page in trovdm trovhost; do
  man --warnings -l "$root/usr/share/man/man6/$page.6.gz" >/dev/null 2>"$work/$page.err" || fail "man -l $page"
  [ ! -s "$work/$page.err" ] || fail "man --warnings on $page.6.gz: $(cat "$work/$page.err")"
done

# The units, verified as copies that lead into the unpacked package (the
# programs must exist for systemd-analyze, and the manual pages that
# Documentation= names are looked up there): nothing said, exit code 0.
mkdir "$work/units"
cp "$root"/lib/systemd/system/* "$work/units/"
sed -i "s#/usr/games/#$root/usr/games/#g" "$work/units"/*
grep -q "^ExecStart=$root/usr/games/trovhost serve /var/games/trov-duskmire " "$work/units/trovhost.service" ||
  fail "trovhost.service does not run trovhost serve on /var/games/trov-duskmire: $(grep ExecStart "$work/units/trovhost.service")"
rc=0
(cd "$work/units" && MANPATH="$root/usr/share/man" systemd-analyze verify trovhost.service trovhost.socket \
  trovhost-rlogin.socket) >"$work/verify.txt" 2>&1 || rc=$?
[ "$rc" = 0 ] && [ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify (exit code $rc): $(cat "$work/verify.txt")"
# Its hardening as systemd-analyze rates it (0 the most protected, 10 none):
# 1.7 with the settings of today; above 2 some were lost.
(cd "$work/units" && systemd-analyze security --offline=yes --threshold=20 --no-pager trovhost.service) \
  >"$work/security.txt" 2>&1 || fail "systemd-analyze security: $(cat "$work/security.txt")"
exposure="$(grep -oE 'Overall exposure level for trovhost.service: [0-9.]+' "$work/security.txt" | awk '{print $NF}')"
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $(cat "$work/security.txt")"
echo "trovhost.service: exposure $exposure (systemd-analyze security)"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "trovhost.service's exposure is $exposure, above 2.0: $(grep '✗' "$work/security.txt")"
for name in telnet:trovhost.socket rlogin:trovhost-rlogin.socket; do
  grep -qx "FileDescriptorName=${name%%:*}" "$work/units/${name#*:}" || fail "${name#*:} is not named ${name%%:*}"
  grep -qx "Service=trovhost.service" "$work/units/${name#*:}" || fail "${name#*:} does not start trovhost.service"
done

# The maintainer scripts, in a mount namespace where /usr/games is the
# package's, /var and /run are empty, the group trovhost exists (id 0: the
# only one a user namespace maps), and debhelper's tools and adduser are
# stand-ins that log what they are asked.
scripts_skipped=""
namespace=(unshare --mount)
[ "$(id -u)" = 0 ] || namespace=(unshare --map-root-user --mount)
if ! "${namespace[@]}" true 2>"$work/unshare.err"; then
  scripts_skipped="a mount namespace cannot be made here ($(cat "$work/unshare.err"))"
else
  "${namespace[@]}" bash "$here/maintainer_scripts.bash" "$root" "$work/control" "$work/scripts" ||
    fail "the maintainer scripts"
fi

# The programs as unpacked, run from there, in a session of their own
# without a controlling terminal, as the service runs them (PrivateDevices:
# the visits need no terminal device).
run="$work/run"
mkdir -m 700 "$run"
XDG_RUNTIME_DIR="$run" setsid --wait /usr/bin/python3 "$here/installed_visit.py" "$root/usr/games/trovdm" "$root/usr/games/trovhost"
# The unpacked front started as its socket unit starts it, with a caller.
if ! command -v systemd-socket-activate >/dev/null; then
  scripts_skipped="${scripts_skipped:+$scripts_skipped; }systemd-socket-activate is missing"
elif ! /usr/bin/python3 -c 'import pyte' 2>/dev/null; then
  scripts_skipped="${scripts_skipped:+$scripts_skipped; }python3-pyte is missing"
else
  XDG_RUNTIME_DIR="$run" /usr/bin/python3 "$here/socket_activation.py" "$root/usr/games/trovdm" \
    "$root/usr/games/trovhost" || fail "the unpacked front under socket activation"
fi
if [ -n "$scripts_skipped" ]; then
  skip "every other part passed; not run: $scripts_skipped"
fi
echo "ok"
