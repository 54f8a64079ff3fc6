"""A caller of the web front's WebSocket (/call) without a browser: the
handshake and the frames spoken by hand, for the checks and the benchmark
(the call's bytes arrive as binary messages, keys go as text ones)."""

import base64
import os
import socket
import struct
import time

from caller import fail

WAIT = 30.0  # bounds a hang only


class WebCaller:
    """A WebSocket on /call, spoken by hand."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /call HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.s.recv(4096)
            if not chunk:
                fail("the front closed the WebSocket's handshake: %r" % self.buffer)
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            fail("no WebSocket: %r" % head)
        self.screen = b""
        self.close = None  # (code, reason) once the front closed

    def send_frame(self, opcode, payload, length=None):
        mask = os.urandom(4)
        n = len(payload) if length is None else length
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.s.sendall(head + mask + body)

    def keys(self, text):
        self.send_frame(0x1, text.encode())

    def _need(self, n, deadline):
        while len(self.buffer) < n:
            self.s.settimeout(max(0.05, deadline - time.time()))
            try:
                chunk = self.s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                return False
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read_frame(self, deadline):
        """One frame from the front: (opcode, payload), None at the end."""
        if not self._need(2, deadline):
            return None
        opcode, n = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        at = 2
        if n == 126:
            if not self._need(4, deadline):
                return None
            n, at = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif n == 127:
            if not self._need(10, deadline):
                return None
            n, at = struct.unpack("!Q", self.buffer[2:10])[0], 10
        if not self._need(at + n, deadline):
            return None
        payload, self.buffer = self.buffer[at:at + n], self.buffer[at + n:]
        return opcode, payload

    def wait_for(self, text, timeout=WAIT):
        deadline = time.time() + timeout
        while text.encode() not in self.screen:
            frame = self.read_frame(deadline)
            if frame is None:
                fail("the web caller never saw %r: %r" % (text, self.screen[-300:]))
            self.take(frame)

    def take(self, frame):
        opcode, payload = frame
        if opcode == 0x2:
            self.screen += payload
        elif opcode == 0x1:
            fail("the front sent a text message; the call's bytes come as binary ones")
        elif opcode == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            self.close = (code, payload[2:].decode("utf-8", "replace"))

    def wait_close(self, timeout=WAIT):
        deadline = time.time() + timeout
        while self.close is None:
            frame = self.read_frame(deadline)
            if frame is None:
                fail("the front never closed the WebSocket with a code (screen %r)" % self.screen[-200:])
            self.take(frame)
        return self.close
