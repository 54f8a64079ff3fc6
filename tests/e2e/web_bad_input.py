"""What a broken or hostile browser sends the web front (trovhost serve
--web): a request that is none, one that is too long, one sent too slowly,
a flood of connections, and on a call's WebSocket a message too big, a text
message that is not UTF-8 and a binary one.  Each gets a clear answer or
close, its node back, and nothing else is disturbed: a telnet caller and a
web caller on the same front go on being answered throughout.  The
WebSocket frames are written by hand here (the test's own small client)."""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import host  # noqa: E402
from caller import fail  # noqa: E402
from host import Front, connect, log_in, new_game, no_locks  # noqa: E402
from web_caller import WebCaller  # noqa: E402

host.setup(sys.argv, "trovdm-webbad-")

WAIT = 30.0  # bounds a hang only


def web_port(front):
    found = re.search(r", web on 127\.0\.0\.1:(\d+)", front.lines[0])
    if not found:
        fail("the front did not say where the web is: %r" % front.lines[0])
    return int(found.group(1))


def dial(port):
    return socket.create_connection(("127.0.0.1", port), timeout=WAIT)


def read_all(s, timeout=WAIT):
    """Everything until the front closes the connection."""
    s.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def status_of(answer):
    found = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(found.group(1)) if found else None


def wait_nodes_free(game, what):
    end = time.time() + WAIT
    while time.time() < end:
        if not [n for n in os.listdir(game) if n.startswith("node.") and n.endswith(".claim")]:
            return
        time.sleep(0.05)
    fail("%s: the node was not given back: %s" % (what, os.listdir(game)))


def still_answered(telnet, web, what):
    """The telnet caller and the web caller who stay are undisturbed."""
    at = telnet.mark()
    telnet.type("w")
    telnet.wait_after(at, b"Your choice: ")
    web.screen = b""
    web.keys("w")
    web.wait_for("Your choice: ")
    if web.close is not None:
        fail("%s: the web caller who stays was closed: %r" % (what, web.close))


def requests_that_are_none(port):
    """A request that is none gets 400; one too long 413; a path that is
    not the page's 404; /call without an upgrade 426, from another site's
    page 403; each closed after."""
    cases = [
        ("garbage", b"HELLO THERE\r\n\r\n", 400),
        ("no version", b"GET /\r\n\r\n", 400),
        ("bad field", b"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400),
        ("huge header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 413),
        ("huge target", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 413),
        ("huge body", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"b" * 20000, 413),
        ("a file not served", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
        ("the call without an upgrade", b"GET /call HTTP/1.1\r\nHost: x\r\n\r\n", 426),
        ("a method not answered", b"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405),
        ("a call from another site's page", b"GET /call HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n"
         b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         b"Sec-WebSocket-Version: 13\r\n\r\n" % port, 403),
    ]
    for what, sent, want in cases:
        s = dial(port)
        try:
            s.sendall(sent)
        except (BrokenPipeError, ConnectionResetError):
            pass
        started = time.time()
        answer = read_all(s)  # ends: the front closes
        s.close()
        if time.time() - started > 5:  # the time a request has is 10 s: this one was not closed at once
            fail("%s: the connection was not closed after the answer" % what)
        if status_of(answer) != want:
            fail("%s: answered %r, not %d" % (what, answer[:80], want))
    # The page itself, for comparison, with keep-alive: two requests on one connection.
    s = dial(port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /trov.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    both = read_all(s)
    s.close()
    if both.count(b"HTTP/1.1 200 OK") != 2:
        fail("two requests on one connection: %r" % both[:200])


def slow_request(port, telnet, web):
    """A request sent too slowly (half a header, then nothing) is closed
    once its time is up; others are answered meanwhile."""
    s = dial(port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    started = time.time()
    still_answered(telnet, web, "a slow request")
    answer = read_all(s, timeout=WAIT)
    took = time.time() - started
    s.close()
    if answer:
        fail("a slow request got an answer: %r" % answer[:80])
    if took < 5 or took > 25:
        fail("a slow request was closed after %.1f s, not about 10" % took)


def flood(port, telnet, web):
    """Many connections that send nothing: the front keeps 64 waiting and
    turns the rest away at once with 503; the callers on the front go on;
    once the flood is gone the page is served again."""
    held = []
    turned_away = 0
    for _ in range(150):
        s = dial(port)
        held.append(s)
    time.sleep(1.0)
    for s in held:
        s.setblocking(False)
        try:
            data = s.recv(4096)
        except BlockingIOError:
            continue
        except ConnectionResetError:
            data = b""
        if data.startswith(b"HTTP/1.1 503"):
            turned_away += 1
    if turned_away < 150 - 64 - 4 or turned_away > 150 - 64:
        fail("of 150 silent connections %d were turned away, not the 86 beyond the 64 kept" % turned_away)
    still_answered(telnet, web, "a flood")
    for s in held:
        s.close()
    end = time.time() + WAIT
    while time.time() < end:
        s = dial(port)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = read_all(s)
        s.close()
        if status_of(answer) == 200:
            return
        time.sleep(0.2)
    fail("after the flood the page is not served")


def bad_messages(port, game, telnet, web):
    """On a call's WebSocket: a message too big closes with 1009, a text
    message that is not UTF-8 with 1007, a binary message with 1003; each
    call ends as a hang-up and gives its node back."""
    cases = [
        ("a message too big", lambda c: c.send_frame(0x1, b"k" * 70000), 1009),
        ("a message that says it is huge", lambda c: c.send_frame(0x1, b"k" * 16, length=1 << 40), 1009),
        ("text that is not UTF-8", lambda c: c.send_frame(0x1, b"Moth\xff\xfe\r"), 1007),
        ("a binary message", lambda c: c.send_frame(0x2, b"Moth\r"), 1003),
    ]
    done = front.log().count("node 3: caller left")
    for what, send, want in cases:
        c = WebCaller(port)
        c.wait_for("What is your name? ")
        try:
            send(c)
        except (BrokenPipeError, ConnectionResetError):
            pass
        code, reason = c.wait_close()
        if code != want:
            fail("%s: closed with %r %r, not %d" % (what, code, reason, want))
        c.s.close()
        # The node (the third: the two who stay hold the others) is given back.
        end = time.time() + WAIT
        while time.time() < end and front.log().count("node 3: caller left") < done + 1:
            time.sleep(0.05)
        if front.log().count("node 3: caller left") < done + 1:
            fail("%s: node 3 was not given back; the log:\n%s" % (what, front.log()))
        done += 1
        still_answered(telnet, web, what)


def stops_reading(port, telnet, web):
    """A page that stops reading while its call has much to send: the call
    gives up on the line that takes nothing, as on a telnet caller's, and
    gives its node back; nobody else waits for it."""
    def left():
        return len(re.findall(r"node 3: (?:caller|Wren) left", front.log()))

    done = left()
    c = WebCaller(port)
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.wait_for("What is your name? ")
    c.keys("Wren\r")
    c.wait_for("Your choice: ")
    # Who is online, again and again, never read: keys until the front
    # takes no more of them either.
    c.s.setblocking(False)
    frame = b"\x81\x81" + b"\0\0\0\0" + b"w"  # "w", masked with zeros
    pending = b""
    end = time.time() + WAIT
    while time.time() < end:
        if not pending:
            pending = frame * 64
        try:
            pending = pending[c.s.send(pending):]
        except BlockingIOError:
            time.sleep(0.2)
            try:
                pending = pending[c.s.send(pending):]
            except BlockingIOError:
                break
    else:
        fail("a page that stops reading: the front took keys for %.0f s without end" % WAIT)
    still_answered(telnet, web, "a page that stops reading")
    limit = time.time() + 3 * WAIT
    while time.time() < limit and left() < done + 1:
        time.sleep(0.2)
    if left() < done + 1:
        fail("a page that stops reading: node 3 was not given back; the log:\n%s" % front.log())
    c.s.close()
    still_answered(telnet, web, "after a page that stopped reading")


game = new_game("bad")
front = Front(game, "--web", "0", "--nodes", "3")
try:
    port = web_port(front)
    telnet = connect(front)
    log_in(telnet, "Tansy")
    web = WebCaller(port)
    web.wait_for("What is your name? ")
    web.keys("Moth\r")
    web.wait_for("Your choice: ")
    for part, args in ((requests_that_are_none, (port,)), (slow_request, (port, telnet, web)),
                       (flood, (port, telnet, web)), (bad_messages, (port, game, telnet, web)),
                       (stops_reading, (port, telnet, web))):
        started = time.time()
        part(*args)
        print("ok %s (%.1f s)" % (part.__name__, time.time() - started))
    # Three nodes: the two who stay, and one for each bad caller in turn;
    # had a bad caller's node not been given back, the next would be busy.
    web.keys("q")
    web.wait_close()
    at = telnet.mark()
    telnet.type("q")
    telnet.wait_after(at, b"Goodbye.")
    wait_nodes_free(game, "at the end")
    front.stop()
    no_locks(game, "bad input")
finally:
    host.cleanup()
