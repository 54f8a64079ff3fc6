"""A caller plays the game over the line: over a telnet connection and over
a pseudo-terminal on standard input and output, through the FOSSIL driver
(and the UART driver where the build has it).  What the caller's terminal
shows is rendered by a terminal emulator and checked against the texts and
colours the caller must see; every end of a visit must give exit code 0,
close the port and put the terminal back."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller import PipeCaller, PtyCaller, TelnetCaller, fail  # noqa: E402

trovdm, trovhost = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="trovdm-remote-")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def new_game(name, player=1, driver="FOSSIL", minutes=60):
    game = os.path.join(work, name)
    subprocess.run([trovhost, "init", game], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"))
    subprocess.run([trovhost, "drop", game, "1", str(player), "1", driver, str(minutes)], check=True)
    return game


def start_socket_visit(game):
    port = free_port()
    env = dict(os.environ, TROV_CONSOLE="none", TROV_COM1="listen:%d" % port)
    proc = subprocess.Popen([trovdm, "1"], cwd=game, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return proc, TelnetCaller(port)


def finish(proc, what, timeout=10.0):
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("%s: the program did not end" % what)
    if code != 0:
        fail("%s: exit code %d" % (what, code))


def no_locks(game, what):
    left = [n for n in os.listdir(game) if n.endswith("X")]
    if left:
        fail("%s: lock files left: %s" % (what, left))


def hang_up_at_the_prompt(driver, label):
    """The caller hangs up at the first prompt: the door notices at its next
    poll and ends after its one-second pause; a loaded machine (the sanitizer
    build runs beside other tests) may add a little."""
    game = new_game(label.replace(" ", "-"), driver=driver)
    proc, caller = start_socket_visit(game)
    caller.wait_for(" Well? ")
    start = time.time()
    caller.hang_up()
    finish(proc, label, timeout=8)
    if time.time() - start > 2.5:
        fail("%s took %.1f s" % (label, time.time() - start))
    no_locks(game, label)


def play_whole_visit(caller, label):
    # The notice box in code page 437 box characters, black on red.
    seen_box = []

    def look_for_box(view):
        # The box's second row (whose left edge is the cell looked at) may
        # arrive in a later piece than its top border.
        if "│         Compiled using          │" in view.text():
            cell = view.cell(22, 2)
            seen_box.append((cell.fg, cell.bg))

    caller.wait_for(" Well? ", on_chunk=look_for_box)
    caller.menu_screen = [caller.view.row(n) for n in range(1, 24)]
    if not seen_box:
        fail("%s: the notice box never showed" % label)
    if seen_box[0] != ("black", "red"):
        fail("%s: notice colours %r" % (label, seen_box[0]))
    view = caller.view
    if "TROV Duskmire IGM  Version 1.00" not in view.text():
        fail(label + ": banner")
    title = view.cell(2, 5)
    if not (title.fg == "white" and title.bold):
        fail("%s: banner title colour %r bold %r" % (label, title.fg, title.bold))
    menu = view.cell(3, 7)
    if not (menu.fg == "black" and menu.bold):
        fail("%s: menu text should be dark grey (bold black), is %r bold %r" % (label, menu.fg, menu.bold))
    caller.type("1\r")
    caller.wait_for("Look around the Duskmire")
    caller.type("1\r")
    caller.wait_for("Any KEY to Continue")
    caller.type("x")
    caller.wait_for("Make your way back to town")
    caller.type("1\r")
    caller.wait_for("You may only search the house once per day!")
    caller.type("x")
    caller.wait_for("Make your way back to town")
    caller.type("3\r")
    caller.wait_for("Your spine shivers as you hear")
    caller.type("x")
    caller.drain(3)


# 1. A whole visit over telnet, through the FOSSIL driver.
game = new_game("telnet")
proc, caller = start_socket_visit(game)
play_whole_visit(caller, "telnet")
fossil_menu = caller.menu_screen
finish(proc, "telnet visit")
no_locks(game, "telnet visit")
with open(os.path.join(game, "trovdm.dat"), "rb") as f:
    if b"Moth\r\n" not in f.read():
        fail("telnet visit: daily list")

# 2. The caller hangs up at a prompt: the visit ends within a second.
hang_up_at_the_prompt("FOSSIL", "hang-up")

# 2b. Hang-ups at the other prompts: inside the house, at a key prompt
#     after an event, and at the sneak prompt.
for label, keys_before, prompt in [
    ("inside", "1\r", "Look around the Duskmire"),
    ("key prompt", "1\r1\r", "Any KEY to Continue"),
]:
    game = new_game("hangup-" + label.replace(" ", "-"))
    proc, caller = start_socket_visit(game)
    caller.wait_for(" Well? ")
    for part in keys_before.split("\r")[:-1]:
        caller.type(part + "\r")
        caller.drain(0.3)
    caller.wait_for(prompt)
    caller.hang_up()
    finish(proc, "hang-up " + label, timeout=8)
    no_locks(game, "hang-up " + label)

game = new_game("hangup-sneak")
with open(os.path.join(game, "dmstay.dat"), "wb") as f:
    f.write(b"2\r\n")
proc, caller = start_socket_visit(game)
caller.wait_for(" Well? ")
caller.type("1\r")
caller.wait_for("Want to sneak up on him?")
caller.hang_up()
finish(proc, "hang-up at the sneak prompt", timeout=8)

# 2c. The sysop's keys while a caller is on the line: the local console is
#     a pseudo-terminal of this test; F1 and F7 act locally, F10 sends the
#     caller back to the BBS.
import pty  # noqa: E402
import select  # noqa: E402
import threading  # noqa: E402

master, slave = pty.openpty()
console = bytearray()
console_done = threading.Event()


def drain_console():
    # The console draws on this terminal: read it as a terminal would, or
    # its output would back up and hold the door.
    while not console_done.is_set():
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            try:
                console.extend(os.read(master, 65536))
            except OSError:
                break


drainer = threading.Thread(target=drain_console)
drainer.start()
game = new_game("sysop-keys")
port = free_port()
env = dict(os.environ, TROV_CONSOLE=os.ttyname(slave), TROV_COM1="listen:%d" % port)
proc = subprocess.Popen([trovdm, "1"], cwd=game, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
caller = TelnetCaller(port)
caller.wait_for(" Well? ")
for key in ("\x1bOP", "\x1b[18~", "\x1b[21~"):  # F1, F7, F10
    os.write(master, key.encode())
    time.sleep(0.3)
# F10 ends the visit at once, without a pause: what is still queued for the
# caller is dropped when the port closes, and the screen is given back.
finish(proc, "F10 with a caller on the line")
console_done.set()
drainer.join()
if b"F1-Statline" not in console:
    fail("F1 did not show the sysop's status line on the console")
if b"61:" not in console:
    fail("F7 did not add two minutes to the time shown")
os.close(master)
os.close(slave)

# 3. No time left: the visit ends with the time-limit message at once.
game = new_game("timelimit", minutes=0)
proc, caller = start_socket_visit(game)
caller.wait_for("(*** Time limit exceeded ***)")
finish(proc, "time limit")

# 4. A whole visit with the caller on standard input and output (a
#    pseudo-terminal), the terminal put back as found afterwards.
game = new_game("stdio")
env = dict(os.environ, TROV_CONSOLE="none")
env.pop("TROV_COM1", None)
caller = PtyCaller([trovdm, "1"], game, env)
play_whole_visit(caller, "stdio")
finish(caller.proc, "stdio visit")
if not caller.termios_restored():
    fail("stdio visit: terminal settings not restored")

# 5. A bad line setting, with either driver: a clear message, exit code 0,
#    nothing touched.
for driver in ("FOSSIL", "UART"):
    game = new_game("badsetting-" + driver, driver=driver)
    before = sorted(os.listdir(game))
    env = dict(os.environ, TROV_CONSOLE="none", TROV_COM1="bogus")
    run = subprocess.run([trovdm, "1"], cwd=game, env=env, capture_output=True, timeout=10)
    if run.returncode != 0:
        fail("bad setting (%s): exit code %d" % (driver, run.returncode))
    if b"COM1: TROV_COM1=bogus" not in run.stderr:
        fail("bad setting (%s): no message on stderr: %r" % (driver, run.stderr))
    if sorted(os.listdir(game)) != before:
        fail("bad setting (%s): files changed" % driver)

# 6. The same whole visit through the UART driver, on the virtual 16550A
#    behind COM1, over telnet and over standard input and output.
game = new_game("uart-telnet", driver="UART")
proc, caller = start_socket_visit(game)
play_whole_visit(caller, "uart telnet")
if caller.menu_screen != fossil_menu:
    fail("the UART path shows the caller another screen than the FOSSIL path")
finish(proc, "uart telnet visit")
no_locks(game, "uart telnet visit")

game = new_game("uart-stdio", driver="UART")
caller = PtyCaller([trovdm, "1"], game, env=dict(os.environ, TROV_CONSOLE="none"))
play_whole_visit(caller, "uart stdio")
finish(caller.proc, "uart stdio visit")
if not caller.termios_restored():
    fail("uart stdio visit: terminal settings not restored")

# 7. Through the UART driver with a pair of pipes as standard input and
#    output; then the caller goes away (end of input) at a prompt.
game = new_game("uart-pipes", driver="UART")
caller = PipeCaller([trovdm, "1"], game, env=dict(os.environ, TROV_CONSOLE="none"))
play_whole_visit(caller, "uart pipes")
finish(caller.proc, "uart pipes visit")
game = new_game("uart-pipes-eof", driver="UART")
caller = PipeCaller([trovdm, "1"], game, env=dict(os.environ, TROV_CONSOLE="none"))
caller.wait_for(" Well? ")
caller.hang_up()
finish(caller.proc, "uart pipes end of input", timeout=8)

# 8. A caller who hangs up while the UART driver serves the line.
hang_up_at_the_prompt("UART", "uart hang-up")

shutil.rmtree(work)
print("ok")
