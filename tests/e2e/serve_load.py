"""Many callers at once: 32 telnet callers on the multi-node front play
scripted visits of the real module for a while (60 s unless
TROV_LOAD_SECONDS says otherwise) on one game directory of 1,000 players,
each with its own players (load_callers.py).  Afterwards every visit ended
with exit code 0 and every call with the host's goodbye, and the game
directory holds exactly what the callers were shown (load_callers.py's
check_game: the player file record by record, the daily list, the sleeper
record, sleep notes and mail, no lock or temporary file left)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller import end_front  # noqa: E402
from load_callers import PLAYERS, RECORD, WAIT, Caller, check_game, fail, make_game, read_players  # noqa: E402

trovdm, trovhost = sys.argv[1], sys.argv[2]
SECONDS = float(os.environ.get("TROV_LOAD_SECONDS", "60"))
CALLERS = 32


def main():
    work = tempfile.mkdtemp(prefix="trovdm-load-")
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    game = os.path.join(work, "game")
    make_game(trovdm, trovhost, game)
    before = read_players(game)
    if len(before) != PLAYERS * RECORD:
        fail("the game directory has %d bytes of players" % len(before))

    front = subprocess.Popen([trovhost, "serve", game, "--port", "0", "--nodes", str(CALLERS)],
                             env=dict(os.environ, TROVDM=trovdm), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        check(game, before, front)
    finally:
        end_front(front)


def check(game, before, front):
    first = front.stdout.readline()
    port = int(re.search(r"127\.0\.0\.1:(\d+)", first).group(1))
    log = [first]
    reader = threading.Thread(target=lambda: log.extend(front.stdout), daemon=True)
    reader.start()

    started = time.time()
    callers = [Caller(i, port, started + SECONDS, [p for p in range(1, PLAYERS + 1) if (p - 1) % CALLERS == i])
               for i in range(CALLERS)]
    for c in callers:
        c.start()
    for c in callers:
        c.join(SECONDS + 5 * WAIT)
        if c.is_alive():
            fail("caller %d never finished" % c.index)
        if c.error:
            fail(c.error)
    elapsed = time.time() - started
    front.send_signal(signal.SIGTERM)
    if front.wait(15) != 0:
        fail("the front did not stop cleanly")
    reader.join(5)
    summary = check_game(game, before, callers, "".join(log))
    print("ok: %d callers, %.0f s, %s" % (CALLERS, elapsed, summary))


main()
