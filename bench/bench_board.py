"""The full board: 255 telnet callers through `trovhost serve --nodes 255`
on one game directory of 1,000 players, all driven from one thread of this
process (one selector, so the callers themselves cost next to nothing).

1. Every caller answers the host's terminal probe as an ANSI-BBS terminal
   of code page 437, gives its name (caller i plays player i + 1) and enters
   the module, and waits at its first menu.
2. Idle (--idle-seconds, 20 unless told): the processor time of every
   process of the board (the front, every caller's process and module, and
   this process) from /proc/PID/schedstat and their voluntary context
   switches, beside a process that only sleeps and the floor of a waiting
   process (one that waits on a socket with a one-second timer), with the
   front, its callers' processes and the modules apart; meanwhile one caller types
   a key and erases it ten times a second, and the time to each echo is
   kept.  The resident and proportional set size of every module
   (/proc/PID/smaps_rollup).
3. Every caller enters the house, searches, and leaves (the last one
   sleeps there instead); the player file, the daily list and the sleeper
   record are checked to hold every change the callers were shown.

Prints `FIGURE name value unit` lines for tools/bench.sh; with
--idle-seconds 0 it is the board's check for the tests: no figures, the
exit code says whether every change was kept.

    python3 bench/bench_board.py TROVDM TROVHOST [--callers N] [--idle-seconds S]
"""

import argparse
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The game directory and the checks of it after the run, the player file's
# layout and readers, the game's events and a caller's socket and answer to
# the terminal probe are the load checks' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from load_callers import (ANSI, CHANGED, GEMS, GOLD, HP, IAC, MAXHP, PLAYERS, RECORD, STATUS,  # noqa: E402
                          WONT, answer_probe, check_ends, check_nothing_left, daily_list, events, fail, field,
                          make_game, player_name, read_players, receive, send_all, sleeper_record, strip_telnet,
                          wrap16, wrap32)

EVENTS = events(
    rb"(?P<name>What is your name\? )",
    rb"(?P<busy>nodes are busy)")


def figure(name, value, unit):
    print("FIGURE %s %.6g %s" % (name, value, unit))
    sys.stdout.flush()


class Caller:
    """One call, as a state machine fed by the selector."""

    def __init__(self, index, port, sleeper):
        self.index = index
        self.player = index + 1
        self.sleeper = sleeper
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""  # received text not yet matched
        self.reports = 0
        self.probe_text = b""
        self.closed = False
        self.phase = "login"  # login, waiting (at the first menu), playing, done
        self.where = None
        self.entered = False
        self.searched = False
        self.in_module = False
        self.gems = self.gold = self.maxhp = 0
        self.weakened = self.dead = self.found = self.slept = False
        self.busy = 0
        self.on_text = None  # the echo probe's hook
        self.seen = b""  # the last of what the caller was sent, for a failure's report

    def send(self, data):
        send_all(self.sock, data)

    def refuse(self, option):
        self.send(bytes([IAC, WONT, option]))  # a plain client

    def readable(self):
        data = receive(self.sock)
        if data is None:
            return
        if not data:
            self.closed = True
            self.phase = "done"
            return
        text = strip_telnet(data, self.refuse)
        if self.reports < 2:
            self.probe_text, self.reports = answer_probe(self.probe_text + text, self.reports, self.send)
        if self.on_text is not None:
            self.on_text(text)
            return
        self.pending += text
        self.seen = (self.seen + text)[-3000:]
        self.events()

    def events(self):
        clean = ANSI.sub(b"", self.pending)
        pos = 0
        while True:
            found = EVENTS.search(clean, pos)
            if not found:
                break
            pos = found.end()
            self.event(found)
        # Keep an unmatched tail that may be the start of a prompt.
        self.pending = clean[pos:][-200:]

    def event(self, found):
        kind = found.lastgroup  # the outer group: a count's is inside it
        if kind == "name":
            self.send(player_name(self.player).encode() + b"\r")
        elif kind == "busy":
            self.busy += 1
        elif kind == "menu":
            if self.in_module or self.dead or self.entered:
                self.send(b"q")
            else:
                self.in_module = True
                self.send(b"p")
        elif kind == "deadmenu":
            self.dead = True
        elif kind == "outside":
            self.where = "outside"
        elif kind == "inside":
            self.where = "inside"
        elif kind == "sneak":
            self.send(b"N\r")
        elif kind == "well":
            if self.phase == "login":
                self.phase = "waiting"  # at the module's first menu: wait there
                return
            self.answer_well()
        elif kind == "key":
            self.send(b" ")
        elif kind in ("gems", "lose", "gain", "gold"):
            value = int(found.group({"gems": "gemcount"}.get(kind, kind + "count")))
            if kind == "gems":
                self.gems += value
            elif kind == "gold":
                self.gold += value
            elif kind == "lose":
                self.maxhp -= value
            else:
                self.maxhp += value
            self.found = True
        elif kind == "once":
            self.searched = True
        elif kind == "weak":
            self.weakened = True
        elif kind == "dead":
            self.dead = True
        elif kind == "slept":
            self.slept = True
            self.finish()
        elif kind == "bye":
            self.finish()

    def answer_well(self):
        if self.where == "outside":
            self.send(b"2\r" if self.entered else b"1\r")
            self.entered = True
        elif self.where == "inside":
            if not self.searched:
                self.searched = True
                self.send(b"1\r")
            elif self.sleeper:
                self.send(b"2\r")
            else:
                self.send(b"3\r")

    def play(self):
        """From the first menu on: enter, search, leave."""
        self.phase = "playing"
        self.answer_well()

    def finish(self):
        self.phase = "done"
        self.closed = True


def descendants(root):
    """The pids of `root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def sched(pid):
    """(nanoseconds on the processor, voluntary context switches), summed
    over the process's threads."""
    cpu = wakes = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu += int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        wakes += int(line.split()[1])
    except OSError:
        return None
    return cpu, wakes


def memory(pid):
    """(RSS, PSS) in KB from smaps_rollup."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        return None
    return rss, pss


# The floor of a waiting process: one that waits on a socket with a
# one-second timer, as a server with nothing to do but a clock would.
FLOOR = """
import select, socket, sys, time
a, b = socket.socketpair()
end = float(sys.argv[1])
while time.time() < end:
    select.select([a], [], [], 1.0)
"""


def pump(selector, callers, until, done, quiet=None):
    """Serves the callers until `done()` or the time is out: at `until`, or
    once no caller has been sent anything for `quiet` seconds (a loaded
    machine is slow, but a stuck board is silent)."""
    heard = time.time()
    while not done():
        now = time.time()
        left = until - now
        if quiet is not None:
            left = min(left, heard + quiet - now)
        if left <= 0:
            return False
        for key, _ in selector.select(min(left, 1.0)):
            heard = time.time()
            caller = key.data
            caller.readable()
            if caller.closed:
                try:
                    selector.unregister(caller.sock)
                except (KeyError, ValueError):
                    pass
                caller.sock.close()
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trovdm")
    parser.add_argument("trovhost")
    parser.add_argument("--callers", type=int, default=255)
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="trovdm-board-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    game = os.path.join(work, "game")
    make_game(args.trovdm, args.trovhost, game)
    before = read_players(game)

    front = subprocess.Popen([args.trovhost, "serve", game, "--port", "0", "--nodes", str(args.callers)],
                             env=dict(os.environ, TROVDM=args.trovdm), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        board(args, game, before, front)
    finally:
        if front.poll() is None:
            front.terminate()
            try:
                front.wait(20)
            except subprocess.TimeoutExpired:
                front.kill()
                front.wait()


def board(args, game, before, front):
    first = front.stdout.readline()
    found = re.search(r"127\.0\.0\.1:(\d+)", first)
    if not found:
        fail("the front did not say its port: %r" % first)
    port = int(found.group(1))
    # The front's log is read as it comes: its callers' processes write to
    # it too, and would wait on a full pipe.
    log = []
    reader = threading.Thread(target=lambda: log.extend(front.stdout), daemon=True)
    reader.start()
    selector = selectors.DefaultSelector()
    callers = []
    start = time.time()
    for i in range(args.callers):
        c = Caller(i, port, sleeper=(i == args.callers - 1))
        callers.append(c)
        selector.register(c.sock, selectors.EVENT_READ, c)
        # A few at a time, as callers come in.
        if i % 16 == 15:
            pump(selector, callers, time.time() + 0.05, lambda: False)
    if not pump(selector, callers, time.time() + 500, lambda: all(c.phase == "waiting" for c in callers), quiet=60):
        stuck = [c for c in callers if c.phase != "waiting"]
        sys.stderr.write("the front's last log lines:\n%s" % "".join(log[-40:]))
        fail("%d callers never reached the module's first menu; caller %d (%s%s) was last sent %r" %
             (len(stuck), stuck[0].index + 1, stuck[0].phase, ", its connection closed" if stuck[0].closed else "",
              bytes(stuck[0].seen[-3000:])))
    print("%d callers at the module's first menu after %.1f s" % (args.callers, time.time() - start))

    if args.idle_seconds > 0:
        idle(args, selector, callers, front)

    # Everybody plays: enter, search, leave (the last caller sleeps there).
    for c in callers:
        c.play()
    if not pump(selector, callers, time.time() + 500, lambda: all(c.phase == "done" for c in callers), quiet=60):
        stuck = [c for c in callers if c.phase != "done"]
        sys.stderr.write("the front's last log lines:\n%s" % "".join(log[-40:]))
        fail("%d callers never finished; one was last sent %r" % (len(stuck), ANSI.sub(b"", stuck[0].seen)[-1500:]))
    front.send_signal(signal.SIGTERM)
    if front.wait(30) != 0:
        fail("the front did not stop cleanly")
    reader.join(10)
    check_ends("".join(log), len(callers))
    check(game, before, callers)
    print("ok: %d callers searched and left; player file, daily list and sleeper record hold every change" %
          len(callers))


def idle(args, selector, callers, front):
    probe = callers[0]
    sleeper = subprocess.Popen(["sleep", str(int(args.idle_seconds) + 30)])
    floor = subprocess.Popen([sys.executable, "-c", FLOOR, str(time.time() + args.idle_seconds + 30)])
    time.sleep(0.2)
    pids = [p for p in descendants(front.pid) if p not in (sleeper.pid, floor.pid)] + [os.getpid()]
    modules = [p for p in pids if comm(p) == "trovdm"]
    before = {p: sched(p) for p in pids}
    sleep_before = sched(sleeper.pid)
    floor_before = sched(floor.pid)

    # The echo probe: a key and its erasure ten times a second, at the
    # first menu's prompt; the caller's line is empty again after each.
    latencies = []
    state = {"want": None, "sent": 0.0, "got": b""}

    def on_text(text):
        state["got"] += text
        if state["want"] is not None and state["want"] in state["got"]:
            latencies.append(time.time() - state["sent"])
            state["want"] = None

    probe.on_text = on_text
    t0 = time.time()
    end = t0 + args.idle_seconds
    keys = 0
    while time.time() < end:
        key, echo = (b"x", b"x") if keys % 2 == 0 else (b"\b", b"\b \b")
        state["got"] = b""
        state["want"] = echo
        state["sent"] = time.time()
        probe.send(key)
        keys += 1
        pump(selector, callers, time.time() + 1.0, lambda: state["want"] is None)
        if state["want"] is not None:
            fail("no echo of a key within a second")
        pause = state["sent"] + 0.1 - time.time()
        if pause > 0:
            pump(selector, callers, time.time() + pause, lambda: False)
    wall = time.time() - t0
    if keys % 2 == 1:  # the last key is erased again
        state["got"], state["want"], state["sent"] = b"", b"\b \b", time.time()
        probe.send(b"\b")
        pump(selector, callers, time.time() + 2.0, lambda: state["want"] is None)
    probe.on_text = None

    after = {p: sched(p) for p in pids}
    sleep_after = sched(sleeper.pid)
    floor_after = sched(floor.pid)
    for p in (sleeper, floor):
        p.kill()
        p.wait()
    cpu = wakes = 0
    kinds = {}
    for p in pids:
        if before[p] is None or after[p] is None:
            continue
        d_cpu, d_wakes = after[p][0] - before[p][0], after[p][1] - before[p][1]
        cpu += d_cpu
        wakes += d_wakes
        if p == os.getpid():
            k = "this process (the callers)"
        elif p == front.pid:
            k = "the front"
        elif comm(p) == "trovhost":
            k = "the callers' processes"
        else:
            k = comm(p)
        total = kinds.setdefault(k, [0, 0, 0])
        total[0] += d_cpu
        total[1] += d_wakes
        total[2] += 1
    for k, (c, w, n) in sorted(kinds.items()):
        print("  %-28s %4d processes: %.3f %% of one core, %.1f wake-ups/s" % (k, n, 100.0 * c / 1e9 / wall, w / wall))
    share = 100.0 * cpu / 1e9 / wall
    sleep_share = 100.0 * (sleep_after[0] - sleep_before[0]) / 1e9 / wall
    print("the board of %d callers, %d processes, %.1f s: %.3f %% of one core, %.1f wake-ups/s" %
          (len(callers), len(pids), wall, share, wakes / wall))
    print("beside it a process that only sleeps: %.4f %% of one core, %.2f wake-ups/s" %
          (sleep_share, (sleep_after[1] - sleep_before[1]) / wall))
    floor_share = 100.0 * (floor_after[0] - floor_before[0]) / 1e9 / wall
    floor_wakes = (floor_after[1] - floor_before[1]) / wall
    print("and the floor, a process that waits on a socket with a one-second timer: %.4f %% of one core, "
          "%.2f wake-ups/s" % (floor_share, floor_wakes))
    latencies.sort()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
    print("one caller's key echo meanwhile: median %.3f ms, 99th percentile %.3f ms, max %.3f ms (%d keys)" %
          (1000 * p50, 1000 * p99, 1000 * latencies[-1], len(latencies)))
    mem = [m for m in (memory(p) for p in modules) if m is not None]
    rss = sum(m[0] for m in mem) / len(mem)
    pss = sum(m[1] for m in mem) / len(mem)
    sessions = [p for p in pids if p not in modules and p != front.pid and p != os.getpid()]
    smem = [m for m in (memory(p) for p in sessions) if m is not None]
    print("per node: the module %.0f KB resident, %.0f KB proportional; %d callers' processes of the front: "
          "%.0f KB resident, %.0f KB proportional each" %
          (rss, pss, len(smem), sum(m[0] for m in smem) / max(1, len(smem)),
           sum(m[1] for m in smem) / max(1, len(smem))))
    figure("board.idle_cpu", share, "%core")
    figure("board.idle_wakeups", wakes / wall, "/s")
    figure("board.floor_cpu", sleep_share, "%core")
    figure("board.floor_wait_cpu", floor_share, "%core")
    figure("board.floor_wait_wakeups", floor_wakes, "/s")
    for k, key in (("the front", "front"), ("the callers' processes", "sessions"), ("trovdm", "modules")):
        if k in kinds:
            figure("board.%s_cpu" % key, 100.0 * kinds[k][0] / 1e9 / wall, "%core")
            figure("board.%s_wakeups" % key, kinds[k][1] / wall, "/s")
    figure("board.echo_median", 1000 * p50, "ms")
    figure("board.echo_p99", 1000 * p99, "ms")
    figure("board.module_rss", rss, "KB")
    figure("board.module_pss", pss, "KB")
    if smem:
        figure("board.session_rss", sum(m[0] for m in smem) / len(smem), "KB")
        figure("board.session_pss", sum(m[1] for m in smem) / len(smem), "KB")


def check(game, before, callers):
    after = read_players(game)
    if len(after) != len(before):
        fail("player.dat has %d bytes, not %d" % (len(after), len(before)))
    for c in callers:
        old = before[(c.player - 1) * RECORD:c.player * RECORD]
        new = after[(c.player - 1) * RECORD:c.player * RECORD]
        if not c.found:
            fail("caller %d found nothing in the house" % c.index)
        for i in range(RECORD):
            if i not in CHANGED and old[i] != new[i]:
                fail("player %d: byte %d changed from %d to %d" % (c.player, i, old[i], new[i]))
        want = (wrap16(field(old, GEMS, 2) + c.gems), wrap32(field(old, GOLD, 4) + c.gold),
                wrap16(field(old, MAXHP, 2) + c.maxhp))
        got = (field(new, GEMS, 2), field(new, GOLD, 4), field(new, MAXHP, 2))
        if got != want:
            fail("player %d: gems, gold, max hit points %s, expected %s" % (c.player, got, want))
        if new[STATUS] != (5 if c.dead else old[STATUS]):
            fail("player %d: status %d" % (c.player, new[STATUS]))
        if c.weakened and not c.dead and field(new, HP, 2) != 1:
            fail("player %d: weakened but has %d hit points" % (c.player, field(new, HP, 2)))
    for p in range(len(callers) + 1, PLAYERS + 1):
        if after[(p - 1) * RECORD:p * RECORD] != before[(p - 1) * RECORD:p * RECORD]:
            fail("player %d, who did not play, changed" % p)
    listed = daily_list(game)
    names = set()
    for c in callers:
        rec = after[(c.player - 1) * RECORD:c.player * RECORD]
        names.add(rec[1:1 + rec[0]].decode("cp437").upper())
    if len(listed) != len(set(listed)) or set(listed) != names:
        fail("the daily list has %d names (%d different) for %d searches" % (len(listed), len(set(listed)), len(names)))
    sleepers = [c for c in callers if c.slept]
    stay = sleeper_record(game)
    if len(sleepers) != 1 or stay != str(sleepers[0].player):
        fail("the sleeper record names %r; %d callers slept" % (stay, len(sleepers)))
    if not os.path.exists(os.path.join(game, "out.%d" % sleepers[0].player)):
        fail("no sleep note for the sleeper")
    check_nothing_left(game)


main()
