"""The front started by socket activation, as a systemd socket unit starts
it: systemd-socket-activate listens, starts `trovhost serve` on the first
call with the listening sockets (LISTEN_FDS) and a notification socket of
the check's own (NOTIFY_SOCKET, as for Type=notify).  A telnet caller
reaches the host menu, visits the module and leaves; callers still on
when SIGTERM comes (at the menu and in the module) are told the BBS is
shutting down, the node is given back and the front ends with exit code
0.  Then the same with two sockets, telnet and rlogin, and an RLogin
caller; and with the log going to a stream JOURNAL_STREAM names, in the
journal's form."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import SocketCaller, TelnetCaller, fail  # noqa: E402
from host import enter_module, leave_module, log_in, new_game, no_locks, processes_in  # noqa: E402

host.setup(sys.argv, "trovdm-activation-")


def free_port():
    """A port of 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Manager:
    """The service manager's notification socket: a datagram socket with an
    abstract name, as systemd's own is."""

    def __init__(self):
        self.name = "@trov-activation-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.got = []

    def wait(self, state, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if any(state in m.split("\n") for m in self.got):
                return
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                self.got.append(self.sock.recv(4096).decode("utf-8", "replace"))
        fail("the service manager was never told %s; it was told %r" % (state, self.got))

    def close(self):
        self.sock.close()


class ActivatedFront:
    """systemd-socket-activate with a socket for each name, the front
    started by it on the first connection; its standard output and error
    to a file."""

    def __init__(self, game, names, *options, journal=False):
        self.manager = Manager()
        # A free port may be taken by another program before
        # systemd-socket-activate binds it: then again on others.
        for attempt in range(5):
            if self._start(game, names, options, journal, attempt):
                return
        fail("systemd-socket-activate never listened; its output:\n%s" % self.log())

    def _start(self, game, names, options, journal, attempt):
        self.ports = {name: free_port() for name in names}
        self.log_path = os.path.join(host.work, "front-%s-%d.log" % ("-".join(names), attempt))
        env = dict(os.environ, NOTIFY_SOCKET=self.manager.name)
        # An installed front runs the trovdm beside it; a front of the
        # build's is told where the build's is.
        if not (os.environ.get("TROVHOST_BIN") and not os.environ.get("TROVDM_BIN")):
            env["TROVDM"] = host.trovdm
        self.log_file = open(self.log_path, "wb")
        if journal:
            st = os.fstat(self.log_file.fileno())
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        argv = ["systemd-socket-activate"]
        # It hands on only what it is told to (and TERM, PATH, USER, HOME),
        # as a unit's clean environment does: the check's runtime
        # directory, the sanitizers' options of a sanitized build.
        passed = ["NOTIFY_SOCKET", "TROVDM", "JOURNAL_STREAM", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                  "LSAN_OPTIONS"]
        argv += ["--setenv=%s=%s" % (k, env[k]) for k in passed if k in env]
        for name in names:
            argv += ["-l", "127.0.0.1:%d" % self.ports[name]]
        argv += ["--fdname=" + ":".join(names), host.trovhost, "serve", game] + list(options)
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        host.fronts.append(self.proc)
        # systemd-socket-activate says where it listens once it does.
        listening = "Listening on 127.0.0.1:%d" % self.ports[names[-1]]
        end = time.time() + 15
        while time.time() < end and listening not in self.log() and self.proc.poll() is None:
            time.sleep(0.05)
        if listening in self.log():
            return True
        if self.proc.poll() is None:
            fail("systemd-socket-activate did not listen in 15 s; its output:\n%s" % self.log())
        self.log_file.close()
        return False

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=15.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log():
                return
            if self.proc.poll() is not None and text not in self.log():
                break
            time.sleep(0.05)
        fail("the front never logged %r; its log:\n%s" % (text, self.log()))

    def stop(self):
        """SIGTERM, as systemctl stop sends it: the front must end by itself
        with exit code 0."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the front did not stop on SIGTERM; its log:\n%s" % self.log())
        if code != 0:
            fail("the front ended with exit code %d; its log:\n%s" % (code, self.log()))
        self.manager.wait("STOPPING=1")
        self.manager.close()
        self.log_file.close()


class RloginCaller(SocketCaller):
    """Another board's door-game client: the RLogin opening on a plain
    connection, then the caller's bytes as they are."""

    def __init__(self, port, user, terminal="ansi/38400"):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(b"\0board\0" + user.encode("ascii") + b"\0" + terminal.encode("ascii") + b"\0")
        super().__init__(sock, "cp437")


def lines_of(log):
    """The front's own lines: systemd-socket-activate's are left out."""
    return [line for line in log.splitlines() if not line.startswith(("Listening on", "Communication attempt",
                                                                       "Execing"))]


def ended_cleanly(front, game, callers, what):
    """After the stop: every caller was told and hung up on, no process of
    the front's is left in the game directory, no claim or lock left."""
    for c, where in callers:
        c.drain(1.0)
        if b"The BBS is shutting down." not in c.view.raw:
            fail("%s: the caller %s was not told the BBS is shutting down" % (what, where))
        if not c.closed:
            fail("%s: the line of the caller %s stayed open" % (what, where))
    left = processes_in(game)
    if left:
        fail("%s: processes left in the game directory: %s" % (what, left))
    no_locks(game, what)


def one_telnet_socket():
    """One socket named telnet: started on the first call, the menu, a
    visit and back; a second caller in the module when the stop comes."""
    game = new_game("telnet")
    front = ActivatedFront(game, ["telnet"], "--nodes", "2")
    if "trovhost" in front.log():
        fail("the front started before anyone called:\n%s" % front.log())
    first = TelnetCaller(front.ports["telnet"])
    first.wait_after(0, b"What is your name? ")
    front.manager.wait("READY=1")
    front.wait_log("serving %s on 127.0.0.1:%d (systemd's socket), nodes 1-2" % (game, front.ports["telnet"]))
    at = log_in(first, "Moth")
    at = enter_module(first, at)
    at = leave_module(first, at)
    first.type("q")
    first.wait_after(at, b"Goodbye.")
    front.wait_log("node 1: Moth left")
    # Still listening after the first call: the next caller gets node 1
    # again and is in the module when the front is stopped; another waits
    # at the menu.
    second = TelnetCaller(front.ports["telnet"])
    second.wait_after(0, b"TROV  -  node 1")
    enter_module(second, log_in(second, "Tansy"))
    third = TelnetCaller(front.ports["telnet"])
    third.wait_after(0, b"TROV  -  node 2")
    log_in(third, "Moth")
    front.stop()
    ended_cleanly(front, game, [(second, "in the module"), (third, "at the menu")], "telnet")
    log = front.log()
    for expected in ("node 1: the module ended (by the front's shutdown)", "node 1: Tansy left", "node 2: Moth left",
                     "notice: stopped"):
        if expected not in log:
            fail("the front's log lacks %r:\n%s" % (expected, log))
    # Not the journal: each line of the front's carries its time and level.
    stamped = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d trovhost: (error|warning|notice|info): \S")
    for line in lines_of(log):
        if not stamped.match(line):
            fail("a log line of the front's without its time and level: %r" % line)


def telnet_and_rlogin_sockets():
    """Two sockets, telnet and rlogin (--port and --rlogin given as well
    give way to them): a telnet caller starts the front, a board's RLogin
    caller goes straight to the host menu on the other socket."""
    game = new_game("two")
    front = ActivatedFront(game, ["telnet", "rlogin"], "--nodes", "2", "--port", "0", "--rlogin", "0")
    telnet = TelnetCaller(front.ports["telnet"])
    telnet.wait_after(0, b"What is your name? ")
    front.manager.wait("READY=1")
    front.wait_log("RLogin on 127.0.0.1:%d (systemd's socket) from 127.0.0.1" % front.ports["rlogin"])
    front.wait_log("--port 0 is not used: the telnet socket is systemd's")
    front.wait_log("--rlogin 0 is not used: the rlogin socket is systemd's")
    board = RloginCaller(front.ports["rlogin"], "[DUSK]Moth")
    board.wait_after(0, b"Your choice: ")
    front.wait_log("an RLogin call from 127.0.0.1 for [DUSK]Moth")
    log_in(telnet, "Tansy")
    front.stop()
    ended_cleanly(front, game, [(telnet, "on telnet"), (board, "on RLogin")], "two sockets")


def the_journals_form():
    """JOURNAL_STREAM names the stream the front's output goes to: every
    line starts with its level as <N> and carries no time stamp."""
    game = new_game("journal")
    front = ActivatedFront(game, ["telnet"], journal=True)
    c = TelnetCaller(front.ports["telnet"])
    log_in(c, "Moth")
    front.wait_log("<6>node 1: Moth (player ")
    front.stop()
    ended_cleanly(front, game, [(c, "at the menu")], "journal")
    lines = lines_of(front.log())
    if not lines or not lines[0].startswith("<5>serving %s on 127.0.0.1:" % game):
        fail("the first line is not the journal's notice of where the front serves: %r" % lines[:1])
    for line in lines:
        if not re.match(r"<[3-7]>\S", line) or re.search(r"\d\d:\d\d:\d\d", line):
            fail("a line not in the journal's form: %r" % line)
    if lines[-1] != "<5>stopped":
        fail("the last line is not the journal's notice of the stop: %r" % lines[-1])


try:
    for test in (one_telnet_socket, telnet_and_rlogin_sockets, the_journals_form):
        started = time.time()
        test()
        print("ok %s (%.1f s)" % (test.__name__, time.time() - started))
finally:
    host.cleanup()
