"""What the lock protocol needs of a network file system, measured through a
mount: one side works on the game directory directly (the machine that
holds it), the other through the mount of it (the second machine), and
each step is timed and checked for what the other side sees.

    netfs_measure.py DIRECT MOUNT [LABEL]

The steps, each tried ROUNDS times:

- exclusive create (O_CREAT|O_EXCL, a lock taken) through the mount, of a
  new name and of a name the other side holds: the second must fail with
  EEXIST ("exists", a busy lock) and nothing else;
- a fresh lock hidden: the mount looked the name up (nothing there), the
  direct side takes the lock, and the mount's exclusive create right after
  must still fail;
- a lock shown that is gone: the direct side gives a lock back, and the
  mount's exclusive create right after should succeed (a stale entry only
  costs a wait, up to the stale limit of about 3 s);
- a fresh lock taken for the old one: the mount saw a lock, the direct
  side gave it back and took it again (a new file of the same name); the
  mount's look at the name should show another file, or a waiter counts
  the fresh lock's time from the old one's;
- an old player file: the mount read the file, the direct side put a
  longer one in its place (rename, as a rewrite does); the mount's read
  right after must give the new file whole;
- rename over an existing file and link to an existing name through the
  mount (the rewrite's and the claims' one step), and what the direct side
  sees meanwhile;
- fsync of a file and of the directory through the mount;
- the directory listing that finds a name in another spelling: the direct
  side makes "Stale.DaX", and the mount's listing right after must hold it;
- flock on the directory: whether one side's lock keeps the other out.

The printout is one line per figure: the step, how often it behaved, its
median time; "UNSAFE" marks a step whose failure lets two nodes hold one
lock or lose a write.  The exit code is 0 (the figures are for reading;
the two-machine checks make the decision with the options they use)."""

import errno
import fcntl
import os
import statistics
import sys
import threading
import time

ROUNDS = int(os.environ.get("TROV_NETFS_ROUNDS", "20"))
RECORD = 236


def now():
    return time.perf_counter()


class Figures:
    def __init__(self, label):
        self.label = label
        self.lines = []
        self.unsafe = []

    def add(self, step, good, total, times, note="", unsafe_when_bad=False, when_bad="(costs a wait)"):
        median = statistics.median(times) * 1000 if times else 0.0
        flag = ""
        if good != total:
            flag = "  UNSAFE" if unsafe_when_bad else "  " + when_bad
            if unsafe_when_bad:
                self.unsafe.append(step)
        line = "%-44s %3d/%-3d as needed  median %7.3f ms%s%s" % (step, good, total, median, flag,
                                                                   ("  " + note) if note else "")
        self.lines.append(line)
        print("[ netfs %s ] %s" % (self.label, line))
        sys.stdout.flush()


def excl(path):
    """Exclusive create; 0 or the errno."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except OSError as e:
        return e.errno
    os.close(fd)
    return 0


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def look(path):
    try:
        st = os.lstat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size)
    except FileNotFoundError:
        return None


def write_new(path, data):
    """Creates or empties the file and writes it; 0 or the errno (a stale
    entry can make a create through the mount fail)."""
    try:
        with open(path, "wb") as out:
            out.write(data)
    except OSError as e:
        return e.errno
    return 0


def errname(e):
    return errno.errorcode.get(e, str(e)) if e else "ok"


def timed(rc, step, *args):
    """`step(*args)` when `rc`, what came before it, is 0: the errno it
    failed with (else `rc`) and the time it took."""
    t = now()
    if rc == 0:
        try:
            step(*args)
        except OSError as e:
            rc = e.errno
    return rc, now() - t


def measure(direct, mount, label):
    f = Figures(label)
    d = lambda name: os.path.join(direct, name)  # noqa: E731
    m = lambda name: os.path.join(mount, name)  # noqa: E731

    # Exclusive create of a new name, through the mount.
    times, good = [], 0
    for i in range(ROUNDS):
        name = "new%d.daX" % i
        t = now()
        rc = excl(m(name))
        times.append(now() - t)
        good += rc == 0 and os.path.exists(d(name))
        remove(d(name))
    f.add("exclusive create of a new name", good, ROUNDS, times)

    def create_held(prefix, looked_up_before):
        """Exclusive creates through the mount of names the other side holds
        (after the mount looked each up, while it was not there yet)."""
        times, good, seen = [], 0, set()
        for i in range(ROUNDS):
            name = "%s%d.daX" % (prefix, i)
            if looked_up_before:
                look(m(name))
                os.path.exists(m(name))
            excl(d(name))
            t = now()
            rc = excl(m(name))
            times.append(now() - t)
            seen.add(errname(rc))
            good += rc == errno.EEXIST
            remove(d(name))
        return good, times, "seen: " + ",".join(sorted(seen))

    # Exclusive create of a name the other side holds.
    good, times, seen = create_held("held", False)
    f.add("exclusive create of a held name: EEXIST", good, ROUNDS, times, seen, unsafe_when_bad=True)

    # A fresh lock hidden by what the mount looked up before.
    good, times, seen = create_held("fresh", True)
    f.add("a fresh lock seen by the exclusive create", good, ROUNDS, times, seen, unsafe_when_bad=True)

    # Both sides take one lock at the same moment: exactly one wins, and the
    # mount's loser must hear "exists".  SFTP has no status for EEXIST: the
    # server's failed exclusive create comes back as a plain failure, which
    # sshfs gives as EPERM, whenever the mount looked the name up just
    # before the other side made it.  The file layer and the claims count
    # a refused create or link whose name stands right after as "exists".
    times, good, seen, both = [], 0, {}, 0
    races = ROUNDS * 10
    for i in range(races):
        name = "race%d.daX" % i
        start = threading.Barrier(2)
        result = {}

        def take(side, path, after=0.0):
            start.wait()
            until = now() + after
            while now() < until:
                pass
            result[side] = excl(path)

        # The direct side a little later, somewhere inside the mount's
        # round trips to the server.
        other = threading.Thread(target=take, args=("direct", d(name), (i % 20) * 0.00005))
        other.start()
        t = now()
        take("mount", m(name))
        times.append(now() - t)
        other.join()
        wins = [side for side, rc in result.items() if rc == 0]
        both += len(wins) == 2
        if result["mount"] != 0:
            seen[errname(result["mount"])] = seen.get(errname(result["mount"]), 0) + 1
            good += result["mount"] == errno.EEXIST
        else:
            good += 1
        remove(d(name))
    f.add("two sides take one lock at once: EEXIST", good, races, times,
          "the mount lost with " + ", ".join("%s %d times" % kv for kv in sorted(seen.items())) +
          ("; BOTH WON %d times" % both if both else ""), when_bad="(read as exists where the name stands)")
    if both:
        f.unsafe.append("two sides took one lock")

    # A lock given back, still shown by the mount.
    times, good, seen = [], 0, set()
    for i in range(ROUNDS):
        name = "gone%d.daX" % i
        excl(d(name))
        look(m(name))
        remove(d(name))
        t = now()
        rc = excl(m(name))
        times.append(now() - t)
        seen.add(errname(rc))
        good += rc == 0
        remove(d(name))
    f.add("a lock given back, free for the mount", good, ROUNDS, times, "seen: " + ",".join(sorted(seen)))

    # A lock given back and taken again: the mount should see another
    # file.  SFTP (version 3, what OpenSSH speaks) carries no inode number
    # and its times in whole seconds, so a lock taken again within the same
    # second looks like the old one: a waiter then counts the fresh lock's
    # time from the old one's first sight and may break a lock that stood
    # 2 s rather than 3 (the guarded steps take milliseconds).  No option
    # mends that; taken again a second later, the lock must look new, or
    # waiters would break every lock.
    def taken_again(prefix, rounds, pause):
        """Locks the other side gives back and takes again `pause` seconds
        later, each looked at through the mount before and after."""
        times, good = [], 0
        for i in range(rounds):
            name = "%s%d.daX" % (prefix, i)
            excl(d(name))
            before = look(m(name))
            remove(d(name))
            if pause:
                time.sleep(pause)
            excl(d(name))
            t = now()
            after = look(m(name))
            times.append(now() - t)
            good += after is not None and after != before
            remove(d(name))
        return good, times

    good, times = taken_again("again", ROUNDS, 0)
    f.add("a lock taken again within 1 s looks new", good, ROUNDS, times,
          "(else its age counts from the old one's: broken after 2-3 s)")
    later = max(2, ROUNDS // 10)
    good, times = taken_again("later", later, 1.05)
    f.add("a lock taken again a second later looks new", good, later, times,
          "(else a waiter breaks a fresh lock)", unsafe_when_bad=True)

    # An old player file: the direct side puts a longer one in its place.
    times, good, short = [], 0, 0
    for i in range(ROUNDS):
        old = bytes([i % 251]) * (RECORD * (10 + i))
        new = bytes([(i + 1) % 251]) * (RECORD * (11 + i))
        with open(d("player.dat"), "wb") as out:
            out.write(old)
        with open(m("player.dat"), "rb") as back:
            back.read()
        os.stat(m("player.dat"))
        with open(d("player.new"), "wb") as out:
            out.write(new)
        os.rename(d("player.new"), d("player.dat"))
        t = now()
        with open(m("player.dat"), "rb") as back:
            got = back.read()
        times.append(now() - t)
        good += got == new
        short += len(got) < len(new)
    f.add("a player file replaced, read whole", good, ROUNDS, times,
          "%d reads short or old (a new player lost on the next append)" % (ROUNDS - good), unsafe_when_bad=True)

    # Rename over an existing file through the mount; the direct side
    # never finds the name missing.
    times, good, seen = [], 0, set()
    for i in range(ROUNDS):
        with open(d("dmstay.dat"), "wb") as out:
            out.write(b"NONE\r\n")
        rc = write_new(m("dmstay.new"), b"%d\r\n" % (i + 1))
        rc, took = timed(rc, os.rename, m("dmstay.new"), m("dmstay.dat"))
        times.append(took)
        seen.add(errname(rc))
        with open(d("dmstay.dat"), "rb") as back:
            good += rc == 0 and back.read() == b"%d\r\n" % (i + 1) and not os.path.exists(d("dmstay.new"))
        remove(d("dmstay.new"))
    f.add("rename over an existing file", good, ROUNDS, times, "seen: " + ",".join(sorted(seen)),
          unsafe_when_bad=True)

    # Rename over a file that another process of the mount's machine has
    # open: libfuse (under sshfs) first moves the open file aside to a
    # hidden name and then renames, so for a moment the name is missing on
    # the other side.  No option turns that off (libfuse 3 has no
    # hard_remove for sshfs): the lock-less readers look again, and the
    # claims are rewritten in place rather than renamed over.
    times, good, gaps = [], 0, 0
    with open(d("player.dat"), "wb") as out:
        out.write(b"x" * RECORD)
    for i in range(ROUNDS):
        stop = []
        missing = []

        def watch():
            while not stop:
                if not os.path.exists(d("player.dat")):
                    missing.append(1)

        watcher = threading.Thread(target=watch)
        watcher.start()
        reader = open(m("player.dat"), "rb")
        write_new(m("dTemp.zzz"), b"y" * RECORD)
        t = now()
        try:
            os.rename(m("dTemp.zzz"), m("player.dat"))
        except OSError:
            pass
        times.append(now() - t)
        stop.append(1)
        watcher.join()
        reader.close()
        gaps += bool(missing)
        good += not missing
    remove(d("player.dat"))
    f.add("rename over a file open there: never missing", good, ROUNDS, times,
          "(the name was missing in %d renames; readers look again, claims are rewritten in place)" % gaps,
          when_bad="(handled by the program)")

    # Link to a name that exists (a claim taken while another holds it).
    times, good, seen = [], 0, set()
    for i in range(ROUNDS):
        with open(d("node.1.claim"), "wb") as out:
            out.write(b"held\n")
        rc = write_new(m("node.1.claim.new"), b"mine\n")
        rc, took = timed(rc, os.link, m("node.1.claim.new"), m("node.1.claim"))
        times.append(took)
        seen.add(errname(rc))
        with open(d("node.1.claim"), "rb") as back:
            good += rc == errno.EEXIST and back.read() == b"held\n"
        remove(d("node.1.claim.new"))
        remove(d("node.1.claim"))
    f.add("link to a held name: EEXIST", good, ROUNDS, times, "seen: " + ",".join(sorted(seen)),
          unsafe_when_bad=True)

    # Link to a free name.
    times, good, seen = [], 0, set()
    for i in range(ROUNDS):
        rc = write_new(m("node.2.claim.new"), b"mine\n")
        rc, took = timed(rc, os.link, m("node.2.claim.new"), m("node.2.claim"))
        times.append(took)
        seen.add(errname(rc))
        good += rc == 0 and os.path.exists(d("node.2.claim"))
        remove(d("node.2.claim.new"))
        remove(d("node.2.claim"))
    f.add("link to a free name", good, ROUNDS, times, "seen: " + ",".join(sorted(seen)))

    # fsync of a file and of the directory.
    times, good, seen = [], 0, set()
    for i in range(ROUNDS):
        t = now()
        try:
            fd = os.open(m("dTemp.zzz"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, b"x" * RECORD)
            t = now()
            try:
                os.fsync(fd)
                rc = 0
            finally:
                os.close(fd)
        except OSError as e:
            rc = e.errno
        times.append(now() - t)
        seen.add(errname(rc))
        good += rc == 0 and os.path.exists(d("dTemp.zzz")) and os.path.getsize(d("dTemp.zzz")) == RECORD
    remove(d("dTemp.zzz"))
    f.add("fsync of a file (the data on the server)", good, ROUNDS, times, "seen: " + ",".join(sorted(seen)))
    times, seen = [], set()
    for i in range(ROUNDS):
        fd = os.open(mount, os.O_RDONLY | os.O_DIRECTORY)
        rc, took = timed(0, os.fsync, fd)
        times.append(took)
        os.close(fd)
        seen.add(errname(rc))
    f.add("fsync of the directory", sum(1 for _ in times), ROUNDS, times, "seen: " + ",".join(sorted(seen)))

    # The listing that finds a name in another spelling.
    times, good = [], 0
    for i in range(ROUNDS):
        os.listdir(mount)
        excl(d("Stale%d.DaX" % i))
        t = now()
        names = os.listdir(mount)
        times.append(now() - t)
        good += ("Stale%d.DaX" % i) in names
        remove(d("Stale%d.DaX" % i))
    f.add("listing shows a name made on the other side", good, ROUNDS, times,
          "(a lock in another spelling missed)", unsafe_when_bad=True)
    times, good = [], 0
    for i in range(ROUNDS):
        excl(d("Gone%d.DaX" % i))
        os.listdir(mount)
        remove(d("Gone%d.DaX" % i))
        t = now()
        names = os.listdir(mount)
        times.append(now() - t)
        good += ("Gone%d.DaX" % i) not in names
    f.add("listing drops a name deleted on the other side", good, ROUNDS, times)

    # flock on the directory, one side against the other.
    a = os.open(direct, os.O_RDONLY | os.O_DIRECTORY)
    b = os.open(mount, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(a, fcntl.LOCK_EX)
    try:
        fcntl.flock(b, fcntl.LOCK_EX | fcntl.LOCK_NB)
        kept_out = 0
        fcntl.flock(b, fcntl.LOCK_UN)
    except OSError:
        kept_out = 1
    fcntl.flock(a, fcntl.LOCK_UN)
    os.close(a)
    os.close(b)
    f.add("flock on the directory keeps the other side out", kept_out, 1, [],
          "(spellings of one name are then not serialised across machines)")

    remove(d("player.dat"))
    remove(d("dmstay.dat"))
    print("[ netfs %s ] %s" % (label, ("unsafe: " + "; ".join(f.unsafe)) if f.unsafe else "nothing unsafe"))
    return f


if __name__ == "__main__":
    measure(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "mount")
