"""One game directory played from two machines at once: this machine works
on it directly, the second machine through an sshfs mount of it (Debian's
OpenSSH server on a loopback port, the mount options the README gives).
The second machine is this one in namespaces of its own: another host
name and its own process ids (and /proc), so the node claims see another
machine and hold it to their lease.

    two_machines.py TROVDM TROVHOST SHARED MOUNT SECTION...

SHARED is the directory the mount shows at MOUNT; each section makes its
game directory in it.  The sections:

sixteen   16 nodes at once, 8 callers on a front of each machine, each
          player's every change checked against what the player was shown
          (load_callers.check_game), no two callers on one node at once.
fronts    two fronts, one per machine, 32 callers split between them, new
          players made on both sides, and on each machine a caller who
          tries to log in as a player the other machine has on a node and
          must be refused with that node: distinct nodes at every moment,
          one player on one node, every new player kept once.
kills     visits of the module on both machines killed with SIGKILL at
          random moments: after every kill the player file is whole, every
          record its own; afterwards a visit on each machine plays through
          and leaves no lock behind.
lost      one machine lost: its front and all its callers killed at once
          (the namespace's first process killed).  Its node and player
          claims are taken back by the other machine after their lease
          (60 s after their last renewal) and never before; the game
          directory stays whole.
drop      the network drops mid-visit (the mount's sshfs killed): the visit
          on the second machine ends with a run-time error, the player file
          on the first is whole and a visit there breaks what the dead one
          left.  Needs TROV_SSHFS_PID, and ends the mount: run it last.

TROV_NETFS_SECONDS sets how long the callers of sixteen and fronts play
(60 s)."""

import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller import TelnetCaller, end_front  # noqa: E402
from host import node_of  # noqa: E402
from load_callers import (CHANGED, PLAYERS, RECORD, WAIT, Caller, check_game, fail, make_game,  # noqa: E402
                          overlapping_nodes, read_players)

trovdm, trovhost, shared, mount = sys.argv[1:5]
sections = sys.argv[5:]
SECONDS = float(os.environ.get("TROV_NETFS_SECONDS", "60"))
SECOND_MACHINE = "duskmire-b"
LEASE = 60  # kClaimLeaseSeconds
RENEW = 10  # kClaimRenewSeconds
running = []  # every process started, so that a failing check leaves none


def on_second_machine(command):
    """The command line that runs `command` on the second machine."""
    line = ["unshare", "--uts", "--pid", "--fork", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        line.append("--map-root-user")
    return line + ["sh", "-c", 'hostname "$0" && exec "$@"', SECOND_MACHINE] + command


def new_game(name):
    """A game directory of 1,000 players in SHARED; its path here and on
    the second machine."""
    here = os.path.join(shared, name)
    make_game(trovdm, trovhost, here)
    return here, os.path.join(mount, name)


class Front:
    """trovhost serve on one machine, with its log collected."""

    def __init__(self, game, nodes, second=False):
        command = [trovhost, "serve", game, "--port", "0", "--nodes", str(nodes)]
        self.second = second
        self.proc = subprocess.Popen(on_second_machine(command) if second else command,
                                     env=dict(os.environ, TROVDM=trovdm), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        running.append(self.proc)
        first = self.proc.stdout.readline()
        self.lines = [first]
        found = re.search(r"127\.0\.0\.1:(\d+)", first)
        if not found:
            fail("serve did not say where it listens: %r" % first)
        self.port = int(found.group(1))
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def log(self):
        return "".join(self.lines)

    def serving_pid(self):
        """The front's own process (on the second machine the first
        process of its namespace, a child of unshare)."""
        if not self.second:
            return self.proc.pid
        end = time.time() + 5
        while time.time() < end:
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    children = f.read().split()
                if children:
                    return int(children[0])
            except OSError:
                pass
            time.sleep(0.05)
        fail("the second machine's front has no process")

    def stop(self):
        os.kill(self.serving_pid(), signal.SIGTERM)
        try:
            code = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("a front did not stop on SIGTERM")
        self.reader.join(5)
        if code != 0:
            fail("a front ended with exit code %d:\n%s" % (code, self.log()[-2000:]))


def read_claim(path):
    """One claim file, a node's or a player's: {key: value} of the lines
    after its heading."""
    with open(path) as f:
        lines = f.read().splitlines()
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line)


def claims(game):
    """The node claims in `game`: node -> {key: value}."""
    found = {}
    for name in os.listdir(game):
        m = re.fullmatch(r"node\.(\d+)\.claim", name)
        if not m:
            continue
        try:
            found[int(m.group(1))] = read_claim(os.path.join(game, name))
        except OSError:
            continue
    return found


class ClaimWatch(threading.Thread):
    """Looks at the claims now and then: which machines they name."""

    def __init__(self, game):
        super().__init__(daemon=True)
        self.game = game
        self.hosts = set()
        self.most = 0
        self.stopping = False

    def run(self):
        while not self.stopping:
            now = claims(self.game)
            self.hosts |= {c.get("host") for c in now.values()}
            self.most = max(self.most, len(now))
            time.sleep(0.2)


def play_both(game_here, game_there, callers_each, nodes, new_players=0.0, poachers=False):
    """Callers on a front of each machine for SECONDS; returns the callers,
    the fronts' log and what the poachers did."""
    a = Front(game_here, nodes)
    b = Front(game_there, nodes, second=True)
    watch = ClaimWatch(game_here)
    watch.start()
    registry = Registry()
    started = time.time()
    deadline = started + SECONDS
    total = 2 * callers_each
    callers = []
    for i in range(total):
        side = "a" if i < callers_each else "b"
        callers.append(Caller(i, a.port if side == "a" else b.port, deadline,
                              [p for p in range(1, PLAYERS + 1) if (p - 1) % total == i],
                              new_players=new_players, new_prefix="Newcomer %s%d" % (side.upper(), i),
                              registry=registry.side(side)))
    thieves = [Poacher(side, front.port, registry, deadline) for side, front in (("a", a), ("b", b))] \
        if poachers else []
    for t in callers + thieves:
        t.start()
    for t in callers + thieves:
        t.join(SECONDS + 5 * WAIT)
        if t.is_alive():
            fail("caller %s never finished" % t.name)
        if t.error:
            fail(t.error)
    watch.stopping = True
    watch.join(2)
    a.stop()
    b.stop()
    if SECOND_MACHINE not in watch.hosts or socket.gethostname() not in watch.hosts:
        fail("the claims did not name both machines: %s" % watch.hosts)
    spans = [(c.index, span) for c in callers for span in c.intervals]
    spans += [("poacher " + t.side, span) for t in thieves for span in t.intervals]
    both = overlapping_nodes(spans)
    if both:
        fail("two callers held one node at once: %s" % both[:5])
    bad = [line for line in (a.log() + b.log()).splitlines()
           if ("module ended" in line and "exit code 0" not in line) or "Runtime error" in line]
    if bad:
        print("--- visits that did not end cleanly (machine a, then b):\n" + "\n".join(bad))
    return callers, a.log() + b.log(), thieves, time.time() - started, watch.most


class Registry:
    """Which player is on a node, on which machine, for the poachers; an
    owner waits to let go of its player until no poacher is trying it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.held = {}  # name: (node, side)
        self.trying = {}  # name: poachers at it

    def side(self, side):
        registry = self

        class Side:
            def holding(self, name, node):
                with registry.cond:
                    registry.held[name] = (node, side)

            def leaving(self, name):
                with registry.cond:
                    registry.held.pop(name, None)
                    while registry.trying.get(name, 0):
                        registry.cond.wait()

        return Side()

    def pick(self, side, rng):
        with self.cond:
            theirs = sorted((n, node) for n, (node, s) in self.held.items() if s != side)
            if not theirs:
                return None, None
            name, node = rng.choice(theirs)
            self.trying[name] = self.trying.get(name, 0) + 1
            return name, node

    def done(self, name):
        with self.cond:
            self.trying[name] -= 1
            self.cond.notify_all()


class Poacher(threading.Thread):
    """A caller on one machine who logs in as a player the other machine
    has on a node: always refused, with that node."""

    def __init__(self, side, port, registry, deadline):
        super().__init__(daemon=True, name="poacher " + side)
        self.side = side
        self.port = port
        self.registry = registry
        self.deadline = deadline
        self.rng = random.Random(side)
        self.refused = 0
        self.intervals = []
        self.error = None

    def run(self):
        try:
            while time.time() < self.deadline:
                self.try_one()
                time.sleep(0.3)
        except AssertionError as e:
            self.error = str(e)

    def try_one(self):
        name, node = self.registry.pick(self.side, self.rng)
        if name is None:
            return
        try:
            c = TelnetCaller(self.port)
            try:
                at = c.wait_after(0, b"What is your name? ", timeout=WAIT)
            except AssertionError:
                c.hang_up()
                if b"nodes are busy" in c.view.raw:
                    return
                raise
            seen = time.time()
            mine = node_of(c)
            c.type(name + "\r", gap=0)
            end = time.time() + WAIT
            while time.time() < end:
                text = bytes(c.view.raw[at:])
                found = re.search(rb"is already on node (\d+)\.", text)
                if found:
                    if int(found.group(1)) != node:
                        raise AssertionError("poacher %s: %s is on node %d, the refusal says node %s" %
                                             (self.side, name, node, found.group(1).decode()))
                    self.refused += 1
                    break
                if b"Your choice: " in text or b"Start a new player" in text or b"TROV Duskmire IGM" in text:
                    raise AssertionError("poacher %s logged in as %s, who is on node %d of the other machine" %
                                         (self.side, name, node))
                c.pump(0.05)
            else:
                raise AssertionError("poacher %s: no answer for %s: %r" % (self.side, name, text[-300:]))
            # Refused, the caller is asked for a name again: the node is
            # held until the hang-up, and may be another caller's at once
            # after it.
            self.intervals.append((mine, seen, time.time()))
            c.hang_up()
        finally:
            self.registry.done(name)


def section_sixteen():
    here, there = new_game("sixteen")
    before = read_players(here)
    callers, log, _, elapsed, most = play_both(here, there, 8, 16)
    summary = check_game(here, before, callers, log)
    print("ok sixteen: 8 + 8 callers on 16 nodes (at most %d claimed at once), %.0f s, %s" % (most, elapsed, summary))


def section_fronts():
    here, there = new_game("fronts")
    before = read_players(here)
    callers, log, thieves, elapsed, most = play_both(here, there, 16, 36, new_players=0.15, poachers=True)
    summary = check_game(here, before, callers, log)
    made = {side: sum(len(c.new_expect) for c in callers if (c.index < 16) == (side == "a")) for side in "ab"}
    if not made["a"] or not made["b"]:
        fail("new players were not made on both machines: %s" % made)
    refused = sum(t.refused for t in thieves)
    if refused < 4 or not all(t.refused for t in thieves):
        fail("the poachers were refused only %s times" % [t.refused for t in thieves])
    print("ok fronts: 16 + 16 callers (at most %d nodes claimed at once), %.0f s, %s (%d + %d); "
          "%d logins as a player on the other machine refused" %
          (most, elapsed, summary, made["a"], made["b"], refused))


# ---- kills ----

SCRIPTS = [
    ("drive out, search", "1\rmoth can never sleep\rx\r1\rx3\rx", 30),
    ("search unless someone sleeps", "1\r1\rx3\rx", 10),
    ("drive out, sleep", "1\rmoth can never sleep\rx\r2\rx", 20),
    ("sneak attack", "1\ry\rx\r3\rx", 25),
    ("quit", "2\rx", 15),
]


def player_file_whole(game, original, what):
    now = read_players(game)
    if len(now) != len(original):
        fail("%s: player.dat holds %d bytes, not %d" % (what, len(now), len(original)))
    for i in range(0, len(now), RECORD):
        a, b = original[i:i + RECORD], now[i:i + RECORD]
        if a == b:
            continue
        for at in range(RECORD):
            if at not in CHANGED and a[at] != b[at]:
                fail("%s: record %d differs at host byte %d" % (what, i // RECORD + 1, at))


def visit(game, node, player, keys, env):
    subprocess.run([trovhost, "drop", game, str(node), str(player), "port=1"], check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([trovdm, str(node)], cwd=game, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    running.append(proc)
    proc.stdin.write(keys.encode())
    proc.stdin.flush()
    return proc


def wait_for_end(proc, seconds):
    try:
        proc.wait(seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def read_to_end(proc):
    """What the visit sends until it closes its output (or WAIT runs out),
    its input left open."""
    out = b""
    end = time.time() + WAIT
    while time.time() < end:
        r, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not r:
            continue
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        out += data
    return out


def play(game, node, player, keys, env, what):
    """A visit that plays its keys through to the way back to town, and
    ends with exit code 0; its output.  The caller's end of the line stays
    open until the visit has ended by itself: an end closed at once is a
    hang-up, which ends the visit before its first key, having changed
    nothing and met no lock."""
    proc = visit(game, node, player, keys, env)
    out = read_to_end(proc)
    if not wait_for_end(proc, 5):
        proc.kill()
        proc.wait()
        fail("%s did not end: %r" % (what, out[-300:]))
    proc.stdin.close()
    if proc.returncode != 0:
        fail("%s ended with %d: %r" % (what, proc.returncode, out[-300:]))
    if b"safe and sound" not in out:
        fail("%s ended before the way back to town: %r" % (what, out[-300:]))
    return out


def section_kills():
    here, there = new_game("kills")
    original = read_players(here)
    env = dict(os.environ, TROV_CONSOLE="none")
    rng = random.Random(1996)
    visits = int(os.environ.get("TROV_NETFS_KILLS", "160"))
    weights = [w for _, _, w in SCRIPTS]
    nodes = {"a": list(range(1, 9)), "b": list(range(9, 17))}
    playing = set()
    ever_played = set()
    live = []  # (proc, side, node, player, kill_at)
    started = killed = whole = 0
    checks = 0
    while started < visits or live:
        for side in "ab":
            while started < visits and nodes[side]:
                node = nodes[side].pop()
                player = rng.choice([p for p in range(1, PLAYERS + 1) if p not in playing])
                playing.add(player)
                ever_played.add(player)
                keys = rng.choices(SCRIPTS, weights)[0][1]
                kill_at = time.time() + rng.uniform(0.2, 4.0) if rng.random() < 0.85 else None
                proc = visit(here if side == "a" else there, node, player, keys, env)
                live.append((proc, side, node, player, kill_at))
                started += 1
        time.sleep(0.02)
        for item in list(live):
            proc, side, node, player, kill_at = item
            if kill_at is not None and time.time() >= kill_at and proc.poll() is None:
                proc.kill()
            if proc.poll() is None:
                continue
            proc.communicate()
            live.remove(item)
            nodes[side].append(node)
            playing.discard(player)
            if proc.returncode == -signal.SIGKILL:
                killed += 1
                # Whole at every moment, seen from either machine.
                player_file_whole(here if checks % 2 == 0 else there, original,
                                  "after a visit on machine %s was killed" % side)
                checks += 1
            elif proc.returncode == 0:
                whole += 1
            else:
                fail("a visit on machine %s ended with exit code %d" % (side, proc.returncode))
    # A visit on each machine afterwards breaks what the kills left, plays
    # through, and gives back every lock it takes: a search by a player the
    # kills never had, so that it rewrites the player file under its locks.
    # A visit killed while it wrote a sleeper's mail leaves that mail file's
    # lock, which only a later note to the same player meets: it may stay,
    # and no other.
    others_mail = {n for n in os.listdir(here) if re.fullmatch(r"mail\d+\.daX", n)}
    fresh = [p for p in range(PLAYERS, 0, -1) if p not in ever_played][:2]
    for (side, game), player in zip((("a", here), ("b", there)), fresh):
        play(game, 1, player, SCRIPTS[0][1], env, "the visit after the kills on machine %s" % side)
    left = [n for n in os.listdir(here) if n.endswith("X") and n not in others_mail]
    if left:
        fail("locks left after the last visits: %s" % left)
    player_file_whole(here, original, "at the end")
    with open(os.path.join(here, "dmstay.dat"), "rb") as f:
        stay = f.read()
    if not re.fullmatch(rb"(NONE|\d{1,4})\r\n", stay):
        fail("dmstay.dat holds %r" % stay)
    with open(os.path.join(here, "trovdm.dat"), "rb") as f:
        daily = f.read()
    if daily and not daily.endswith(b"\r\n"):
        fail("trovdm.dat ends inside a line")
    print("ok kills: %d visits on two machines, %d killed, %d ran to their end; the player file whole after "
          "every kill" % (visits, killed, whole))


# ---- a machine lost ----

def log_in(c, name):
    at = c.wait_after(0, b"What is your name? ", timeout=WAIT)
    c.type(name + "\r", gap=0)
    return c.wait_after(at, b"Your choice: ", timeout=WAIT)


def section_lost():
    here, there = new_game("lost")
    before = read_players(here)
    a = Front(here, 5)
    b = Front(there, 3, second=True)
    theirs = [TelnetCaller(b.port) for _ in range(3)]
    names = ["Player 11", "Player 12", "Player 13"]
    ats = [log_in(c, n) for c, n in zip(theirs, names)]
    theirs[0].type("p")
    theirs[0].wait_after(ats[0], b"Well? ", timeout=WAIT)
    theirs[0].type("1\r")  # into the house: the visit reads and writes as the machine dies
    mine = TelnetCaller(a.port)
    log_in(mine, "Player 21")
    held = {node_of(c): n for c, n in zip(theirs, names)}
    if sorted(held) != [1, 2, 3] or node_of(mine) != 4:
        fail("nodes at the start: %s and %d" % (sorted(held), node_of(mine)))

    # The second machine is lost, its front and every caller's process at
    # once: the namespace's first process is killed, and the kernel ends
    # every other process of the namespace before that one's parent
    # (unshare) learns of its end.  Only then do the callers hang up: a
    # caller's process that outlived the front would see the hang-up and
    # give its node back as any ended call does.  Its claims stand as it
    # last renewed them.
    os.kill(b.serving_pid(), signal.SIGKILL)
    b.proc.wait()
    killed_at = time.time()
    for c in theirs:
        c.hang_up()
    stand = claims(here)
    renewed = {n: int(stand[n]["renewed"]) for n in held}
    if any(stand[n]["host"] != SECOND_MACHINE for n in held):
        fail("the claims of the lost machine: %s" % stand)
    player_renewed = int(read_claim(os.path.join(here, "player.11.claim"))["renewed"])
    player_node = next(n for n in held if held[n] == names[0])

    # Until their lease runs out the nodes stay taken and the players stay
    # on them; after it the first machine takes them back.  Node 5 is the
    # first machine's own spare: the prober's, who logs in as the lost
    # machine's first player each round.
    taken = {}  # node: when the first machine had it

    def took_back(c):
        """(node, when) for a caller `c` of the first machine given a node
        of the lost machine, which must be after its lease; None for any
        other."""
        if b"What is your name? " not in bytes(c.view.raw) or node_of(c) not in held:
            return None
        node, now = node_of(c), time.time()
        if now < renewed[node] + LEASE:
            fail("node %d of the lost machine was taken %.1f s after its last renewal, before its lease" %
                 (node, now - renewed[node]))
        return node, now

    callers = []
    refusals = 0
    player_back = None
    end = max(max(renewed.values()), player_renewed) + LEASE + RENEW
    while (len(taken) < len(held) or player_back is None) and time.time() < end:
        c = TelnetCaller(a.port)
        c.drain(0.5)
        raw = bytes(c.view.raw)
        back = took_back(c)
        if back:
            node, when = back
            taken[node] = when
            callers.append(c)
        elif b"What is your name? " not in raw and b"nodes are busy" not in raw:
            fail("a caller on the first machine got neither a node nor the busy notice: %r" % raw)
        else:
            c.hang_up()
        if player_back is None:
            prober = TelnetCaller(a.port)
            prober.drain(0.5)
            back = took_back(prober)
            if back:  # the prober took a node of the lost machine back itself
                taken.setdefault(*back)
            if b"What is your name? " in bytes(prober.view.raw):
                at = prober.mark()
                prober.type(names[0] + "\r", gap=0)
                now = time.time()
                got = re.compile(rb"is already on node (\d+)\.|Your choice: ")
                while not got.search(bytes(prober.view.raw[at:])) and not prober.closed:
                    prober.pump(0.05)
                answer = got.search(bytes(prober.view.raw[at:]))
                if answer is None:
                    fail("the prober got no answer: %r" % bytes(prober.view.raw[at:]))
                if answer.group(0) == b"Your choice: ":
                    if now < player_renewed + LEASE:
                        fail("the lost machine's player was logged in %.1f s after its last renewal, before its "
                             "lease" % (now - player_renewed))
                    player_back = now
                    callers.append(prober)
                else:
                    if int(answer.group(1)) != player_node:
                        fail("the refusal names node %s, not %d" % (answer.group(1).decode(), player_node))
                    refusals += 1
                    if node_of(prober) in held:
                        callers.append(prober)  # keeps the node it took back
                    else:
                        prober.hang_up()
            else:
                prober.hang_up()
        time.sleep(0.3)
    if len(taken) < len(held) or player_back is None:
        fail("the first machine took back only nodes %s (and the player: %s) by %.0f s after the last renewal" %
             (sorted(taken), player_back is not None, time.time() - max(renewed.values())))
    late = max([taken[n] - (renewed[n] + LEASE) for n in held] + [player_back - (player_renewed + LEASE)])
    if late > RENEW:
        fail("a claim was taken back %.1f s after its lease ran out" % late)
    if refusals == 0:
        fail("the lost machine's player was never tried before its lease")
    for c in callers + [mine]:
        c.hang_up()
    a.stop()
    # The game directory: whole, and a visit breaks the locks the dead
    # machine's visit may have left.
    player_file_whole(here, before, "after the machine was lost")
    play(here, 1, 11, "2\rx", dict(os.environ, TROV_CONSOLE="none"), "a visit after the machine was lost")
    # Left: the claims of the lost machine's other two players, which the
    # next login of each takes back.
    left = [n for n in os.listdir(here) if n.endswith("X") or n.startswith("node.") or n.endswith(".new")]
    if left:
        fail("files left after the machine was lost: %s" % left)
    print("ok lost: the lost machine's 3 nodes taken back %.1f-%.1f s after their last renewal (lease %d s), its "
          "player %.1f s after (refused %d times before); the machine was lost %.1f s after the last renewal" %
          (min(taken[n] - renewed[n] for n in held), max(taken[n] - renewed[n] for n in held), LEASE,
           player_back - player_renewed, refusals, killed_at - max(renewed.values())))


# ---- the network drops ----

def section_drop():
    here, there = new_game("drop")
    before = read_players(here)
    env = dict(os.environ, TROV_CONSOLE="none")
    subprocess.run([trovhost, "drop", there, "2", "1", "port=1"], check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([trovdm, "2"], cwd=there, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    running.append(proc)
    out = b""
    end = time.time() + WAIT
    while b"Well? " not in out and time.time() < end:
        r, _, _ = select.select([proc.stdout], [], [], 0.5)
        if r:
            out += os.read(proc.stdout.fileno(), 65536)
    if b"Well? " not in out:
        fail("the visit through the mount never reached its menu: %r" % out[-300:])
    # The network goes: the mount's sshfs is killed.  The caller goes on.
    os.kill(int(os.environ["TROV_SSHFS_PID"]), signal.SIGKILL)
    # The caller stays on the line (its end stays open), so only the game
    # directory's loss can end the visit.
    proc.stdin.write(b"1\r1\rx3\rx")
    proc.stdin.flush()
    out += read_to_end(proc)
    if proc.poll() is None and not wait_for_end(proc, 5):
        proc.kill()
        fail("the visit went on without its game directory: %r" % out[-600:])
    proc.stdin.close()
    text = proc.stderr.read().decode("cp437")
    found = re.search(r"Runtime error (\d+)", text)
    if not found or proc.returncode != int(found.group(1)):
        fail("the visit ended with exit code %d and no run-time error: %r; the caller saw %r" %
             (proc.returncode, text, out[-600:]))
    player_file_whole(here, before, "after the network dropped")
    # What the dead visit held is broken by the next visit on the first
    # machine, which plays through and leaves nothing behind.
    started = time.time()
    play(here, 1, 3, "1\r1\rx3\rx", env, "the visit after the drop")
    left = [n for n in os.listdir(here) if n.endswith("X")]
    if left:
        fail("locks left after the drop: %s" % left)
    print("ok drop: the visit through the mount ended with run-time error %s (%s); a visit on the first machine "
          "then played in %.1f s" % (found.group(1), text[found.start():].split("\n")[0].strip(),
                                    time.time() - started))


try:
    for name in sections:
        {"sixteen": section_sixteen, "fronts": section_fronts, "kills": section_kills, "lost": section_lost,
         "drop": section_drop}[name]()
        sys.stdout.flush()
finally:
    for proc in running:
        end_front(proc)
