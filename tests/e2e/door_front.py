"""The host stand-in as a door (trovhost door) for one caller a BBS hands
over: on standard input and output (a pseudo-terminal, as sshd gives a
forced command) with the name asked for or given, the host menu and a
visit of the real module, and the exit back to the BBS."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import PtyCaller, fail  # noqa: E402
from host import enter_module, leave_module, name_of, new_game, no_locks, players  # noqa: E402

host.setup(sys.argv, "trovdm-door-")
doors = []  # every door started, so that a failing check leaves none running


def door(game, *args):
    env = dict(os.environ, TROVDM=host.trovdm)
    c = PtyCaller([host.trovhost, "door", game] + list(args), host.work, env)
    doors.append(c.proc)
    return c


def ends_with(c, code, what):
    try:
        got = c.proc.wait(10)
    except Exception:
        fail("%s: the door did not end" % what)
    if got != code:
        fail("%s: the door ended with exit code %s, not %d; screen:\n%s" % (what, got, code, c.view.text()))


def stdio_door_asks_the_name_and_plays():
    """--stdio without --user asks the name as the front does, claims the
    lowest free node, and the host menu runs a whole visit of the module
    on the caller's terminal; Q ends the door with exit code 0 and the
    terminal as it found it."""
    game = new_game("stdio")
    c = door(game, "--stdio")
    at = c.wait_after(0, b"What is your name? ")
    if b"TROV  -  node 1" not in c.view.raw:
        fail("the door is not on node 1")
    c.type("Moth\r")
    at = c.wait_after(at, b"Your choice: ")
    if not os.path.exists(os.path.join(game, "node.1.claim")) or not os.path.exists(
            os.path.join(game, "player.1.claim")):
        fail("the door holds no claim for node 1 and Moth: %s" % os.listdir(game))
    at = enter_module(c, at)
    if "TROV Duskmire IGM" not in c.view.text():
        fail("the module's first screen is not shown:\n" + c.view.text())
    at = leave_module(c, at)
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    ends_with(c, 0, "quit")
    if not c.termios_restored():
        fail("the terminal was not put back as found")
    no_locks(game, "stdio door")


def stdio_door_with_a_given_user_and_node():
    """--user names the player (a new one is made without a question),
    --node the node, --minutes the call's minutes."""
    game = new_game("user")
    before = players(game)
    c = door(game, "--stdio", "--user", "Ivy Rose", "--node", "7", "--minutes", "5")
    at = c.wait_after(0, b"Your choice: ")
    if b"TROV  -  node 7" not in c.view.raw or b"Ivy Rose, 5 minutes left" not in c.view.raw:
        fail("not on node 7 with 5 minutes:\n" + c.view.text())
    after = players(game)
    if after[:-1] != before or name_of(after[-1]) != "Ivy Rose":
        fail("the new player was not appended: %s" % [name_of(r) for r in after])
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    ends_with(c, 0, "quit with --user")
    no_locks(game, "door with --user")


try:
    for test in (stdio_door_asks_the_name_and_plays, stdio_door_with_a_given_user_and_node):
        started = time.time()
        test()
        print("ok %s (%.1f s)" % (test.__name__, time.time() - started))
finally:
    for proc in doors:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    host.cleanup()
