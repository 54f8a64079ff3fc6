# The package's maintainer scripts as dpkg runs them on a first install, an
# upgrade, a removal and a purge (not a check of its own: run by
# debian_package.sh inside a mount namespace of its own).  Arguments: the
# unpacked package, its control files, a work folder.
set -euo pipefail
root="$1" control="$2" work="$3"
game=/var/games/trov-duskmire

fail() {
  echo "FAIL: maintainer scripts: $*"
  exit 1
}

mkdir -p "$work/bin"
mount -t tmpfs tmpfs /var
mount -t tmpfs tmpfs /run
# The scripts take steps for systemd only where it runs.
mkdir -p /run/systemd/system
mount --bind "$root/usr/games" /usr/games
cp /etc/group "$work/group"
echo "trovhost:x:0:" >>"$work/group"
mount --bind "$work/group" /etc/group

# Stand-ins: each logs its arguments; the user trovhost is there.
log="$work/log"
: >"$log"
for tool in adduser deb-systemd-helper deb-systemd-invoke systemctl systemd-tmpfiles; do
  cat >"$work/bin/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"$log"
# A unit was enabled before (was-enabled) unless the package never set it up.
[ "$tool \$1" != "deb-systemd-helper debian-installed" ]
TOOL
  chmod +x "$work/bin/$tool"
done
real_getent="$(type -P getent)"
cat >"$work/bin/getent" <<TOOL
#!/bin/sh
if [ "\$1 \$2" = "passwd trovhost" ]; then echo "trovhost:x:0:0::/nonexistent:/usr/sbin/nologin"; exit 0; fi
exec $real_getent "\$@"
TOOL
chmod +x "$work/bin/getent"
export PATH="$work/bin:$PATH"

# run SCRIPT ARGS...: the script as dpkg runs it; the log of this run.
run() {
  : >"$log"
  "$control/$1" "${@:2}" >"$work/out" 2>&1 || fail "$* ended with $?: $(cat "$work/out")"
}
logged() { grep -qxF "$1" "$log" || fail "$2: no \"$1\" in: $(cat "$log")"; }
not_logged() { ! grep -qF "$1" "$log" || fail "$2: \"$1\" in: $(cat "$log")"; }
snapshot() { (cd "$game" && find . -printf '%p %m %g\n' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort); }

# The first install: the game directory as `trovhost init --group` makes it.
gid="$(getent group trovhost | cut -d: -f3)"
run postinst configure
[ -d "$game" ] || fail "the first install made no $game"
[ "$(stat -c '%a %g' "$game")" = "2770 $gid" ] ||
  fail "$game is $(stat -c '%a %g' "$game"), not the group's ($gid) with mode 2770"
for file in player.dat 3rdparty.dat lognow.txt mail1.dat; do
  [ "$(stat -c '%a %g' "$game/$file")" = "660 $gid" ] || fail "$file is $(stat -c '%a %g' "$game/$file")"
done
[ "$(stat -c %s "$game/player.dat")" = $((5 * 236)) ] || fail "player.dat is not five players"
grep -q "TROVDM.EXE" "$game/3rdparty.dat" || fail "the module is not in 3rdparty.dat"
logged "systemd-tmpfiles --create trov-duskmire.conf" "the first install"
logged "deb-systemd-helper enable trovhost.socket" "the first install"
logged "deb-systemd-invoke start trovhost.socket" "the first install"
not_logged "enable trovhost-rlogin.socket" "the first install"
not_logged "trovhost.service" "the first install"

# A player more, then an upgrade: the game is kept as it is.
/usr/games/trovhost add "$game" Newt >/dev/null
before="$(snapshot)"
run prerm upgrade 1.0.0-1
not_logged "stop" "the upgrade's prerm"
run postinst configure 1.0.0-1
[ "$(snapshot)" = "$before" ] || fail "the upgrade changed the game directory"
logged "deb-systemd-invoke restart trovhost.socket" "the upgrade"
logged "deb-systemd-invoke try-restart trovhost-rlogin.socket trovhost.service" "the upgrade"

# A removal keeps the game; a purge alone removes it.
run prerm remove
logged "deb-systemd-invoke stop trovhost-rlogin.socket trovhost.socket trovhost.service" "the removal"
run postrm remove
[ "$(snapshot)" = "$before" ] || fail "the removal changed the game directory"
run postrm purge
[ ! -e "$game" ] || fail "the purge left $game"
logged "deb-systemd-helper purge trovhost-rlogin.socket trovhost.socket" "the purge"
echo "maintainer scripts: install, upgrade, removal and purge as they should be"
