"""The multi-node front (trovhost serve) with several telnet callers at
once: node numbers, login and new players, visits of the real module from
the host menu, hang-ups, sleep notes, UTF-8, garbage on the line, the
time limits at the host's prompts and the front's own shutdown.  What each caller sees is rendered by a terminal
emulator (pyte) and checked."""

import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import TelnetCaller, fail  # noqa: E402
from host import (Front, connect, enter_module, leave_module, log_in, name_of, new_game, no_locks,  # noqa: E402
                  node_of, players, processes_in)

host.setup(sys.argv, "trovdm-serve-")


def nodes_busy_and_freed():
    """Nodes go to callers lowest first; a full board turns the next caller
    away; a node is free again when its caller quits or hangs up, even in
    the middle of a visit."""
    game = new_game("nodes")
    front = Front(game, "--nodes", "3")
    callers = [connect(front) for _ in range(3)]
    got = sorted(node_of(c) for c in callers)
    if got != [1, 2, 3]:
        fail("three callers got nodes %s" % got)
    extra = TelnetCaller(front.port)
    extra.drain(1.0)
    if b"All 3 nodes are busy." not in extra.view.raw or not extra.closed:
        fail("a fourth caller was not turned away: %r" % bytes(extra.view.raw))

    by_node = {node_of(c): c for c in callers}
    # Node 2 quits at the menu; node 1 hangs up in the middle of a visit.
    at = log_in(by_node[2], "Tansy")
    by_node[2].type("q")
    by_node[2].wait_after(at, b"Goodbye.")
    at = log_in(by_node[1], "Moth")
    enter_module(by_node[1], at)
    by_node[1].hang_up()
    front.wait_log("node 1: the module ended (exit code 0): carrier", timeout=5)
    front.wait_log("node 1: Moth left")
    time.sleep(0.5)
    later = [connect(front) for _ in range(2)]
    again = sorted(node_of(c) for c in later)
    if again != [1, 2]:
        fail("after a quit and a hang-up the next callers got nodes %s" % again)
    front.stop()
    no_locks(game, "nodes")


def hang_ups_at_every_host_prompt():
    """A caller who hangs up at the name prompt, at the new-player question,
    at the menu or while the news scrolls frees the node at once, and
    leaves no lock and no half-made player behind."""
    game = new_game("hangups")
    before = players(game)
    front = Front(game, "--nodes", "1")

    def at_name(c):
        c.type("Mo")

    def at_question(c):
        c.type("Newcomer\r")
        c.wait_after(0, b"Start a new player? (Y/N) ")

    def at_menu(c):
        log_in(c, "Moth")

    def in_the_news(c):
        with open(os.path.join(game, "lognow.txt"), "ab") as f:
            f.write(b"".join(b" `2line %d of the news\r\n" % i for i in range(2000)))
        at = log_in(c, "Moth")
        c.type("n")
        c.wait_after(at, b"The news")

    for ended, step in enumerate((at_name, at_question, at_menu, in_the_news), start=1):
        c = connect(front)
        if node_of(c) != 1:
            fail("%s: the only node was not free" % step.__name__)
        step(c)
        c.hang_up()
        end = time.time() + 5
        while time.time() < end and front.log().count(" left") < ended:
            time.sleep(0.05)
    front.wait_log("Moth left")
    if front.log().count(" left") != 4:
        fail("not every hang-up ended its call:\n" + front.log())
    if players(game) != before:
        fail("a hang-up changed the player file")
    front.stop()
    no_locks(game, "hang-ups")


def new_player_and_two_visits_at_once():
    """A new name becomes a new record under the player file's lock; two
    callers play the module at the same time; the module's screen reaches
    each with its colours; the host's menu comes back after each visit."""
    game = new_game("visits")
    before = players(game)
    front = Front(game)
    a, b = connect(front), connect(front)
    at_a = log_in(a, "Moth")
    at_b = log_in(b, "Nell Nightjar", new=True)
    after = players(game)
    if len(after) != len(before) + 1 or name_of(after[-1]) != "Nell Nightjar" or after[:-1] != before:
        fail("the new player was not appended as one record: %s" % [name_of(r) for r in after])
    if b"Nell Nightjar, 60 minutes left" not in b.view.raw[at_b - 400:]:
        fail("the menu does not greet the new player")
    at_a = enter_module(a, at_a)
    at_b = enter_module(b, at_b)
    for c in (a, b):
        # The banner's title line: "TROV Duskmire IGM" bright white, the
        # version in grey (ANSI colour 7 without bold).
        text = c.view.text()
        if "TROV Duskmire IGM  Version 1.00" not in text or "Enter Duskmire" not in text:
            fail("the module's first screen is not shown:\n" + text)
        row = next(i for i, line in enumerate(c.view.screen.display) if "TROV Duskmire IGM" in line)
        title = c.view.screen.buffer[row][1]
        version = c.view.screen.buffer[row][20]
        if not (title.fg == "white" and title.bold) or version.bold or version.fg != "white":
            fail("banner colours: title %s bold=%s, version %s bold=%s" %
                 (title.fg, title.bold, version.fg, version.bold))
    leave_module(a, at_a)
    leave_module(b, at_b)
    for c in (a, b):
        # Back at the host's menu, its text is in the terminal's own
        # colours, not in the module's last one.
        row = next(i for i, line in enumerate(c.view.screen.display) if "[P] Visit the Duskmire" in line)
        cell = c.view.screen.buffer[row][3]
        if cell.fg != "default" or cell.bold:
            fail("the host menu after a visit is drawn in %s bold=%s" % (cell.fg, cell.bold))
        c.type("q")
        c.drain(1.0)
        if not c.closed:
            fail("Q did not end the call")
    front.wait_log("Nell Nightjar left")
    front.stop()
    if players(game)[:5] != before:
        fail("visits that changed nothing changed player records")
    no_locks(game, "visits")


def sleeper_comes_back_into_the_module():
    """A player who sleeps in the house is sent off; calling again puts
    them straight back into the module with the sleep note's node, which
    the host takes."""
    game = new_game("sleep")
    front = Front(game)
    busy = connect(front)  # node 1 stays taken, so the sleeper is on node 2
    c = connect(front)
    if node_of(c) != 2:
        fail("the sleeper's caller is not on node 2")
    at = log_in(c, "Wren")
    at = enter_module(c, at)
    c.type("1\r")
    at = c.wait_after(at, b"Spend the Night")
    c.type("2\r")
    at = c.wait_after(at, b"Any KEY to Continue")
    c.type(" ")
    c.wait_after(at, b"You sleep in the Duskmire tonight.  Goodbye.")
    c.drain(1.0)
    note = os.path.join(game, "out.5")
    if not os.path.exists(note):
        fail("no sleep note was written")
    with open(note, "rb") as f:
        if not f.read().rstrip(b"\r\n").endswith(b"TROVDM.EXE 2"):
            fail("the sleep note's command line does not name node 2")
    busy.hang_up()
    time.sleep(0.5)
    # Calling again gets node 1, and the note moves the caller to node 2.
    back = connect(front)
    if node_of(back) != 1:
        fail("the returning caller is not on node 1")
    at = back.mark()
    back.type("wren\r")
    at = back.wait_after(at, b"You spent the night in the Duskmire")
    back.wait_after(at, b"Well? ")
    front.wait_log("Wren moves to node 2 of the sleep note")
    front.wait_log("node 2: Wren (player 5) enters the Duskmire")
    if os.path.exists(note):
        fail("the host did not take the sleep note")
    at = leave_module(back, at)
    back.type("q")
    back.drain(1.0)
    # Node 1 was given back when the caller moved: the next caller gets it.
    if node_of(connect(front)) != 1:
        fail("node 1 was not free again after the move")
    front.stop()
    no_locks(game, "sleep")


def read_frame(sock, timeout=5.0):
    """One frame of a node's shared local screen: its 25 rows of text."""
    data = b""
    end = time.time() + timeout
    sock.settimeout(0.5)
    while len(data) < 8 + 4 + 4000 and time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    if len(data) < 4012 or data[:4] != b"TDsf":
        fail("no screen frame from the node (%d bytes)" % len(data))
    cells = data[12:4012]
    return [bytes(cells[(r * 80 + c) * 2] for c in range(80)).decode("cp437") for r in range(25)]


def sysop_watches_a_node():
    """A visit through the front has no terminal: it publishes its local
    screen on the node's socket, where the sysop sees the caller's menu and
    the status line, and the sysop's F10 sends the caller back to the
    host's menu."""
    game = new_game("watch")
    front = Front(game)
    c = connect(front)
    at = log_in(c, "Moth")
    at = enter_module(c, at)
    path = host.screen_socket(game, 1)
    if not os.path.exists(path) or (os.stat(path).st_mode & 0o777) != 0o600:
        fail("the node's screen socket is missing or not private")
    if any(n.endswith(".screen") for n in os.listdir(game)):
        fail("a screen socket in the game directory: %s" % os.listdir(game))
    watcher = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    watcher.connect(path)
    rows = read_frame(watcher)
    if not any("Enter Duskmire" in r for r in rows) or "MARY MOTH" not in rows[24].upper():
        fail("the shared screen is not the node's:\n" + "\n".join(rows))
    watcher.sendall(bytes([0, 68]))  # F10
    c.wait_after(at, b"Your choice: ")
    front.wait_log("node 1: the module ended (exit code 0): sysop")
    watcher.close()
    if os.path.exists(path):
        fail("the screen socket outlived the visit")
    c.type("q")
    c.drain(0.5)
    front.stop()


def fossil_driver_and_odd_sleep_notes():
    """With --fossil the drop file names the FOSSIL driver and the visit
    plays through it; a sleep note whose command line names no node is
    taken by the host and ignored, and the player gets the menu."""
    game = new_game("fossil")
    with open(os.path.join(game, "out.3"), "wb") as f:
        f.write(b"`8is sleeping in the Duskmire.\r\nC:\\GAME\\TROVDM.EXE; rm -rf /\r\n")
    front = Front(game, "--fossil")
    c = connect(front)
    at = log_in(c, "Tansy")
    front.wait_log("out.3 holds no command line with a node number; ignored")
    if os.path.exists(os.path.join(game, "out.3")):
        fail("the odd sleep note was not taken")
    at = enter_module(c, at)
    with open(os.path.join(game, "INFO.1"), "rb") as f:
        lines = f.read().split(b"\r\n")
    if lines[8] != b"1" or lines[11] != b"FOSSIL":
        fail("the drop file does not name port 1 and the FOSSIL driver: %r" % lines[:14])
    at = leave_module(c, at)
    c.type("q")
    c.drain(0.5)
    front.stop()
    no_locks(game, "fossil")


def utf8_on_request():
    """U at the menu, for a code page 437 terminal the probe found: the
    front's own frame and the module's output arrive as UTF-8 and render as
    the same glyphs; without it, code page 437."""
    game = new_game("utf8")
    front = Front(game)
    c = connect(front)
    at = log_in(c, "Moth")
    if b"\xcd\xcd\xcd" not in c.view.raw:
        fail("without UTF-8 the frame is not code page 437")
    c.type("u")
    at = c.wait_after(at, b"[A] plain ASCII? ")
    c.type("u")
    at = c.wait_after(at, b"Characters: UTF-8")
    c.view.use_encoding("utf-8")
    at = c.wait_after(at, b"Your choice: ")
    if "\u2550\u2550\u2550" not in c.view.text():
        fail("the frame is not drawn in UTF-8:\n" + c.view.text())
    mark = c.mark()
    at = enter_module(c, at)
    sent = bytes(c.view.raw[mark:])
    if "\u250c".encode() not in sent or b"\xda" in sent.replace("\u250c".encode(), b""):
        fail("the module's box is not sent as UTF-8")
    leave_module(c, at)
    c.type("q")
    c.drain(0.5)
    front.stop()


def terminal_at_connect():
    """Before the first screen the front finds out what the caller's
    terminal is: a UTF-8 terminal gets UTF-8 from the first byte (the
    front's frame, the module's box and its clear screen) without asking;
    an ANSI-BBS terminal that answers in code page 437, or one that never
    answers, gets code page 437 (the silent one after the probe's wait);
    the window size and the terminal type come from telnet, and a small
    window gets a note; keys typed during the probe are the login's."""
    game = new_game("terminal")
    front = Front(game)

    modern = TelnetCaller(front.port, encoding="utf-8", window=(80, 25), ttype="XTERM-256COLOR")
    at = modern.wait_after(0, b"What is your name? ")
    if "\u2550" * 40 not in modern.view.text() or b"\xcd" in modern.view.raw:
        fail("the first frame is not in UTF-8:\n" + modern.view.text())
    at = log_in(modern, "Moth")
    if b"Characters: UTF-8" not in modern.view.raw[at - 300:]:
        fail("the menu does not say UTF-8 is on")
    mark = modern.mark()
    at = enter_module(modern, at)
    sent = bytes(modern.view.raw[mark:])
    if "\u250c".encode() not in sent or b"\x0c" in sent or b"\x1b[H\x1b[2J" not in sent:
        fail("the module does not speak UTF-8 with the clear screen: %r" % sent[:300])
    front.wait_log("node 1: terminal XTERM-256COLOR, 80x25, UTF-8")

    old = TelnetCaller(front.port, ttype="ANSI")
    old.wait_after(0, b"What is your name? ")
    if b"\xcd" * 40 not in old.view.raw:
        fail("the code page 437 terminal's frame is not code page 437")
    front.wait_log("node 2: terminal ANSI, size unknown, code page 437")

    # The silent terminal types its name at once; the probe keeps it.
    started = time.time()
    silent = TelnetCaller(front.port, silent=True)
    silent.type("Tansy\r", gap=0)
    silent.wait_after(0, b"Your choice: ")
    waited = time.time() - started
    if waited < 1.4:
        fail("a silent terminal was judged after %.2f s, before the probe's wait" % waited)
    if b"\xcd" * 40 not in silent.view.raw:
        fail("the silent terminal's frame is not code page 437")
    front.wait_log("node 3: no terminal type, size unknown, code page 437 (no answer to the cursor probe)")
    front.wait_log("node 3: Tansy (player 3) logged in")

    small = TelnetCaller(front.port, encoding="utf-8", window=(64, 20), ttype="XTERM")
    small.wait_after(0, b"What is your name? ")
    if "Your window is 64x20; the game is drawn for 80x25." not in small.view.text():
        fail("no note for the small window:\n" + small.view.text())

    # An xterm in a C or Latin-1 locale moves two columns: plain ASCII for
    # the front's screens and the module's, and the module's form feed as
    # the clear screen that terminal knows.
    plain = TelnetCaller(front.port, window=(80, 25), ttype="XTERM")
    plain.wait_after(0, b"What is your name? ")
    front.wait_log("node 5: terminal XTERM, 80x25, plain ASCII")
    at = log_in(plain, "Grimwald")
    mark = plain.mark()
    at = enter_module(plain, at)
    sent = bytes(plain.view.raw[mark:])
    if any(b >= 0x80 and b != 0xFF for b in sent) or b"\x0c" in sent or b"\x1b[H\x1b[2J" not in sent:
        fail("the module does not speak plain ASCII with the clear screen: %r" % sent[:300])
    if b"+---" not in sent:
        fail("the module's box is not drawn in ASCII: %r" % sent[:300])
    for c in (modern, old, silent, small, plain):
        c.hang_up()
    front.wait_log("node 1: Moth left")
    front.stop()
    no_locks(game, "terminal")


def garbage_on_the_line():
    """Line noise at the name prompt and at the menu: no junk players, no
    runaway output, the noisy caller is hung up on, and another caller
    plays undisturbed meanwhile."""
    game = new_game("noise")
    before = players(game)
    front = Front(game)
    rng = random.Random(7)

    # Printable junk with line ends: never a player, three tries and out.
    junk = connect(front)
    for _ in range(3):
        junk.type("".join(rng.choice("!@#$%^&*()_+=[]{}|;:,<>?/~") for _ in range(30)) + "\r", gap=0)
    junk.drain(2.0)
    if not junk.closed or len(players(game)) != len(before):
        fail("junk names were taken: closed=%s players=%d" % (junk.closed, len(players(game))))

    good = connect(front)
    at_good = log_in(good, "Grimwald")
    noisy = connect(front)
    log_in(noisy, "Tansy")
    # Noise without a single menu key in it, as a bad modem line sends.
    keys = set(b"PMNWUQpmnwuq\r\n")
    noise = bytes(b for b in (rng.randrange(256) for _ in range(200000)) if b not in keys and b != 255)
    sent_before = len(noisy.view.raw)

    def flood():
        try:
            for i in range(0, len(noise), 4096):
                noisy.sock.setblocking(True)
                noisy.sock.sendall(noise[i:i + 4096])
        except OSError:
            pass

    flooder = threading.Thread(target=flood)
    flooder.start()
    started = time.time()
    at_good = enter_module(good, at_good)
    leave_module(good, at_good)
    if time.time() - started > 20:
        fail("a visit beside the noise took %.1f s" % (time.time() - started))
    noisy.sock.setblocking(False)
    end = time.time() + 20
    while not noisy.closed and time.time() < end:
        noisy.pump(0.05)
    flooder.join(5)
    if not noisy.closed or b"Too much line noise." not in noisy.view.raw:
        fail("the noisy caller was not hung up on")
    if len(noisy.view.raw) - sent_before > 2000:
        fail("the noise made the front send %d bytes" % (len(noisy.view.raw) - sent_before))

    # Fully random bytes at the menu: whatever they choose, nothing breaks.
    wild = connect(front)
    log_in(wild, "Wren")
    try:
        wild.sock.setblocking(True)
        for _ in range(64):
            wild.sock.sendall(bytes(rng.randrange(256) for _ in range(1024)))
            wild.drain(0.02)
    except OSError:
        pass
    wild.hang_up()
    front.wait_log("Wren left", timeout=15)
    good.type("q")
    good.drain(0.5)
    front.stop()
    after = players(game)
    if len(after) != len(before) or [name_of(r) for r in after] != [name_of(r) for r in before]:
        fail("garbage changed the player file's records")
    no_locks(game, "noise")


def time_limits_at_the_host_prompts():
    """With the front's clock thirty times as fast: a caller who trickles a
    byte now and then at the name prompt (never idle for long) is hung up
    on when the two minutes of the login are up; a call of two minutes
    counts down at the host menu and ends there, with a goodbye, when its
    minutes are up."""
    env = host.fast_clock(30)
    if env is None:
        not_checked.append("libfaketime is not installed (%s): the time limits at the host prompts were not checked"
                           % host.FAKETIME_LIBRARY)
        return
    game = new_game("limits")
    front = Front(game, "--minutes", "2", env=env)
    slow = connect(front)
    started = time.time()
    for ch in "Moth":
        time.sleep(0.7)  # 21 s on the front's clock
        slow.type(ch)
    slow.wait_after(0, b"You took too long to log in.  Goodbye.", timeout=20)
    slow.drain(1.0)
    if not slow.closed:
        fail("the slow caller's line stayed open")
    if time.time() - started < 3.5:
        fail("the login was cut short after %.1f s (two minutes are 4 s here)" % (time.time() - started))

    c = connect(front)
    started = time.time()
    at = log_in(c, "Moth")
    if b"Moth, 2 minutes left" not in c.view.raw:
        fail("the menu does not show the call's 2 minutes")
    time.sleep(max(0.0, started + 2.4 - time.time()))  # more than a minute on the front's clock
    c.type("n")  # the news, and the menu again
    at = c.wait_after(at, b"Moth, 1 minutes left")
    c.wait_after(at, b"Your time for this call is used up.  Goodbye.", timeout=20)
    c.drain(1.0)
    if not c.closed:
        fail("the call went on after its minutes")
    front.wait_log("Moth left")
    front.stop()
    no_locks(game, "limits")


def shutdown_ends_every_call():
    """SIGTERM to the front: every caller is told that the BBS is shutting
    down and nothing else, running modules end through their own exit
    path, no lock and no process is left."""
    game = new_game("stop")
    front = Front(game)
    a, b = connect(front), connect(front)
    at = log_in(a, "Moth")
    enter_module(a, at)
    log_in(b, "Tansy")
    front.stop()
    for c in (a, b):
        c.drain(1.0)
        if not c.closed:
            fail("a caller's line stayed open after the front stopped")
    for c, where in ((a, "in the module"), (b, "at the menu")):
        if b"The BBS is shutting down." not in c.view.raw:
            fail("the caller %s was not told" % where)
    # The module ended because it was told to: no error for the caller.
    if b"closed with an error" in a.view.raw:
        fail("the module ended by the shutdown was reported as an error")
    if "the module ended (by the front's shutdown)" not in front.log():
        fail("the running module did not end on its own exit path:\n" + front.log())
    left = processes_in(game)
    if left:
        fail("processes left: %s" % left)
    no_locks(game, "stop")


# What could not be checked here, for lack of a tool: the check then ends
# as skipped (77) after every other part has passed, and says what.
not_checked = []

try:
    for test in (nodes_busy_and_freed, hang_ups_at_every_host_prompt, new_player_and_two_visits_at_once,
                 sleeper_comes_back_into_the_module, sysop_watches_a_node, fossil_driver_and_odd_sleep_notes,
                 utf8_on_request, terminal_at_connect, garbage_on_the_line, time_limits_at_the_host_prompts,
                 shutdown_ends_every_call):
        started = time.time()
        skipped_before = len(not_checked)
        test()
        if len(not_checked) > skipped_before:
            print("not checked: %s" % test.__name__)
        else:
            print("ok %s (%.1f s)" % (test.__name__, time.time() - started))
finally:
    host.cleanup()
if not_checked:
    print("SKIP: %s; every other part passed" % "; ".join(not_checked))
    sys.exit(77)
