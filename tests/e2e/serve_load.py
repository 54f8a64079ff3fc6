"""Many callers at once: 32 telnet callers on the multi-node front play
scripted visits of the real module for a while (60 s unless
TROV_LOAD_SECONDS says otherwise) on one game directory of 1,000 players.
Each caller answers the host's terminal probe as an ANSI-BBS terminal of
code page 437, plays its own players (so every change a visit makes can be
predicted from what the caller was shown), searches, sleeps now and then,
and sneaks up on sleepers now and then.  Afterwards:

- every visit ended with exit code 0 and every call with the host's goodbye;
- the player file has exactly its 1,000 records, each with its name and the
  host's own bytes as they were, and each player's record holds the sum of
  the changes that player's visits announced;
- the daily list names exactly the players who searched, once each;
- the sleeper record names nobody or a player who slept; every sleep note
  belongs to a player who slept; the mail files hold one message per
  sleeper driven out;
- no lock file and no temporary file is left."""

import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller import end_front  # noqa: E402

trovdm, trovhost = sys.argv[1], sys.argv[2]
SECONDS = float(os.environ.get("TROV_LOAD_SECONDS", "60"))
CALLERS = 32
PLAYERS = 1000
RECORD = 236
HP, MAXHP, GOLD, STATUS, GEMS = 72, 78, 109, 154, 156
CHANGED = set(range(HP, HP + 2)) | set(range(MAXHP, MAXHP + 2)) | set(range(GOLD, GOLD + 4)) | {STATUS} | \
    set(range(GEMS, GEMS + 2))
WAIT = 40.0

IAC, WONT, DO = 255, 252, 253
TTYPE, NAWS = 24, 31
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")

EVENTS = re.compile(
    rb"(?P<sneak>Want to sneak up on him\? \(Y or N\)  )"
    rb"|(?P<outside>\[1\] Enter Duskmire )"
    rb"|(?P<inside>\[1\] Look around the Duskmire )"
    rb"|(?P<well>Well\? )"
    rb"|(?P<key>Any KEY to Continue)"
    rb"|(?P<gems>You find (?P<gemcount>\d+) gems?!!)"
    rb"|(?P<lose>you LOSE (?P<losecount>\d+) Hit Points?!!)"
    rb"|(?P<gain>you GAIN (?P<gaincount>\d+) Hit Points?!!)"
    rb"|(?P<gold>find (?P<goldcount>-?\d+) GOLD!)"
    rb"|(?P<once>You may only search the house once per day!)"
    rb"|(?P<weak>You feel weak\.)"
    rb"|(?P<dead>You are dead! )"
    rb"|(?P<flee>flees the house!)"
    rb"|(?P<woke>You spent the night in the Duskmire)"
    rb"|(?P<slept>You sleep in the Duskmire tonight\.  Goodbye\.)"
    rb"|(?P<deadmenu>You are dead\.  The Duskmire will have to wait\.)"
    rb"|(?P<menu>Your choice: )"
    rb"|(?P<bye>\r\n Goodbye\.\r\n)")


def fail(message):
    print("FAIL: " + message)
    sys.stdout.flush()
    sys.exit(1)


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

    def _strip_telnet(self, data):
        out = bytearray()
        i = 0
        while i < len(data):
            b = data[i]
            if b == IAC and i + 1 < len(data):
                cmd = data[i + 1]
                if cmd == IAC:
                    out.append(IAC)
                    i += 2
                elif cmd in (251, 252, 253, 254):
                    if cmd == DO and i + 2 < len(data) and data[i + 2] in (TTYPE, NAWS):
                        self.send(bytes([IAC, WONT, data[i + 2]]))  # a plain client: no size, no type
                    i += 3
                else:
                    i += 2
                continue
            out.append(b)
            i += 1
        return bytes(out)

    def _answer_probe(self):
        """Answers the host's terminal probe as an ANSI-BBS terminal of code
        page 437: its two-byte character moves the cursor two columns (the
        probe starts from column 1)."""
        while self.reports < 2:
            at = self.text_seen.find(b"\x1b[6n")
            if at < 0:
                return
            self.text_seen = self.text_seen[at + 4:]
            self.reports += 1
            self.send(b"\x1b[1;%dR" % (1 if self.reports == 1 else 3))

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
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                self.closed = True
                continue
            stripped = self._strip_telnet(data)
            self.raw += stripped
            if self.reports < 2:
                self.text_seen += stripped
                self._answer_probe()
            self.text = ANSI.sub(b"", bytes(self.raw))

    def send(self, keys):
        try:
            self.sock.setblocking(True)
            self.sock.sendall(keys)
        except OSError:
            pass
        finally:
            self.sock.setblocking(False)

    def close(self):
        self.sock.close()


class Caller(threading.Thread):
    def __init__(self, index, port, deadline, game):
        super().__init__(daemon=True)
        self.index = index
        self.port = port
        self.deadline = deadline
        self.game = game
        self.rng = random.Random(1000 + index)
        self.own = [p for p in range(1, PLAYERS + 1) if (p - 1) % CALLERS == index]
        self.expect = {p: Expect() for p in self.own}
        self.calls = 0
        self.visits = 0
        self.sneaks_won = 0
        self.busy = 0
        self.error = None

    def run(self):
        try:
            turn = 0
            while time.time() < self.deadline:
                self.play(self.own[turn % len(self.own)])
                turn += 1
        except AssertionError as e:
            self.error = str(e)

    def play(self, player):
        e = self.expect[player]
        call = Call(self.port)
        self.calls += 1
        limit = time.time() + WAIT * 3
        where = None
        entered = False
        searched_now = False
        in_module = False

        def want(found, what):
            if found is None:
                tail = call.text[-500:]
                raise AssertionError("caller %d, player %d: no %s; last text: %r" % (self.index, player, what, tail))
            return found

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
                return self.play(player)
            raise AssertionError("caller %d: no name prompt: %r" % (self.index, call.text[-300:]))
        call.send(("Player %d\r" % player).encode() if player > 5 else self.demo_name(player))
        while True:
            found = want(call.next_event(limit), "next prompt")
            kind = found.lastgroup
            if kind in ("gemcount", "losecount", "gaincount", "goldcount"):
                kind = {"gemcount": "gems", "losecount": "lose", "gaincount": "gain", "goldcount": "gold"}[kind]
            if kind == "menu":
                if in_module or e.dead or entered:
                    call.send(b"q")
                else:
                    in_module = True
                    self.visits += 1
                    call.send(b"p")
            elif kind == "deadmenu":
                e.dead = True
            elif kind == "woke":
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
            elif kind == "slept":
                call.close()
                return
            elif kind == "bye":
                call.close()
                return

    @staticmethod
    def demo_name(player):
        return {1: b"Moth\r", 2: b"Grimwald\r", 3: b"Tansy\r", 4: b"Old Bartholomew\r", 5: b"Wren\r"}[player]


def main():
    work = tempfile.mkdtemp(prefix="trovdm-load-")
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work):
    game = os.path.join(work, "game")
    subprocess.run([trovhost, "init", game, str(PLAYERS)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([trovdm, "INSTALL"], cwd=game, input=b"N\n", check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, TROV_CONSOLE="none"))
    for n in range(1, PLAYERS + 1):
        open(os.path.join(game, "mail%d.dat" % n), "wb").close()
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
    day = time.strftime("%d")
    callers = [Caller(i, port, started + SECONDS, game) for i in range(CALLERS)]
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
    text = "".join(log)

    calls = sum(c.calls for c in callers)
    visits = sum(c.visits for c in callers)
    ended = re.findall(r"the module ended \(([^)]*)\)", text)
    bad = [e for e in ended if e != "exit code 0"]
    if bad or len(ended) != visits:
        fail("%d visits, %d ends logged, not clean: %s" % (visits, len(ended), bad[:5]))

    after = read_players(game)
    if len(after) != len(before):
        fail("player.dat has %d bytes, not %d" % (len(after), len(before)))
    searched = set()
    sleepers = set()
    for c in callers:
        for player, e in c.expect.items():
            old = before[(player - 1) * RECORD:player * RECORD]
            new = after[(player - 1) * RECORD:player * RECORD]
            for i in range(RECORD):
                if i not in CHANGED and old[i] != new[i]:
                    fail("player %d: byte %d changed from %d to %d" % (player, i, old[i], new[i]))
            want_gems = wrap16(field(old, GEMS, 2) + e.gems)
            want_gold = wrap32(field(old, GOLD, 4) + e.gold)
            want_maxhp = wrap16(field(old, MAXHP, 2) + e.maxhp)
            got = (field(new, GEMS, 2), field(new, GOLD, 4), field(new, MAXHP, 2))
            if got != (want_gems, want_gold, want_maxhp):
                fail("player %d: gems, gold, max hit points %s, expected %s" %
                     (player, got, (want_gems, want_gold, want_maxhp)))
            want_status = 5 if e.dead else old[STATUS]
            if new[STATUS] != want_status:
                fail("player %d: status %d, expected %d" % (player, new[STATUS], want_status))
            if e.weakened and not e.dead and field(new, HP, 2) != 1:
                fail("player %d: weakened but has %d hit points" % (player, field(new, HP, 2)))
            if not e.weakened and field(new, HP, 2) != field(old, HP, 2):
                fail("player %d: hit points changed without a ghost" % player)
            name = new[1:1 + new[0]].decode("cp437")
            if e.searched:
                searched.add(name.upper())
            if e.slept:
                sleepers.add(player)

    with open(os.path.join(game, "trovdm.dat"), "rb") as f:
        lines = f.read().decode("cp437").split("\r\n")
    if lines[-1] == "":
        lines.pop()
    listed = [n.upper() for n in lines[1:]]
    if len(listed) != len(set(listed)):
        fail("the daily list names a player twice")
    if time.strftime("%d") == day and set(listed) != searched:
        fail("the daily list has %d names, %d players searched; missing %s, extra %s" %
             (len(listed), len(searched), sorted(searched - set(listed))[:5], sorted(set(listed) - searched)[:5]))

    with open(os.path.join(game, "dmstay.dat"), "rb") as f:
        stay = f.read().decode("cp437").split("\r\n")[0]
    if stay != "NONE" and int(stay) not in sleepers:
        fail("the sleeper record names %s, who never slept" % stay)
    notes = [n for n in os.listdir(game) if n.startswith("out.")]
    for n in notes:
        if int(n[4:]) not in sleepers:
            fail("sleep note %s of a player who never slept" % n)
    mail_lines = 0
    for n in range(1, PLAYERS + 1):
        with open(os.path.join(game, "mail%d.dat" % n), "rb") as f:
            mail_lines += f.read().count(b"\r\n")
    won = sum(c.sneaks_won for c in callers)
    if mail_lines != 5 * won:
        fail("%d mail lines for %d sleepers driven out" % (mail_lines, won))
    left = [n for n in os.listdir(game) if n.endswith("X") or n in ("dTemp.zzz", "player.dat.new")]
    if left:
        fail("files left behind: %s" % left)
    print("ok: %d callers, %.0f s, %d calls (%d found every node busy), %d visits, %d searches, %d nights, "
          "%d sneak attacks won" % (CALLERS, elapsed, calls, sum(c.busy for c in callers), visits, len(searched),
                                    len(sleepers), won))


main()
