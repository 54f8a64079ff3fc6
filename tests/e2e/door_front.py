"""The host stand-in as a door (trovhost door) for one caller a BBS hands
over: on standard input and output (a pseudo-terminal, as sshd gives a
forced command) with the name asked for or given, or on a telnet socket
a stand-in BBS hands over by its handle in DOOR32.SYS, which is still
open for the BBS afterwards, or on a serial line (a terminal handle); the host menu and a visit of the real
module; the refusals (a missing or malformed drop file, a handle that is
not open, a bad alias, a player already on a node) that write nothing,
each left on the caller's screen until a key or a few seconds pass.
A BBS that cannot share its socket (DOOR32.SYS handle -1): the door
connects to the port the BBS serves the caller on (--connect) and plays
the call raw, with no telnet byte on the wire, or is refused with the
ways in; a BBS handle outside the name rule (cool_dude) is mapped.
Then two fronts and a door on one game directory at once: distinct nodes,
one player on one node, and the sysop's and the callers' node list."""

import os
import socket
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import PtyCaller, PtyLine, SocketCaller, TelnetCaller, fail  # noqa: E402
from host import (Front, connect, enter_module, leave_module, log_in, name_of, new_game, no_locks,  # noqa: E402
                  node_of, players)

host.setup(sys.argv, "trovdm-door-")
doors = []  # every door started, so that a failing check leaves none running


def door(game, *args, env=None):
    env = dict(env or os.environ, TROVDM=host.trovdm)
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


def idle_caller_in_the_module_ends_the_door():
    """With the clocks sixty times as fast (the module's three minutes of
    inactivity are three seconds): a caller who goes silent in the module,
    as one does whose hang-up the BBS keeps to itself, is not put back at
    the host menu for three more minutes; the door ends when the module
    ends, with the node and the player given back."""
    env = host.fast_clock(60)
    if env is None:
        not_checked.append("libfaketime is not installed (%s): an idle caller in the module was not checked"
                           % host.FAKETIME_LIBRARY)
        return
    game = new_game("idle")
    c = door(game, "--stdio", "--user", "Moth", env=env)
    at = c.wait_after(0, b"Your choice: ")
    at = enter_module(c, at)
    started = time.time()
    c.wait_after(at, b"You have been idle too long.  Goodbye.", timeout=30)
    ends_with(c, 0, "idle in the module")
    if b"Your choice: " in bytes(c.view.raw)[at:]:
        fail("the host menu came back after the module gave up on the idle caller:\n" + c.view.text())
    if time.time() - started > 15:
        fail("the door took %.1f s to end after the caller went idle (three minutes are 3 s here)"
             % (time.time() - started))
    no_locks(game, "idle in the module")


def sleep_in_the_house(c, at):
    """From the outside menu of a visit to the night in the house; returns
    where the goodbye that follows would start."""
    c.type("1\r")
    at = c.wait_after(at, b"Spend the Night")
    c.type("2\r")
    at = c.wait_after(at, b"Any KEY to Continue")
    c.type(" ")
    return at


def sleeper_who_sleeps_again_is_sent_off():
    """A player who slept in the house and calls through the door is put
    straight into the module; lying down there again ends the door as a
    sleep chosen from the menu does, the note kept and the player listed
    asleep.  The next call that goes home leaves neither."""
    game = new_game("sleep-again")
    note = os.path.join(game, "out.5")
    first = door(game, "--stdio", "--user", "Wren")
    at = first.wait_after(0, b"Your choice: ")
    at = sleep_in_the_house(first, enter_module(first, at))
    first.wait_after(at, b"You sleep in the Duskmire tonight.  Goodbye.")
    ends_with(first, 0, "the first night")

    again = door(game, "--stdio", "--user", "Wren")
    at = again.wait_after(0, b"You spent the night in the Duskmire")
    at = sleep_in_the_house(again, again.wait_after(at, b"Well? "))
    again.wait_after(at, b"You sleep in the Duskmire tonight.  Goodbye.")
    ends_with(again, 0, "the second night")
    if b"Your choice: " in bytes(again.view.raw):
        fail("the host menu came back after the second night:\n" + again.view.text())
    if not os.path.exists(note):
        fail("the second night's sleep note is gone")
    listed = nodes_list(game)
    if not any("Wren" in line and "asleep" in line for line in listed):
        fail("Wren is not listed asleep:\n" + "\n".join(listed))

    home = door(game, "--stdio", "--user", "Wren")
    at = home.wait_after(0, b"You spent the night in the Duskmire")
    at = leave_module(home, home.wait_after(at, b"Well? "))
    home.type("q")
    home.wait_after(at, b"Goodbye.")
    ends_with(home, 0, "home again")
    if os.path.exists(note):
        fail("a sleep note is left after the player went home")
    if any("asleep" in line for line in nodes_list(game)):
        fail("a sleeper is listed after the player went home:\n" + "\n".join(nodes_list(game)))
    no_locks(game, "sleep again")


class Bbs:
    """A stand-in for BBS software's listener: it takes a telnet caller's
    connection, to hand it to a door (run_door) and take the caller back."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]

    def answer(self):
        """A caller connects; returns the caller and the BBS's end."""
        caller = TelnetCaller(self.port)
        line, _ = self.listener.accept()
        return caller, line


def run_door(game, lines, pass_fds=(), extra=(), stdio=subprocess.DEVNULL):
    """Writes DOOR32.SYS and runs the door on it, with the descriptors a BBS
    hands over inherited by their numbers."""
    drop = os.path.join(host.work, "DOOR32.SYS")
    with open(drop, "wb") as f:
        f.write(b"".join(x.encode() + b"\r\n" for x in lines))
    env = dict(os.environ, TROVDM=host.trovdm)
    proc = subprocess.Popen([host.trovhost, "door", game, drop] + list(extra), env=env, pass_fds=list(pass_fds),
                            stdin=stdio, stdout=stdio, stderr=subprocess.PIPE)
    doors.append(proc)
    return proc


def door32(handle, alias="Moth", node="3", comm="2", minutes="45"):
    return [comm, str(handle), "38400", "Dusk BBS", "17", "Mary Moth", alias, "20", minutes, "1", node]


def door_for_a_bbs_telnet_caller():
    """DOOR32.SYS names a telnet socket by its handle: the door runs the
    host menu and the module on it, on the drop file's node, as the alias
    with the drop file's minutes; after Q it ends with exit code 0 and the
    connection is still there for the BBS, which takes the caller back."""
    game = new_game("bbs")
    bbs = Bbs()
    caller, line = bbs.answer()
    proc = run_door(game, door32(line.fileno()), [line.fileno()])
    at = caller.wait_after(0, b"Your choice: ")
    if b"TROV  -  node 3" not in caller.view.raw or b"Moth, 45 minutes left" not in caller.view.raw:
        fail("not on the drop file's node 3 with its 45 minutes:\n" + caller.view.text())
    at = enter_module(caller, at)
    with open(os.path.join(game, "INFO.3"), "rb") as f:
        info = f.read().split(b"\r\n")
    if info[5] != b"Moth" or info[1] != b"3":
        fail("the module's drop file: %r" % info[:14])
    at = leave_module(caller, at)
    caller.type("q")
    at = caller.wait_after(at, b"Goodbye.")
    if proc.wait(10) != 0:
        fail("the door ended with exit code %d: %s" % (proc.returncode, proc.stderr.read()))
    line.sendall(b"\r\nBack at Dusk BBS.\r\n")
    caller.wait_after(at, b"Back at Dusk BBS.")
    if caller.closed:
        fail("the door hung the BBS's caller up")
    line.close()
    caller.hang_up()
    no_locks(game, "BBS door")


class SerialLine(PtyLine):
    """A caller on a serial line: the BBS's handle is a pseudo-terminal's
    terminal side, and the caller's terminal is its other side."""


def door_on_a_serial_line():
    """Comm type 1: the handle is a terminal, put into raw mode for the call
    and back as found; the module gets it as its line too."""
    game = new_game("serial")
    line = SerialLine()
    proc = run_door(game, door32(line.slave, comm="1", node="2"), [line.slave])
    at = line.wait_after(0, b"Your choice: ")
    if b"TROV  -  node 2" not in line.view.raw:
        fail("the serial caller is not on node 2:\n" + line.view.text())
    at = enter_module(line, at)
    at = leave_module(line, at)
    line.type("q")
    line.wait_after(at, b"Goodbye.")
    if proc.wait(10) != 0:
        fail("the door on a serial line ended with exit code %d: %s" % (proc.returncode, proc.stderr.read()))
    if termios.tcgetattr(line.slave) != line.before:
        fail("the serial line's terminal was not put back as found")
    no_locks(game, "serial door")


def door_refusals_write_nothing():
    """Each refusal: exit code 1, the reason on standard error (and to the
    caller where one is connected), the game directory as it was."""
    game = new_game("refusals")
    holder = door(game, "--stdio", "--user", "Tansy")
    holder.wait_after(0, b"Your choice: ")
    before = sorted(os.listdir(game))
    player_bytes = players(game)
    bbs = Bbs()
    # What the drop file says, given the handle of the connected caller
    # (None where no caller is connected).
    cases = [
        ("a missing drop file", False, None, "cannot read the drop file"),
        ("a malformed drop file", False, lambda h: door32(0, comm="9"), "line 1 (the comm type"),
        ("a short drop file", False, lambda h: door32(0)[:8], "has 8 lines"),
        ("a handle that is not open", False, lambda h: door32(77), "descriptor 77 is not open"),
        ("a handle that is no socket", False, lambda h: door32(0), "descriptor 0 is not a stream socket"),
        ("a bad alias", True, lambda h: door32(h, alias="@_!"), "\"@_!\" is no player's name"),
        ("a player already on a node", True, lambda h: door32(h, alias="tansy"), "Tansy is already on node 1"),
    ]
    drop = os.path.join(host.work, "DOOR32.SYS")
    for what, connected, drop_lines, said in cases:
        caller, line = bbs.answer() if connected else (None, None)
        if drop_lines is None:
            if os.path.exists(drop):
                os.unlink(drop)
            proc = subprocess.Popen([host.trovhost, "door", game, drop], stderr=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, env=dict(os.environ, TROVDM=host.trovdm))
        else:
            handle = line.fileno() if connected else None
            proc = run_door(game, drop_lines(handle), [handle] if connected else [])
        err = proc.stderr.read().decode()
        if proc.wait(10) != 1:
            fail("%s: exit code %d, not 1" % (what, proc.returncode))
        if said not in err:
            fail("%s: standard error says %r" % (what, err))
        if connected:
            caller.wait_after(0, said.encode())
            line.sendall(b"still here")
            caller.wait_after(0, b"still here")
            line.close()
            caller.hang_up()
        if sorted(os.listdir(game)) != before or players(game) != player_bytes:
            fail("%s: the game directory changed: %s" % (what, sorted(set(os.listdir(game)) ^ set(before))))
    holder.type("q")
    ends_with(holder, 0, "the holder's quit")
    no_locks(game, "refusals")


class RawCaller(SocketCaller):
    """The caller's terminal at the BBS's end of a raw connection (the BBS
    speaks telnet with the caller itself): every byte is kept as it came,
    and nothing is stripped, so a telnet command shows."""


class SocketBbs:
    """A stand-in for a BBS that cannot share its socket: it writes handle
    -1 into DOOR32.SYS and serves the caller on a port of its own, which
    the door connects to."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]

    def take_door(self):
        line, _ = self.listener.accept()
        return RawCaller(line)


def module_line(proc):
    """TROV_COM1 of the module the door runs (its child), None if none."""
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            children = f.read().split()
        for child in children:
            with open("/proc/%s/environ" % child, "rb") as f:
                for entry in f.read().split(b"\0"):
                    if entry.startswith(b"TROV_COM1="):
                        return entry[len(b"TROV_COM1="):].decode()
    except OSError:
        pass
    return None


def no_telnet_on(c, what):
    if b"\xff" in c.view.raw:
        at = bytes(c.view.raw).find(b"\xff")
        fail("%s: a telnet byte (0xFF) on the raw wire at %d: %r" % (what, at, bytes(c.view.raw[at - 20:at + 20])))


def door_connects_to_the_bbs_port():
    """handle -1 and --connect HOST:PORT: the door connects to the BBS's
    port and plays the call raw there (no 0xFF from the door or the module,
    whose line is fd:3,raw), as the mapped name of the BBS handle cool_dude;
    after Q it ends with exit code 0 and ends the connection, as the BBS
    expects of a door."""
    game = new_game("connect")
    bbs = SocketBbs()
    proc = run_door(game, door32(-1, alias="cool_dude"), extra=["--connect", "127.0.0.1:%d" % bbs.port])
    caller = bbs.take_door()
    at = caller.wait_after(0, b"Your choice: ")
    if b"cool dude, 45 minutes left" not in caller.view.raw:
        fail("cool_dude does not play as cool dude:\n" + caller.view.text())
    at = enter_module(caller, at)
    line = module_line(proc)
    if line is None or not line.startswith("fd:3,raw"):
        fail("the module's line is %r, not fd:3,raw" % line)
    at = leave_module(caller, at)
    caller.type("q")
    caller.wait_after(at, b"Goodbye.")
    if proc.wait(10) != 0:
        fail("the door on the BBS's port ended with exit code %d: %s" % (proc.returncode, proc.stderr.read()))
    caller.drain(2.0)
    if not caller.closed:
        fail("the door left its connection to the BBS open")
    no_telnet_on(caller, "--connect")
    if name_of(players(game)[-1]) != "cool dude":
        fail("the new player is %r" % name_of(players(game)[-1]))
    no_locks(game, "connect door")


def door_without_a_handle_is_refused():
    """handle -1 without --connect: exit code 1, and standard error and the
    caller on standard I/O (where a BBS may serve its doors) both hear the
    two ways in; a --connect to a port where nobody listens says so."""
    game = new_game("nohandle")
    ours, theirs = socket.socketpair()
    proc = run_door(game, door32(-1), stdio=theirs)
    theirs.close()
    caller = RawCaller(ours)
    err = proc.stderr.read().decode()
    if proc.wait(15) != 1:
        fail("handle -1: exit code %d, not 1" % proc.returncode)
    for said in ("--connect PORT", "--stdio", "handle as -1"):
        if said not in err:
            fail("handle -1: standard error does not say %r: %r" % (said, err))
    caller.wait_after(0, b"--connect PORT")
    no_telnet_on(caller, "the refusal on standard I/O")
    ours.close()
    unused = socket.socket()
    unused.bind(("127.0.0.1", 0))
    port = unused.getsockname()[1]
    unused.close()
    proc = run_door(game, door32(-1), extra=["--connect", str(port)])
    err = proc.stderr.read().decode()
    if proc.wait(10) != 1 or ("cannot connect to 127.0.0.1 port %d" % port) not in err:
        fail("a --connect nobody answers: exit code %d, %r" % (proc.returncode, err))


def door_stdio_socket_pair_is_raw():
    """--stdio on a Unix-domain socket pair (the pipes of a BBS written for
    Node.js): raw bytes from the door and the module (stdio,raw), not
    telnet, which only the caller's own TCP connection gets."""
    game = new_game("pair")
    ours, theirs = socket.socketpair()
    env = dict(os.environ, TROVDM=host.trovdm)
    proc = subprocess.Popen([host.trovhost, "door", game, "--stdio", "--user", "Moth"], env=env, stdin=theirs,
                            stdout=theirs, stderr=subprocess.PIPE)
    doors.append(proc)
    theirs.close()
    caller = RawCaller(ours)
    at = caller.wait_after(0, b"Your choice: ")
    at = enter_module(caller, at)
    line = module_line(proc)
    if line is None or not line.startswith("stdio,raw"):
        fail("the module's line is %r, not stdio,raw" % line)
    at = leave_module(caller, at)
    caller.type("q")
    caller.wait_after(at, b"Goodbye.")
    if proc.wait(10) != 0:
        fail("--stdio on a socket pair ended with exit code %d" % proc.returncode)
    no_telnet_on(caller, "--stdio on a socket pair")
    ours.close()
    no_locks(game, "socket pair door")


def door_refusal_stays_on_the_screen():
    """A refusal (the player on another node) stays on the caller's screen:
    the door does not end before a key or 5 s; a key ends it at once."""
    game = new_game("shown")
    holder = door(game, "--stdio", "--user", "Tansy")
    holder.wait_after(0, b"Your choice: ")
    bbs = Bbs()
    for key in (None, " "):
        caller, line = bbs.answer()
        started = time.time()
        proc = run_door(game, door32(line.fileno(), alias="Tansy"), [line.fileno()])
        caller.wait_after(0, b"Tansy is already on node 1.")
        caller.drain(1.0)
        if proc.poll() is not None:
            fail("the door gave the caller back %.1f s after it started" % (time.time() - started))
        if key is not None:
            caller.type(key)
            pressed = time.time()
            if proc.wait(3) != 1:
                fail("the refusal's exit code is %d" % proc.returncode)
            if time.time() - pressed > 2.0:
                fail("a key did not end the refusal's wait")
        else:
            if proc.wait(10) != 1:
                fail("the refusal's exit code is %d" % proc.returncode)
            if time.time() - started < 4.5:
                fail("the refusal was shown only %.1f s" % (time.time() - started))
        line.close()
        caller.hang_up()
    holder.type("q")
    ends_with(holder, 0, "the holder's quit")
    no_locks(game, "shown refusal")


def door_maps_a_bbs_handle():
    """A BBS handle outside the name rule plays under the name made of it
    (cool_dude as cool dude); one of which nothing is left is refused on
    the caller's screen with the reason."""
    game = new_game("handle")
    bbs = Bbs()
    caller, line = bbs.answer()
    proc = run_door(game, door32(line.fileno(), alias="cool_dude"), [line.fileno()])
    at = caller.wait_after(0, b"Your choice: ")
    if b"cool dude, 45 minutes left" not in caller.view.raw:
        fail("cool_dude does not play as cool dude:\n" + caller.view.text())
    caller.type("q")
    caller.wait_after(at, b"Goodbye.")
    if proc.wait(10) != 0:
        fail("cool_dude's door ended with exit code %d: %s" % (proc.returncode, proc.stderr.read()))
    if name_of(players(game)[-1]) != "cool dude":
        fail("the new player is %r" % name_of(players(game)[-1]))
    line.close()
    caller.hang_up()
    caller, line = bbs.answer()
    proc = run_door(game, door32(line.fileno(), alias="_x_"), [line.fileno()])
    caller.wait_after(0, b"\"_x_\" is no player's name")
    caller.type(" ")
    if proc.wait(10) != 1:
        fail("_x_: exit code %d, not 1" % proc.returncode)
    line.close()
    caller.hang_up()
    no_locks(game, "mapped handle")


def nodes_list(game):
    out = subprocess.run([host.trovhost, "nodes", game], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def two_fronts_and_a_door_share_the_nodes():
    """Two fronts of three nodes each on one game directory give their
    callers distinct nodes; a door takes the next free one; one player is on
    one node across all of them; trovhost nodes and the menu's list show
    who is where; once everyone has left nobody is online."""
    game = new_game("shared")
    a = Front(game, "--nodes", "3")
    b = Front(game, "--nodes", "3")
    first = [connect(a), connect(b), connect(a)]
    got = sorted(node_of(c) for c in first)
    if got != [1, 2, 3]:
        fail("three callers on two fronts got nodes %s" % got)
    extra = TelnetCaller(b.port)
    extra.drain(1.0)
    if b"All 3 nodes are busy." not in extra.view.raw:
        fail("the second front handed out a node the first holds: %r" % bytes(extra.view.raw))
    by_node = {node_of(c): c for c in first}
    moth = by_node[1]
    at_moth = log_in(moth, "Moth")
    at_moth = enter_module(moth, at_moth)

    # Moth again on the other fronts' nodes, and through the door.
    for c in (by_node[2], by_node[3]):
        at = c.mark()
        c.type("moth\r")
        at = c.wait_after(at, b"Moth is already on node 1.")
        c.wait_after(at, b"What is your name? ")
    again = door(game, "--stdio", "--user", "Moth")
    again.wait_after(0, b"Moth is already on node 1.")
    ends_with(again, 1, "Moth through the door")
    grim = door(game, "--stdio", "--user", "Grimwald")
    at_grim = grim.wait_after(0, b"Your choice: ")
    if b"TROV  -  node 4" not in grim.view.raw:
        fail("the door did not take the next free node, 4")
    log_in(by_node[2], "Tansy")

    rows = nodes_list(game)
    listed = {r.split()[0]: r for r in rows[1:]}
    machine = socket.gethostname()
    for node, name, where in (("1", "Moth", "the Duskmire"), ("2", "Tansy", "the host menu"), ("3", "-", "logging in"),
                              ("4", "Grimwald", "the host menu")):
        row = listed.get(node, "")
        if name not in row or where not in row or machine not in row:
            fail("trovhost nodes, node %s: %r; all:\n%s" % (node, row, "\n".join(rows)))
    grim.type("w")
    at_grim = grim.wait_after(at_grim, b"Your choice: ")
    shown = bytes(grim.view.raw[-2000:]).decode("cp437")
    if "Who is online" not in shown or not all(r in shown for r in rows[1:]):
        fail("the menu's list is not the sysop's:\n%s" % shown)

    leave_module(moth, at_moth)
    for c in (moth, by_node[2], by_node[3]):
        c.hang_up()
    grim.type("q")
    ends_with(grim, 0, "Grimwald's quit")
    extra.hang_up()
    end = time.time() + 10
    while time.time() < end and nodes_list(game)[1:] != ["      nobody is online"]:
        time.sleep(0.1)
    if nodes_list(game)[1:] != ["      nobody is online"]:
        fail("nodes still online after everyone left:\n" + "\n".join(nodes_list(game)))
    a.stop()
    b.stop()
    no_locks(game, "shared")


# What could not be checked here, for lack of a tool: the check then ends
# as skipped (77) after every other part has passed, and says what.
not_checked = []

try:
    for test in (stdio_door_asks_the_name_and_plays, stdio_door_with_a_given_user_and_node,
                 idle_caller_in_the_module_ends_the_door, sleeper_who_sleeps_again_is_sent_off,
                 door_for_a_bbs_telnet_caller, door_on_a_serial_line, door_refusals_write_nothing,
                 door_connects_to_the_bbs_port, door_without_a_handle_is_refused, door_stdio_socket_pair_is_raw,
                 door_refusal_stays_on_the_screen, door_maps_a_bbs_handle,
                 two_fronts_and_a_door_share_the_nodes):
        started = time.time()
        skipped_before = len(not_checked)
        test()
        if len(not_checked) > skipped_before:
            print("not checked: %s" % test.__name__)
        else:
            print("ok %s (%.1f s)" % (test.__name__, time.time() - started))
finally:
    for proc in doors:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    host.cleanup()
if not_checked:
    print("SKIP: %s; every other part passed" % "; ".join(not_checked))
    sys.exit(77)
