"""A caller for end-to-end tests: talks to the module over a socket (as a
telnet client, or on a plain connection) or over a pseudo-terminal on its standard input and output,
and renders what it receives with a real terminal emulator (pyte).

The caller's terminal answers cursor-position requests (ESC [6n) from the
emulator's cursor, as a real terminal does, unless it is made silent; with
code page 437 (the default) a multi-byte UTF-8 character moves it one
column per byte, so the host's terminal probe finds an ANSI-BBS terminal
of code page 437, and with UTF-8 one column.  A telnet caller answers the
host's questions for the window size (NAWS) and the terminal type when it
is given them, and refuses them otherwise."""

import codecs
import os
import pty
import select
import socket
import subprocess
import sys
import termios
import time

import pyte

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, NAWS = 24, 31


class AnsweringScreen(pyte.Screen):
    """A screen that keeps what the terminal answers (cursor reports)."""

    def __init__(self, columns, lines):
        super().__init__(columns, lines)
        self.answers = ""

    def write_process_input(self, data):
        self.answers += data


class Screen:
    def __init__(self, encoding="cp437"):
        self.screen = AnsweringScreen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = bytearray()
        self.encoding = encoding
        self.decoder = codecs.getincrementaldecoder(encoding)("replace")

    def feed(self, data):
        self.raw += data
        # The module speaks code page 437 (or UTF-8, when the caller's line
        # converts it), and a form feed clears the screen and homes the
        # cursor on an ANSI-BBS terminal.
        parts = self.decoder.decode(bytes(data)).split("\f")
        for i, part in enumerate(parts):
            if i > 0:
                self.screen.erase_in_display(2)
                self.screen.cursor_position()
            self.stream.feed(part)

    def take_answers(self):
        answers, self.screen.answers = self.screen.answers, ""
        return answers.encode("ascii")

    def use_encoding(self, encoding):
        self.encoding = encoding
        self.decoder = codecs.getincrementaldecoder(encoding)("replace")

    def text(self):
        return "\n".join(self.screen.display)

    def row(self, n):
        return self.screen.display[n - 1]

    def cell(self, column, row):
        return self.screen.buffer[row - 1][column - 1]


class Caller:
    """Common part: reading with a deadline and matching the screen."""

    def __init__(self, encoding="cp437", answers=True):
        self.view = Screen(encoding)
        self.closed = False
        self.answers = answers  # the terminal answers cursor-position requests

    def pump(self, timeout):
        data = self._read(timeout)
        if data is None:
            return False
        if data == b"":
            self.closed = True
            return False
        self.view.feed(data)
        answers = self.view.take_answers()
        if answers and self.answers:
            try:
                self._write(answers)
            except OSError:
                pass
        return True

    def wait_for(self, text, timeout=20.0, on_chunk=None):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.view.text():
                return True
            if on_chunk is not None:
                on_chunk(self.view)
            if self.closed:
                break
            self.pump(0.05)
        raise AssertionError("never saw %r; screen:\n%s" % (text, self.view.text()))

    def mark(self):
        """Where the bytes received so far end, for wait_after."""
        return len(self.view.raw)

    def wait_after(self, mark, text, timeout=20.0):
        """Waits for `text` (bytes) to arrive after `mark`; returns where it
        ends, for the next wait."""
        end = time.time() + timeout
        while True:
            at = self.view.raw.find(text, mark)
            if at >= 0:
                return at + len(text)
            if self.closed or time.time() > end:
                break
            self.pump(0.05)
        tail = bytes(self.view.raw[mark:])[-600:]
        raise AssertionError("never saw %r; received after the mark:\n%r" % (text, tail))

    def type(self, keys, gap=0.05):
        for ch in keys:
            self._write(ch.encode("cp437"))
            time.sleep(gap)

    def drain(self, timeout=2.0):
        end = time.time() + timeout
        while time.time() < end and not self.closed:
            self.pump(0.05)


def strip_telnet(buf, on_do=None, on_subnegotiation=None):
    """What the far end sent with its telnet commands taken out: the text,
    and what is left of a command split at the end of `buf` (give it back in
    front of the next read).  `on_do(option)` hears each DO, and
    `on_subnegotiation(body)` each SB ... IAC SE."""
    out = bytearray()
    i = 0
    while i < len(buf):
        b = buf[i]
        if b != IAC:
            out.append(b)
            i += 1
            continue
        if i + 1 >= len(buf):
            break
        cmd = buf[i + 1]
        if cmd == IAC:
            out.append(IAC)
            i += 2
        elif cmd in (DO, DONT, WILL, WONT):
            if i + 2 >= len(buf):
                break
            if cmd == DO and on_do is not None:
                on_do(buf[i + 2])
            i += 3
        elif cmd == SB:
            end = buf.find(bytes([IAC, SE]), i)
            if end < 0:
                break
            if on_subnegotiation is not None:
                on_subnegotiation(buf[i + 2:end])
            i = end + 2
        else:
            i += 2
    return bytes(out), bytes(buf[i:])


class TelnetCaller(Caller):
    """encoding: the terminal's character set ("cp437" or "utf-8");
    silent: answers neither cursor requests nor telnet's questions;
    window: (columns, rows) for NAWS, None to refuse it; ttype: the
    terminal's name for TERMINAL-TYPE, None to refuse it."""

    def __init__(self, port, timeout=10.0, encoding="cp437", silent=False, window=None, ttype=None):
        super().__init__(encoding, answers=not silent)
        self.silent = silent
        self.window = window
        self.ttype = ttype
        end = time.time() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.05)
        self.sock.setblocking(False)
        self.pending = bytearray()

    def _read(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return b""
        if not data:
            return b""
        # A chunk of nothing but telnet negotiation is no end of the line.
        return self._strip_telnet(data) or None

    def _strip_telnet(self, data):
        def subnegotiation(body):
            if body == bytes([TTYPE, 1]) and self.ttype is not None and not self.silent:
                self._command(bytes([SB, TTYPE, 0]) + self.ttype.encode("ascii") + bytes([IAC, SE]))

        out, self.pending = strip_telnet(self.pending + data, self._asked, subnegotiation)
        return out

    def _asked(self, option):
        """The host asks the client to perform an option (DO)."""
        if self.silent or option not in (NAWS, TTYPE):
            return
        if option == NAWS and self.window is not None:
            size = bytes([self.window[0] >> 8, self.window[0] & 255, self.window[1] >> 8, self.window[1] & 255])
            self._command(bytes([WILL, NAWS, IAC, SB, NAWS]) + size.replace(b"\xff", b"\xff\xff") +
                          bytes([IAC, SE]))
        elif option == TTYPE and self.ttype is not None:
            self._command(bytes([WILL, TTYPE]))
        else:
            self._command(bytes([WONT, option]))

    def _command(self, data):
        self.sock.sendall(bytes([IAC]) + data)

    def _write(self, data):
        self.sock.sendall(data.replace(b"\xff", b"\xff\xff"))

    def hang_up(self):
        self.sock.close()
        self.closed = True


class SocketCaller(Caller):
    """A caller on a plain connection (no telnet spoken by this end):
    every byte goes and comes as it is."""

    def __init__(self, sock, encoding="cp437"):
        super().__init__(encoding)
        self.sock = sock
        self.sock.setblocking(False)

    def _read(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        try:
            return self.sock.recv(65536)
        except ConnectionResetError:
            return b""

    def _write(self, data):
        self.sock.sendall(data)


class PtyLine(Caller):
    """A caller at the far end of a pseudo-terminal: its terminal side
    (`slave`) is what a program or a BBS is handed."""

    def __init__(self):
        super().__init__()
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)

    def _read(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return None
        try:
            return os.read(self.master, 65536)
        except OSError:
            return b""

    def _write(self, data):
        os.write(self.master, data)

    def termios_restored(self):
        return termios.tcgetattr(self.slave) == self.before


class PtyCaller(PtyLine):
    """The module with a pseudo-terminal as its standard input and output,
    as a BBS hands a caller to a door."""

    def __init__(self, argv, cwd, env):
        super().__init__()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.DEVNULL, start_new_session=True)


class PipeCaller(Caller):
    """The module with a pair of pipes as its standard input and output."""

    def __init__(self, argv, cwd, env):
        super().__init__()
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def _read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return None
        return os.read(self.proc.stdout.fileno(), 65536)

    def _write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def hang_up(self):
        self.proc.stdin.close()


def end_front(proc):
    """Stops a front (trovhost serve) that a failing check left running:
    SIGTERM, so it ends its callers' processes and their modules, and
    SIGKILL only when it does not stop."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)
