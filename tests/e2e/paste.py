"""A caller pastes 64 KB at the menu's prompt, without Enter: the line keeps
255 characters but echoes every key, so all of the paste must come back,
whole and in order, through both drivers (the UART driver on the machine's
16550A at 115200 baud, and the FOSSIL driver), with the caller on a socket,
on a pair of pipes and on a pseudo-terminal.  Through the UART the paste
takes as long as the line's speed allows (a character time each, start
bit, eight data bits and a stop bit) and not much longer; through either
driver it must not take much longer than the line's time.  Then Enter, the
menu again, and the caller leaves: the visit ends with exit code 0.

The six visits run at once; each reads the echo as it comes, as a terminal
would, so nothing is held up by an unread screen."""

import os
import pty
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from caller import strip_telnet  # noqa: E402

trovdm, trovhost = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
work = tempfile.mkdtemp(prefix="trovdm-paste-")

PASTE_SIZE = 64 * 1024
# The chip as the BBS hands it over: 115200 baud, 8N1.
CHARACTER_TIME = 10 / 115200.0
LINE_TIME = PASTE_SIZE * CHARACTER_TIME
# Not faster than the line: the first character may arrive at once, every
# other one a character time after the one before.
UART_FLOOR = (PASTE_SIZE - 1) * CHARACTER_TIME * 0.99
# Not much slower: the line's time and a margin for a loaded machine that
# runs six visits and other tests beside each other.
CEILING = 1.5 * LINE_TIME + 2.0
PROMPT = b" Well? "


def make_paste():
    # Printable characters only: no Enter, no Backspace (DEL arrives as
    # Backspace), no telnet escape.
    rng = random.Random(20240607)
    return bytes(rng.randrange(32, 127) for _ in range(PASTE_SIZE))


PASTE = make_paste()


def new_game(name, driver):
    game = os.path.join(work, name)
    subprocess.run([trovhost, "init", game], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"))
    subprocess.run([trovhost, "drop", game, "1", "1", "1", driver, "60"], check=True)
    return game


class Visit:
    """One visit of trovdm with its caller's end: start, read, write, end."""

    def __init__(self, binding, driver):
        self.label = "%s %s" % (driver, binding)
        self.binding = binding
        self.game = new_game("%s-%s" % (driver, binding), driver)
        self.received = bytearray()
        self.telnet_pending = b""
        env = dict(os.environ, TROV_CONSOLE="none", TROV_SHARE="off")
        if binding == "socket":
            ours, theirs = socket.socketpair()
            env["TROV_COM1"] = "fd:%d" % theirs.fileno()
            self.proc = subprocess.Popen([trovdm, "1"], cwd=self.game, env=env, pass_fds=[theirs.fileno()],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            theirs.close()
            self.sock = ours
            self.read_fd = self.write_fd = ours.fileno()
        elif binding == "pipes":
            env.pop("TROV_COM1", None)
            self.proc = subprocess.Popen([trovdm, "1"], cwd=self.game, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
            self.read_fd = self.proc.stdout.fileno()
            self.write_fd = self.proc.stdin.fileno()
        else:
            env.pop("TROV_COM1", None)
            master, slave = pty.openpty()
            self.proc = subprocess.Popen([trovdm, "1"], cwd=self.game, env=env, stdin=slave, stdout=slave,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(slave)
            self.read_fd = self.write_fd = master

    def pump(self, timeout):
        r, _, _ = select.select([self.read_fd], [], [], timeout)
        if not r:
            return True
        try:
            data = os.read(self.read_fd, 65536)
        except OSError:  # a pseudo-terminal whose other side has gone
            data = b""
        if not data:
            return False
        if self.binding == "socket":
            data, self.telnet_pending = strip_telnet(self.telnet_pending + data)
        self.received += data
        return True

    def wait_for(self, text, start, timeout):
        end = time.time() + timeout
        while time.time() < end:
            at = self.received.find(text, start)
            if at >= 0:
                return at + len(text)
            if not self.pump(0.05):
                break
        raise AssertionError("%s: never saw %r; last received: %r" % (self.label, text, bytes(self.received[-300:])))

    def write_all(self, data):
        view = memoryview(data)
        try:
            while view:
                _, w, _ = select.select([], [self.write_fd], [], 1.0)
                if w:
                    view = view[os.write(self.write_fd, view[:4096]):]
        except OSError:  # the program has gone; the reader reports it
            pass

    def enter(self, keys=b""):
        # Enter as the binding's terminal sends it: CR LF on a telnet line.
        self.write_all(keys + (b"\r\n" if self.binding == "socket" else b"\r"))

    def finish(self, timeout=15.0):
        """The exit code, reading what comes meanwhile; None when the
        program did not end."""
        end = time.time() + timeout
        while self.proc.poll() is None and time.time() < end:
            if not self.pump(0.05):
                break
        try:
            return self.proc.wait(max(0.0, end - time.time()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def paste_at_the_prompt(binding, driver, results):
    label = "%s %s" % (driver, binding)
    try:
        visit = Visit(binding, driver)
    except (OSError, subprocess.CalledProcessError) as error:
        results[label] = AssertionError("%s: could not start: %s" % (label, error))
        return
    try:
        after_prompt = visit.wait_for(PROMPT, 0, 20.0)
        start = time.time()
        writer = threading.Thread(target=visit.write_all, args=(PASTE,))
        writer.start()
        # A paste that stops coming back for a while has been lost.
        last_progress, have = time.time(), 0
        while len(visit.received) - after_prompt < PASTE_SIZE and time.time() - last_progress < 5.0:
            if not visit.pump(0.05):
                break
            if len(visit.received) != have:
                last_progress, have = time.time(), len(visit.received)
        took = time.time() - start
        writer.join(5)
        echo = bytes(visit.received[after_prompt:after_prompt + PASTE_SIZE])
        if echo != PASTE:
            same = next((i for i, (a, b) in enumerate(zip(echo, PASTE)) if a != b), min(len(echo), PASTE_SIZE))
            raise AssertionError("%s: %d of %d bytes echoed, the first %d as pasted" %
                                 (visit.label, len(echo), PASTE_SIZE, same))
        # Enter ends the line: the menu asks again, and 2 leaves.
        visit.enter()
        parting = visit.wait_for(PROMPT, after_prompt + PASTE_SIZE, 20.0)
        visit.enter(b"2")
        visit.wait_for(b"Any KEY to Continue", parting, 20.0)
        visit.write_all(b"x")
        code = visit.finish()
        if code != 0:
            raise AssertionError("%s: exit code %r" % (visit.label, code))
        results[visit.label] = took
    except Exception as error:  # noqa: BLE001 - every failure is reported, and the program ended
        results[visit.label] = error if isinstance(error, AssertionError) else AssertionError(
            "%s: %r" % (visit.label, error))
        if visit.proc.poll() is None:
            visit.proc.kill()
            visit.proc.wait()


results = {}
threads = []
for binding in ("socket", "pipes", "pty"):
    for driver in ("UART", "FOSSIL"):
        thread = threading.Thread(target=paste_at_the_prompt, args=(binding, driver, results))
        thread.start()
        threads.append(thread)
for thread in threads:
    thread.join()

failures = []
for label in sorted(results):
    outcome = results[label]
    if isinstance(outcome, AssertionError):
        failures.append(str(outcome))
        continue
    print("%-13s 64 KB echoed in %.2f s (the line's time %.2f s)" % (label, outcome, LINE_TIME))
    if outcome > CEILING:
        failures.append("%s: took %.2f s, more than %.2f s" % (label, outcome, CEILING))
    if label.startswith("UART") and outcome < UART_FLOOR:
        failures.append("%s: took %.2f s, faster than the line allows (%.2f s)" % (label, outcome, UART_FLOOR))
if len(results) != len(threads):
    failures.append("only %d of %d visits reported" % (len(results), len(threads)))
if failures:
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1)
shutil.rmtree(work)
print("ok")
