"""The callers of the load checks, the game directory they play on, and what
is checked after their run.

Each caller answers the host's terminal probe as an ANSI-BBS terminal of
code page 437, plays its own players (so every change a visit makes can be
predicted from what the caller was shown), searches, sleeps now and then,
and sneaks up on sleepers now and then; it may also make new players.
check_game then holds the game directory to what the callers were shown:

- the player file has its old records, each with its name and the host's
  own bytes as they were, and each player's record holds the sum of the
  changes that player's visits announced; every new player is there once,
  with the changes its visits announced;
- the daily list names exactly the players who searched, once each;
- the sleeper record names nobody or a player who slept; every sleep note
  belongs to a player who slept; the mail files hold one message per
  sleeper driven out;
- no lock file and no temporary file is left."""

import os
import random
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time


PLAYERS = 1000
RECORD = 236
HP, MAXHP, GOLD, STATUS, GEMS = 72, 78, 109, 154, 156
CHANGED = set(range(HP, HP + 2)) | set(range(MAXHP, MAXHP + 2)) | set(range(GOLD, GOLD + 4)) | {STATUS} | \
    set(range(GEMS, GEMS + 2))
WAIT = 40.0

IAC, WILL, WONT, DO, DONT = 255, 251, 252, 253, 254
TTYPE, NAWS = 24, 31
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
MENU_NODE = re.compile(rb"TROV, node (\d+): ")  # the host menu's heading

# What the module says that a caller's script waits for, from the prompt
# outside the house to the host's goodbye; a script adds what its own
# callers meet besides (GAME_EVENTS + (...)).
GAME_EVENTS = (
    rb"(?P<sneak>Want to sneak up on him\? \(Y or N\)  )",
    rb"(?P<outside>\[1\] Enter Duskmire )",
    rb"(?P<inside>\[1\] Look around the Duskmire )",
    rb"(?P<well>Well\? )",
    rb"(?P<key>Any KEY to Continue)",
    rb"(?P<gems>You find (?P<gemcount>\d+) gems?!!)",
    rb"(?P<lose>you LOSE (?P<losecount>\d+) Hit Points?!!)",
    rb"(?P<gain>you GAIN (?P<gaincount>\d+) Hit Points?!!)",
    rb"(?P<gold>find (?P<goldcount>-?\d+) GOLD!)",
    rb"(?P<once>You may only search the house once per day!)",
    rb"(?P<weak>You feel weak\.)",
    rb"(?P<dead>You are dead! )",
    rb"(?P<slept>You sleep in the Duskmire tonight\.  Goodbye\.)",
    rb"(?P<deadmenu>You are dead\.  The Duskmire will have to wait\.)",
    rb"(?P<menu>Your choice: )",
    rb"(?P<bye>\r\n Goodbye\.\r\n)",
)


def strip_telnet(data, on_do):
    """The text of one read with the telnet commands in it taken out;
    `on_do(option)` hears each DO.  A plain client's view: a command split
    between two reads is not looked for."""
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == IAC and i + 1 < len(data):
            cmd = data[i + 1]
            if cmd == IAC:
                out.append(IAC)
                i += 2
            elif cmd in (WILL, WONT, DO, DONT):
                if cmd == DO and i + 2 < len(data):
                    on_do(data[i + 2])
                i += 3
            else:
                i += 2
            continue
        out.append(b)
        i += 1
    return bytes(out)


def answer_probe(text, reports, send):
    """Answers the cursor-position requests of the host's terminal probe in
    `text` (what came since the last one answered) as an ANSI-BBS terminal
    of code page 437: the probe's two-byte character moves the cursor two
    columns (the probe starts from column 1).  `reports` is how many were
    answered before, each answer goes to `send`; returns what follows the
    last request answered and the count."""
    while reports < 2:
        at = text.find(b"\x1b[6n")
        if at < 0:
            break
        text = text[at + 4:]
        reports += 1
        send(b"\x1b[1;%dR" % (1 if reports == 1 else 3))
    return text, reports


def receive(sock):
    """One read of a caller's socket: None when nothing has come yet, b""
    when the call has ended."""
    try:
        return sock.recv(65536)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return b""


def send_all(sock, data):
    """All of `data` on a caller's socket, which is otherwise left not
    blocking; a call that has ended takes nothing."""
    try:
        sock.setblocking(True)
        sock.sendall(data)
    except OSError:
        pass
    finally:
        sock.setblocking(False)


DEMO_NAMES = {1: "Moth", 2: "Grimwald", 3: "Tansy", 4: "Old Bartholomew", 5: "Wren"}


def player_name(player):
    """The name of player number `player` in a new game directory."""
    return DEMO_NAMES.get(player, "Player %d" % player)


def events(*more):
    """The events a script waits for: the game's and its own."""
    return re.compile(b"|".join(GAME_EVENTS + more))


EVENTS = events(
    rb"(?P<newplayer>Start a new player\? \(Y/N\) )",
    rb"(?P<already>is already on node (?P<onnode>\d+)\.)",
    rb"(?P<flee>flees the house!)",
    rb"(?P<woke>You spent the night in the Duskmire)")


def fail(message):
    print("FAIL: " + message)
    sys.stdout.flush()
    sys.exit(1)


def make_game(trovdm, trovhost, game):
    """A game directory of PLAYERS players at `game`, the module installed,
    each player with an empty mail file."""
    subprocess.run([trovhost, "init", game, str(PLAYERS)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"))
    for n in range(1, PLAYERS + 1):
        open(os.path.join(game, "mail%d.dat" % n), "wb").close()


def read_players(game):
    with open(os.path.join(game, "player.dat"), "rb") as f:
        data = f.read()
    return data


def field(record, at, size):
    return struct.unpack_from("<h" if size == 2 else "<i", record, at)[0]


def wrap16(v):
    return (v + 0x8000) % 0x10000 - 0x8000


def wrap32(v):
    return (v + 0x80000000) % 0x100000000 - 0x80000000


class Expect:
    """What one player's visits announced."""

    def __init__(self):
        self.gems = 0
        self.gold = 0
        self.maxhp = 0
        self.weakened = False
        self.dead = False
        self.searched = False
        self.slept = False
        self.new = False


class Call:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.raw = bytearray()
        self.text = b""
        self.pos = 0
        self.closed = False
        self.reports = 0  # cursor reports sent for the probe
        self.text_seen = b""
        self.sent_at = None  # when the last keys were sent

    def _refuse(self, option):
        if option in (TTYPE, NAWS):
            self.send(bytes([IAC, WONT, option]))  # a plain client: no size, no type

    def next_event(self, deadline):
        while True:
            found = EVENTS.search(self.text, self.pos)
            if found:
                self.pos = found.end()
                return found
            if self.closed:
                return None
            left = deadline - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], min(left, 0.5))
            if not r:
                continue
            data = receive(self.sock)
            if data is None:
                continue
            if not data:
                self.closed = True
                continue
            stripped = strip_telnet(data, self._refuse)
            self.raw += stripped
            if self.reports < 2:
                self.text_seen, self.reports = answer_probe(self.text_seen + stripped, self.reports, self.send)
            self.text = ANSI.sub(b"", bytes(self.raw))

    def send(self, keys):
        self.sent_at = time.time()
        send_all(self.sock, keys)

    def close(self):
        self.sock.close()


class Caller(threading.Thread):
    """One caller that calls again and again until `deadline`, each call
    with the next of its own players (player numbers), or now and then
    (`new_players`, a share of the calls) as a new player it makes, named
    `new_prefix` and a count.  `registry` (when given) hears when a player
    is logged in on a node and when the caller is about to let go of it."""

    def __init__(self, index, port, deadline, own, new_players=0.0, new_prefix=None, registry=None):
        super().__init__(daemon=True)
        self.index = index
        self.port = port
        self.deadline = deadline
        self.rng = random.Random(1000 + index)
        self.own = own
        self.expect = {p: Expect() for p in self.own}
        self.new_players = new_players
        self.new_prefix = new_prefix or "Newcomer %d" % index
        self.new_expect = {}  # name: Expect, for the players this caller made
        self.registry = registry
        self.calls = 0
        self.visits = 0
        self.sneaks_won = 0
        self.busy = 0
        # (node, from, to): the caller surely held the node between.  From:
        # when the name prompt is seen (the host claims the node before it
        # shows it).  To: when the last key the host answered on that node
        # was sent, not when the call ends: the host frees the node before
        # its goodbye (so that a caller who calls straight back finds it
        # free), and another caller may be shown the node before this one
        # has read the goodbye.
        self.intervals = []
        self.error = None

    def run(self):
        try:
            turn = 0
            while time.time() < self.deadline:
                if self.new_players and self.rng.random() < self.new_players:
                    self.play(None)
                else:
                    self.play(self.own[turn % len(self.own)])
                    turn += 1
        except AssertionError as e:
            self.error = str(e)

    def play(self, player):
        new = player is None
        if new:
            name = "%s %d" % (self.new_prefix, len(self.new_expect) + 1)
            e = self.new_expect[name] = Expect()
            e.new = True
        else:
            name = player_name(player)
            e = self.expect[player]
        call = Call(self.port)
        self.calls += 1
        limit = time.time() + WAIT * 3
        where = None
        entered = False
        searched_now = False
        in_module = False
        logged_in = False
        node = None
        seen_at = None

        def want(found, what):
            if found is None:
                tail = call.text[-500:]
                raise AssertionError("caller %d, %s: no %s; last text: %r" % (self.index, name, what, tail))
            return found

        def hang_up():
            if logged_in and self.registry is not None:
                self.registry.leaving(name)
            if node is not None:
                self.intervals.append((node, seen_at, call.sent_at))
            call.close()

        # The name prompt has no event of its own: wait for it as text.
        end = time.time() + WAIT
        while b"What is your name? " not in call.text and time.time() < end and not call.closed:
            call.next_event(time.time() + 0.2)
        if b"What is your name? " not in call.text:
            if b"nodes are busy" in call.text:
                # Every node taken for a moment: call again, as a caller does.
                self.busy += 1
                call.close()
                time.sleep(0.05)
                if new:
                    del self.new_expect[name]
                return self.play(player)
            raise AssertionError("caller %d: no name prompt: %r" % (self.index, call.text[-300:]))
        seen_at = time.time()
        node = int(re.search(rb"TROV  -  node (\d+)", call.text).group(1))
        call.send(name.encode() + b"\r")
        while True:
            found = want(call.next_event(limit), "next prompt")
            kind = found.lastgroup  # the outer group: a count's is inside it
            if kind == "newplayer":
                if not new:
                    raise AssertionError("caller %d: %s is asked to be made anew" % (self.index, name))
                call.send(b"y")
            elif kind == "already":
                raise AssertionError("caller %d: its own %s is already on node %s" %
                                     (self.index, name, found.group("onnode").decode()))
            elif kind == "menu":
                if node is None:
                    heading = MENU_NODE.findall(call.text, 0, found.start())
                    if not heading:
                        raise AssertionError("caller %d, %s: a menu without its node" % (self.index, name))
                    node = int(heading[-1])
                if not logged_in:
                    logged_in = True
                    if self.registry is not None:
                        self.registry.holding(name, node)
                if in_module or e.dead or entered:
                    if self.registry is not None:
                        self.registry.leaving(name)
                    logged_in = False
                    call.send(b"q")
                else:
                    in_module = True
                    self.visits += 1
                    call.send(b"p")
            elif kind == "deadmenu":
                e.dead = True
            elif kind == "woke":
                # A sleeper wakes on the node of its sleep note: the host
                # moves there (when it is free) before it says so, letting
                # go of the node of the call's start.  That node was held
                # while the host read the name; the next one from now on,
                # the one the menu names.
                self.intervals.append((node, seen_at, call.sent_at))
                node = None
                seen_at = time.time()
                in_module = True
                self.visits += 1
            elif kind == "sneak":
                call.send(b"Y\r" if self.rng.random() < 0.5 else b"N\r")
            elif kind == "outside":
                where = "outside"
            elif kind == "inside":
                where = "inside"
            elif kind == "well":
                if where == "outside":
                    call.send(b"2\r" if entered else b"1\r")
                    entered = True
                elif where == "inside":
                    if not searched_now and not e.searched:
                        call.send(b"1\r")
                        searched_now = True
                    elif self.rng.random() < 0.15:
                        e.slept = True
                        # The night ends the call from the host's side.
                        if logged_in and self.registry is not None:
                            self.registry.leaving(name)
                        logged_in = False
                        call.send(b"2\r")
                    else:
                        call.send(b"3\r")
                else:
                    raise AssertionError("caller %d: a prompt outside any menu" % self.index)
            elif kind == "key":
                call.send(b" ")
            elif kind == "gems":
                e.gems += int(found.group("gemcount"))
                e.searched = True
            elif kind == "lose":
                e.maxhp -= int(found.group("losecount"))
                e.searched = True
            elif kind == "gain":
                e.maxhp += int(found.group("gaincount"))
                e.searched = True
            elif kind == "gold":
                e.gold += int(found.group("goldcount"))
                e.searched = True
            elif kind == "once":
                searched_now = True
            elif kind == "weak":
                e.weakened = True
            elif kind == "dead":
                e.dead = True
            elif kind == "flee":
                self.sneaks_won += 1
            elif kind in ("slept", "bye"):
                hang_up()
                return


NEW_GOLD, NEW_MAXHP, NEW_HP = 500, 20, 20  # what the host gives a new player


def check_game(game, before, callers, log_text):
    """The checks above, for callers (Caller) that played on `game`, whose
    player file held `before` when they began; `log_text` is what their
    fronts logged.  Returns a summary line."""
    visits = sum(c.visits for c in callers)
    check_ends(log_text, visits)

    after = read_players(game)
    made = {}
    for c in callers:
        made.update(c.new_expect)
    if len(after) != len(before) + RECORD * len(made):
        fail("player.dat has %d bytes, not %d (%d new players)" % (len(after), len(before) + RECORD * len(made),
                                                                   len(made)))
    names = [after[i + 1:i + 1 + after[i]].decode("cp437") for i in range(0, len(after), RECORD)]
    searched = set()
    sleepers = set()
    for c in callers:
        for player, e in c.expect.items():
            old = before[(player - 1) * RECORD:player * RECORD]
            new = after[(player - 1) * RECORD:player * RECORD]
            for i in range(RECORD):
                if i not in CHANGED and old[i] != new[i]:
                    fail("player %d: byte %d changed from %d to %d" % (player, i, old[i], new[i]))
            check_fields(str(player), new, e, field(old, GEMS, 2), field(old, GOLD, 4), field(old, MAXHP, 2),
                         old[STATUS], field(old, HP, 2))
            if e.searched:
                searched.add(names[player - 1].upper())
            if e.slept:
                sleepers.add(player)
        for name, e in c.new_expect.items():
            found = [i for i, n in enumerate(names) if n == name]
            if len(found) != 1:
                fail("new player %s is in the player file %d times" % (name, len(found)))
            at = found[0]
            if at < len(before) // RECORD:
                fail("new player %s took the place of player %d" % (name, at + 1))
            new = after[at * RECORD:(at + 1) * RECORD]
            check_fields(name, new, e, 0, NEW_GOLD, NEW_MAXHP, 0, NEW_HP)
            if e.searched:
                searched.add(name.upper())
            if e.slept:
                sleepers.add(at + 1)

    listed = daily_list(game)
    if len(listed) != len(set(listed)):
        fail("the daily list names a player twice")
    if set(listed) != searched and not crossed_midnight():
        fail("the daily list has %d names, %d players searched; missing %s, extra %s" %
             (len(listed), len(searched), sorted(searched - set(listed))[:5], sorted(set(listed) - searched)[:5]))

    stay = sleeper_record(game)
    if stay != "NONE" and int(stay) not in sleepers:
        fail("the sleeper record names %s, who never slept" % stay)
    notes = [n for n in os.listdir(game) if n.startswith("out.")]
    for n in notes:
        if int(n[4:]) not in sleepers:
            fail("sleep note %s of a player who never slept" % n)
    mail_lines = 0
    for n in range(1, len(before) // RECORD + 1):
        with open(os.path.join(game, "mail%d.dat" % n), "rb") as f:
            mail_lines += f.read().count(b"\r\n")
    for n in os.listdir(game):
        if n.startswith("mail") and n.endswith(".dat") and int(n[4:-4]) > len(before) // RECORD:
            with open(os.path.join(game, n), "rb") as f:
                mail_lines += f.read().count(b"\r\n")
    won = sum(c.sneaks_won for c in callers)
    if mail_lines != 5 * won:
        fail("%d mail lines for %d sleepers driven out" % (mail_lines, won))
    check_nothing_left(game)
    return "%d calls (%d found every node busy), %d visits, %d searches, %d nights, %d sneak attacks won, " \
        "%d new players" % (sum(c.calls for c in callers), sum(c.busy for c in callers), visits, len(searched),
                            len(sleepers), won, len(made))


def check_ends(log_text, visits):
    """The fronts logged `visits` ends of the module in `log_text`, each
    with exit code 0."""
    ended = re.findall(r"the module ended \(([^)]*)\)", log_text)
    bad = [e for e in ended if e != "exit code 0"]
    if bad or len(ended) != visits:
        fail("%d visits, %d ends logged, not clean: %s" % (visits, len(ended), bad[:5]))


def daily_list(game):
    """The names on the daily list of `game`, in capitals."""
    with open(os.path.join(game, "trovdm.dat"), "rb") as f:
        lines = f.read().decode("cp437").split("\r\n")
    if lines[-1] == "":
        lines.pop()
    return [n.upper() for n in lines[1:]]


def sleeper_record(game):
    """Who the sleeper record of `game` names: a player number or NONE."""
    with open(os.path.join(game, "dmstay.dat"), "rb") as f:
        return f.read().decode("cp437").split("\r\n")[0]


def check_nothing_left(game):
    """No lock file and no temporary file is left in `game`."""
    left = [n for n in os.listdir(game) if n.endswith("X") or n in ("dTemp.zzz", "player.dat.new")]
    if left:
        fail("files left behind: %s" % left)


def check_fields(who, new, e, gems, gold, maxhp, status, hp):
    want = (wrap16(gems + e.gems), wrap32(gold + e.gold), wrap16(maxhp + e.maxhp))
    got = (field(new, GEMS, 2), field(new, GOLD, 4), field(new, MAXHP, 2))
    if got != want:
        fail("player %s: gems, gold, max hit points %s, expected %s" % (who, got, want))
    want_status = 5 if e.dead else status
    if new[STATUS] != want_status:
        fail("player %s: status %d, expected %d" % (who, new[STATUS], want_status))
    if e.weakened and not e.dead and field(new, HP, 2) != 1:
        fail("player %s: weakened but has %d hit points" % (who, field(new, HP, 2)))
    if not e.weakened and field(new, HP, 2) != hp:
        fail("player %s: hit points changed without a ghost" % who)


started_day = time.strftime("%d")


def crossed_midnight():
    """A run across midnight starts a new daily list: its names are then
    not all the run's."""
    return time.strftime("%d") != started_day


def overlapping_nodes(intervals):
    """Pairs of callers' spans on one node that overlap: (node, a, b)."""
    by_node = {}
    for who, (node, start, end) in intervals:
        by_node.setdefault(node, []).append((start, end, who))
    found = []
    for node, spans in by_node.items():
        spans.sort()
        for (s1, e1, w1), (s2, e2, w2) in zip(spans, spans[1:]):
            if s2 < e1:
                found.append((node, w1, w2))
    return found
