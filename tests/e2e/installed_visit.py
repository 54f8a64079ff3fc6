"""The programs as installed (a `cmake --install` prefix, or the Debian
package unpacked into a root folder), run from there: the version, a game
made with the installed `trovhost init`, the module entered in its list
with the installed `trovdm INSTALL`, and a telnet caller's visit through
the installed front, which must start the `trovdm` that lies next to it
(no TROVDM, no path of the build)."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import fail  # noqa: E402
from host import Front, connect, enter_module, leave_module, log_in, no_locks, processes_in  # noqa: E402

host.setup(sys.argv, "trovdm-installed-")
trovdm, trovhost = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
# The front is to find the module next to itself.
host.trovdm = ""
os.environ.pop("TROVDM", None)


def version():
    run = subprocess.run([trovhost, "--version"], capture_output=True, text=True, timeout=30)
    if run.returncode != 0 or not re.fullmatch(r"trovhost \(Trov Duskmire\) \d+\.\d+\.\d+\n", run.stdout):
        fail("trovhost --version: exit code %d, %r %r" % (run.returncode, run.stdout, run.stderr))
    return run.stdout.split()[-1]


def game_made_and_visited():
    game = os.path.join(host.work, "game")
    made = subprocess.run([trovhost, "init", game], capture_output=True, text=True, timeout=30)
    if made.returncode != 0 or "ready with 5 players" not in made.stdout:
        fail("the installed trovhost init: exit code %d, %r %r" % (made.returncode, made.stdout, made.stderr))
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"), timeout=30)
    with open(os.path.join(game, "3rdparty.dat"), "rb") as f:
        if b"TROVDM.EXE" not in f.read().upper():
            fail("the installed trovdm INSTALL did not enter the module in 3rdparty.dat")

    front = Front(game)
    c = connect(front)
    at = log_in(c, "Moth")
    at = enter_module(c, at)
    modules = [os.path.realpath("/proc/%s/exe" % pid) for pid in processes_in(game)]
    if trovdm not in modules:
        fail("the visit did not run the installed trovdm %s: programs in the game directory %s" % (trovdm, modules))
    at = leave_module(c, at)
    front.wait_log("node 1: the module ended (exit code 0)")
    c.type("q")
    c.wait_after(at, b"Goodbye.")
    front.wait_log("node 1: Moth left")
    front.stop()
    no_locks(game, "the installed front")


try:
    print("version", version())
    game_made_and_visited()
    print("ok")
finally:
    host.cleanup()
