"""Debian's rlogin client (rsh-client's netkit rlogin) in a pseudo-terminal
as another board's door-game client: `rlogin -l "[DUSK]Moth" -p PORT` on
the front's RLogin side goes straight to the host menu (no login prompt,
no probe for an "ansi" terminal), a visit of the real module and back,
the board's tag in who is online, then quit, and rlogin ends.  The same
board and name again is the same player; a plain name is the game's own.

rlogin binds a privileged source port (rcmd), which takes root or its
setuid bit: the check is skipped, with the reason, where it cannot."""

import os
import re
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import PtyLine, fail  # noqa: E402
from host import Front, enter_module, leave_module, name_of, new_game, no_locks, players  # noqa: E402

host.setup(sys.argv, "trovdm-rlogin-")


def skip(reason):
    print("SKIP: " + reason)
    host.cleanup()
    sys.exit(77)


def rlogin_path():
    for d in os.environ.get("PATH", "").split(":"):
        path = os.path.join(d, "rlogin")
        if os.access(path, os.X_OK):
            return os.path.realpath(path)
    return None


class RloginCaller(PtyLine):
    """rlogin with a pseudo-terminal as its terminal."""

    def __init__(self, port, user, term="ansi"):
        super().__init__()
        env = dict(os.environ, TERM=term)
        self.proc = subprocess.Popen(["rlogin", "-p", str(port), "-l", user, "127.0.0.1"], env=env,
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True)

    def gone(self, timeout=10.0):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def rlogin_port(front):
    found = re.search(r"RLogin on 127\.0\.0\.1:(\d+) from 127\.0\.0\.1", front.lines[0])
    if not found:
        fail("the front did not say where it listens for RLogin: %r" % front.lines[0])
    return int(found.group(1))


def call(front, port, user):
    """An rlogin call that reaches the host menu (or a skip, where rlogin
    cannot take its privileged port)."""
    c = RloginCaller(port, user)
    try:
        return c, c.wait_after(0, b"Your choice: ", timeout=15)
    except AssertionError:
        shown = bytes(c.view.raw)
        c.stop()
        if b"Permission denied" in shown:
            skip("rlogin cannot bind a privileged source port here (not root, and its setuid bit does not "
                 "take effect): %r" % shown.strip()[-200:])
        fail("rlogin as %s never reached the host menu: %r\nthe front's log:\n%s" % (user, shown[-600:], front.log()))


def main():
    path = rlogin_path()
    if os.geteuid() != 0 and path is not None:
        st = os.stat(path)
        if not (st.st_mode & stat.S_ISUID and st.st_uid == 0):
            skip("rlogin needs a privileged source port: not root, and %s is not setuid root" % path)
    game = new_game("rlogin")
    before = len(players(game))
    front = Front(game, "--nodes", "2", "--rlogin", "0")
    port = rlogin_port(front)

    c, at = call(front, port, "[DUSK]Moth")
    # Straight to the menu: no name asked, the board's player made, and no
    # probe for an ANSI-BBS terminal (code page 437 frames).
    if b"What is your name?" in c.view.raw or b"\x1b[6n" in c.view.raw:
        fail("the RLogin caller was asked for a name or probed: %r" % bytes(c.view.raw[:300]))
    if b"\xcd\xcd\xcd\xcd" not in c.view.raw:
        fail("no code page 437 frame for an ansi terminal")
    c.wait_for("TROV, node 1: Moth-DUSK, 60 minutes left")
    front.wait_log("an RLogin call from 127.0.0.1 for [DUSK]Moth, terminal ansi/")
    front.wait_log("node 1: terminal ansi from the RLogin opening: code page 437, no probe")
    records = players(game)
    # The demo game has a Moth of its own: the board's Moth is another player.
    if len(records) != before + 1 or name_of(records[-1]) != "Moth-DUSK":
        fail("the board's Moth is not a new player Moth-DUSK: %s" % [name_of(r) for r in records])
    c.type("w")
    at = c.wait_after(at, b"Your choice: ")
    c.wait_for("Moth-DUSK [DUSK]")
    at = enter_module(c, at)
    at = leave_module(c, at)
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    if not c.gone():
        fail("rlogin did not end after the goodbye")
    front.wait_log("node 1: Moth-DUSK left")

    # The same board and name again: the same record, nothing new made.
    c, at = call(front, port, "[DUSK]moth")
    c.wait_for("TROV, node 1: Moth-DUSK")
    if len(players(game)) != before + 1:
        fail("the same board's player was made again")
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    c.gone()
    # A plain name is a player of the game's own: the demo game's Moth.
    c, at = call(front, port, "Moth")
    c.wait_for("TROV, node 1: Moth, 60 minutes left")
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    c.gone()
    front.stop()
    no_locks(game, "rlogin")


try:
    main()
finally:
    host.cleanup()
print("ok")
