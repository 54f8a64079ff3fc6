"""Callers from the web page beside telnet callers, through one front
(trovhost serve --port 0 --web 0):

1. A key's echo in the module: a caller at the module's first prompt types
   a key and erases it, 200 times; the time from the key sent to its echo
   back (median and 99th percentile), through the page's WebSocket (this
   process speaks it as the page's terminal would: keys as text messages,
   the screen as binary ones) and through telnet.
2. Idle: 64 web callers at the module's first prompt, then 64 telnet
   callers, each on a fresh front; the processor time of every process of
   the front (the front, the callers' processes, the bridges, the modules)
   over --idle-seconds, from /proc/PID/schedstat.

Prints `FIGURE name value unit` lines for tools/bench.sh.

    python3 bench/bench_web.py TROVDM TROVHOST [--callers N] [--idle-seconds S]
"""

import argparse
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import host  # noqa: E402
from caller import TelnetCaller  # noqa: E402
from host import Front, new_game  # noqa: E402
from web_caller import WebCaller  # noqa: E402

def figure(name, value, unit):
    print("FIGURE %s %.6g %s" % (name, value, unit))


def web_port(front):
    return int(re.search(r", web on 127\.0\.0\.1:(\d+)", front.lines[0]).group(1))


def web_into_module(port, name):
    """A new player (made at the login), into the module."""
    c = WebCaller(port)
    c.wait_for("What is your name? ")
    c.keys(name + "\r")
    c.wait_for("Start a new player? (Y/N) ")
    c.keys("y")
    c.wait_for("Your choice: ")
    c.screen = b""
    c.keys("p")
    c.wait_for("Well? ", timeout=60)
    return c


def telnet_into_module(port, name):
    c = TelnetCaller(port, window=(80, 25), ttype="ANSI")
    c.wait_after(0, b"What is your name? ", timeout=30)
    at = c.mark()
    c.type(name + "\r", gap=0)
    at = c.wait_after(at, b"Start a new player? (Y/N) ", timeout=30)
    c.type("y", gap=0)
    at = c.wait_after(at, b"Your choice: ", timeout=30)
    c.type("p", gap=0)
    c.wait_after(at, b"Well? ", timeout=60)
    return c


def web_echo(c, key):
    c.screen = b""
    started = time.perf_counter()
    c.keys(key)
    deadline = time.time() + 10
    while key.encode() not in c.screen:
        frame = c.read_frame(deadline)
        if frame is None:
            raise RuntimeError("no echo through the page")
        c.take(frame)
    return time.perf_counter() - started


def telnet_echo(c, key):
    at = len(c.view.raw)
    started = time.perf_counter()
    c.sock.sendall(key.encode())
    deadline = time.time() + 10
    while key.encode() not in bytes(c.view.raw[at:]):
        if time.time() > deadline:
            raise RuntimeError("no echo through telnet")
        c.pump(0.5)
    return time.perf_counter() - started


def echoes(c, echo, count):
    times = []
    for _ in range(count):
        times.append(echo(c, "h"))
        echo(c, "\x08")  # erased again: the prompt stays as it was
    times.sort()
    return statistics.median(times) * 1000, times[min(len(times) - 1, int(len(times) * 0.99))] * 1000


def tree_of(root):
    """The processes under `root` (itself too)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents[int(name)] = int(fields[1])
            except (OSError, IndexError):
                pass
    found = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def cpu_of(pids):
    """Seconds on a processor, from the scheduler's own count (ns)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/schedstat" % pid) as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def idle_cpu(front, seconds):
    pids = tree_of(front.proc.pid)
    before = cpu_of(pids)
    time.sleep(seconds)
    return (cpu_of(pids) - before) / seconds * 100, len(pids)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trovdm")
    parser.add_argument("trovhost")
    parser.add_argument("--callers", type=int, default=64)
    parser.add_argument("--idle-seconds", type=float, default=20)
    parser.add_argument("--echoes", type=int, default=200)
    args = parser.parse_args()
    host.setup([None, os.path.abspath(args.trovdm), os.path.abspath(args.trovhost)], "trovdm-bench-web-")
    try:
        game = new_game("echo")
        front = Front(game, "--web", "0")
        web = web_into_module(web_port(front), "Webber")
        telnet = telnet_into_module(front.port, "Telly")
        web_median, web_p99 = echoes(web, web_echo, args.echoes)
        telnet_median, telnet_p99 = echoes(telnet, telnet_echo, args.echoes)
        print("key to echo in the module, %d keys: web median %.2f ms, p99 %.2f ms; telnet median %.2f ms, "
              "p99 %.2f ms" % (args.echoes, web_median, web_p99, telnet_median, telnet_p99))
        figure("web.echo_median", web_median, "ms")
        figure("web.echo_p99", web_p99, "ms")
        figure("web.telnet_echo_median", telnet_median, "ms")
        figure("web.telnet_echo_p99", telnet_p99, "ms")
        front.stop()

        cpu = {}
        for kind in ("web", "telnet"):
            game = new_game("idle-" + kind)
            front = Front(game, "--web", "0", "--nodes", str(args.callers + 1))
            callers = []
            for i in range(args.callers):
                name = "Caller %d" % (i + 1)
                callers.append(web_into_module(web_port(front), name) if kind == "web"
                               else telnet_into_module(front.port, name))
            time.sleep(2)  # the callers' starts are over
            cpu[kind], processes = idle_cpu(front, args.idle_seconds)
            print("%d idle %s callers in the module, %g s: %.3f %% of a core, %d processes" %
                  (args.callers, kind, args.idle_seconds, cpu[kind], processes))
            front.stop()
        figure("web.idle_web_cpu", cpu["web"], "%")
        figure("web.idle_telnet_cpu", cpu["telnet"], "%")
        figure("web.idle_web_to_telnet", cpu["web"] / cpu["telnet"] if cpu["telnet"] > 0 else 0, "x")
    finally:
        host.cleanup()


main()
