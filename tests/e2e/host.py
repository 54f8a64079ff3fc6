"""The host stand-in in end-to-end checks: game directories, fronts
(trovhost serve) with their logs, and a caller's steps at the host's
prompts.  setup() names the programs and makes the work directory;
cleanup() stops every front a failing check left running and removes it."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from caller import TelnetCaller, end_front, fail

RECORD = 236
trovdm = trovhost = work = None
fronts = []  # every front started, so that a failing check leaves none running


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def fast_clock(speed):
    """The environment for a program whose clocks, its steady clock and its
    waits included, run `speed` times as fast (libfaketime), so minutes of
    a limit pass in seconds; None when libfaketime is not installed."""
    if not os.path.exists(FAKETIME_LIBRARY):
        return None
    options = os.environ.get("ASAN_OPTIONS", "")
    # The sanitizer runtime wants to be loaded first; libfaketime is
    # preloaded ahead of it, which is harmless for what it intercepts.
    return dict(os.environ, LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME="+0 x%d" % speed,
                ASAN_OPTIONS=(options + ":" if options else "") + "verify_asan_link_order=0")


def setup(argv, prefix):
    global trovdm, trovhost, work
    trovdm, trovhost = argv[1], argv[2]
    work = tempfile.mkdtemp(prefix=prefix)
    # The programs started here keep their screen sockets in a runtime
    # directory of the check's own.
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "run")
    os.mkdir(os.environ["XDG_RUNTIME_DIR"], 0o700)


def screen_socket(game, node):
    """Where a visit on `node` of `game` publishes its screen (the runtime
    directory, named from the game directory's device and inode)."""
    st = os.stat(game)
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "trovdm-%d-%d.%d.screen" % (st.st_dev, st.st_ino, node))


def cleanup():
    for proc in fronts:
        end_front(proc)
    shutil.rmtree(work, ignore_errors=True)


class Front:
    """trovhost serve on a game directory, with its log collected."""

    def __init__(self, game, *options, env=None):
        env = dict(os.environ if env is None else env, TROVDM=trovdm)
        self.proc = subprocess.Popen([trovhost, "serve", game, "--port", "0"] + list(options), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        fronts.append(self.proc)
        self.lines = []
        first = self.proc.stdout.readline()
        self.lines.append(first)
        found = re.search(r"127\.0\.0\.1:(\d+)", first)
        if not found:
            fail("serve did not say where it listens: %r" % first)
        self.port = int(found.group(1))
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def log(self):
        return "".join(self.lines)

    def wait_log(self, text, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log():
                return
            time.sleep(0.05)
        fail("the front never logged %r; its log:\n%s" % (text, self.log()))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("serve did not stop on SIGTERM")
        if code != 0:
            fail("serve ended with exit code %d" % code)
        self.reader.join(2)


def new_game(name, players=None):
    game = os.path.join(work, name)
    args = [trovhost, "init", game] + ([str(players)] if players else [])
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"))
    return game


def connect(front):
    c = TelnetCaller(front.port)
    c.wait_after(0, b"What is your name? ")
    return c


def node_of(c):
    found = re.search(rb"TROV  -  node (\d+)", bytes(c.view.raw))
    return int(found.group(1)) if found else None


def log_in(c, name, new=False):
    at = c.mark()
    c.type(name + "\r")
    if new:
        at = c.wait_after(at, b"Start a new player? (Y/N) ")
        c.type("y")
    return c.wait_after(at, b"Your choice: ")


def enter_module(c, at):
    c.type("p")
    return c.wait_after(at, b"Well? ")


def leave_module(c, at):
    """From the outside menu back to the host menu."""
    c.type("2\r")
    at = c.wait_after(at, b"Any KEY to Continue", timeout=20)
    c.type(" ")
    return c.wait_after(at, b"Your choice: ")


def players(game):
    with open(os.path.join(game, "player.dat"), "rb") as f:
        data = f.read()
    if len(data) % RECORD:
        fail("player.dat has %d bytes, not whole records" % len(data))
    return [data[i:i + RECORD] for i in range(0, len(data), RECORD)]


def name_of(record):
    return record[1:1 + record[0]].decode("cp437")


def processes_in(game):
    """Process ids whose current directory is the game directory."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.realpath(os.readlink("/proc/%s/cwd" % pid)) == os.path.realpath(game):
                found.append(pid)
        except OSError:
            pass
    return found


def no_locks(game, what):
    """No lock file, no temporary file and no node claim is left."""
    left = [n for n in os.listdir(game) if n.endswith(("X", ".new", ".claim", ".take"))]
    if left:
        fail("%s: files left behind: %s" % (what, left))
