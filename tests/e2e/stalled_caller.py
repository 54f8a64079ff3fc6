"""The far end of a caller's line whose client stops reading (a helper of
stalled_caller_in_terminal.sh, not a check of its own).

Runs trovdm on node 1 with one end of a socket pair as COM1 (fd:3,raw) and
small socket buffers, in the terminal it was started in (the sysop's
console).  It reads what the door sends until the first prompt, then never
reads again and types far more keys than every buffer on the way holds,
so the echo fills them and the door's output waits for room that never
comes.  Once what waits unread at this end has stopped growing for a
second it writes the file `stalled` in WORK.  The exit code of trovdm
goes to WORK/rc.

usage: stalled_caller.py TROVDM GAME WORK
"""

import array
import fcntl
import os
import socket
import subprocess
import sys
import termios
import time

trovdm, game, work = sys.argv[1:4]

door, caller = socket.socketpair()
door.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
caller.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
if door.fileno() != 3:
    os.dup2(door.fileno(), 3)
env = dict(os.environ, TROV_COM1="fd:3,raw")
env.pop("TROV_CONSOLE", None)
proc = subprocess.Popen([trovdm, "1"], cwd=game, env=env, pass_fds=(3,))
if door.fileno() != 3:
    os.close(3)
door.close()
with open(os.path.join(work, "pid"), "w") as f:
    f.write("%d\n" % proc.pid)

seen = b""
caller.settimeout(10)
while b"Well?" not in seen:
    chunk = caller.recv(4096)
    if not chunk:
        break
    seen += chunk

# Up to 64 KB of keys, about 12 KB a second: far more echo than every
# buffer between the door and here holds, at a pace the door's key reads
# keep up with, so that the door is echoing, not waiting for a key, when
# its output stalls.  What the door cannot take while its output waits is
# lost to overruns (the UART) or held back (the FOSSIL driver reads the
# line only while its buffer has room, so the line then takes no more).
caller.setblocking(False)
flood = 64 * 1024
taken_at = time.monotonic()
while flood > 0 and proc.poll() is None and time.monotonic() - taken_at < 1.0:
    try:
        flood -= caller.send(b"a" * min(flood, 128))
        taken_at = time.monotonic()
    except BlockingIOError:
        pass
    time.sleep(0.01)


def unread():
    count = array.array("i", [0])
    fcntl.ioctl(caller.fileno(), termios.FIONREAD, count)
    return count[0]


# Stalled: what waits here unread stops growing for a second.
waiting, since = unread(), time.monotonic()
while proc.poll() is None and time.monotonic() - since < 1.0:
    time.sleep(0.1)
    now = unread()
    if now != waiting:
        waiting, since = now, time.monotonic()
open(os.path.join(work, "stalled"), "w").close()

code = proc.wait()
with open(os.path.join(work, "rc"), "w") as f:
    f.write("%d\n" % code)
