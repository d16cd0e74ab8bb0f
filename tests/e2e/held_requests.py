"""Peers that make the API server hold requests that never end, or replies
they never take, each run as an unprivileged user: the attacks the server's
request budget bounds, shared by the end-to-end tests and
bench/api_memory_attack.py.

    python3 -c PEER SOCKET UID KIND CONNECTIONS

KIND is one of ATTACKS. The peer prints "holding" once every connection has
sent what it holds (or was refused), holds it until its standard input ends,
then leaves.
"""

import json
import socket
import subprocess
import sys
import threading
import time

from conftest import HTTP2_FRAMES

# What each attack holds per connection:
#   h2-heads:  100 streams, each a complete head with a 60,000-byte :path and
#              no end of stream;
#   h1-bodies: a POST declaring a 2 MiB body, all of it but the last byte;
#   h2-bodies: two POST streams, each all but the last byte of 2 MiB;
#   h2-replies: a flow-control window of 0 for every stream, and 8 streams
#              asking GET /events/recent, held once one is answered: the
#              replies are made, never taken;
#   h1-replies: GET /events/recent, of whose reply only the status line is read.
# The replies are large when the server remembers many events.
ATTACKS = ("h2-heads", "h1-bodies", "h2-bodies", "h2-replies", "h1-replies")

PEER = HTTP2_FRAMES + r"""
import os, socket, struct, sys, threading
path, uid, kind, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
REPLY_STREAMS = 8
os.setgroups([])
os.setgid(uid)
os.setuid(uid)

BODY = 2 * 1024 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

def head(stream, block, end_stream):
    # HEADERS and as many CONTINUATION frames as the block needs.
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = b""
    for n, piece in enumerate(pieces):
        last = n == len(pieces) - 1
        flags = (4 if last else 0) | (1 if end_stream and n == 0 else 0)
        out += frame(1 if n == 0 else 9, flags, stream, piece)
    return out

def recent(stream):
    return head(stream, b"\x82\x86" + literal(4, b"/events/recent") + literal(1, b"localhost"), True)

def post(stream):
    return head(stream, b"\x83\x86" + literal(4, b"/json") + literal(1, b"localhost")
                + literal(31, b"application/json"), False)

class H2:
    # One connection whose reader acknowledges settings and counts the
    # windows the server grants.
    def __init__(self, sock):
        self.sock, self.lock = sock, threading.Condition()
        self.window, self.streams, self.closed = 65535, {}, False
        self.answered = set()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            while True:
                header = self.exactly(9)
                length, kind, flags, stream = struct.unpack(">IBBI", b"\0" + header)
                payload = self.exactly(length)
                if kind == 4 and not flags & 1:
                    self.sock.sendall(frame(4, 1, 0))
                with self.lock:
                    if kind == 8:
                        increment = struct.unpack(">I", payload)[0] & 0x7fffffff
                        if stream == 0:
                            self.window += increment
                        else:
                            self.streams[stream] = self.streams.get(stream, 65535) + increment
                    if kind == 3:
                        self.streams[stream] = -1
                    if kind in (1, 3):
                        self.answered.add(stream)
                    self.lock.notify_all()
        except OSError:
            pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def exactly(self, count):
        data = b""
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                raise ConnectionError
            data += piece
        return data

    def wait_answered(self, count):
        # Until `count` streams have a reply head or a reset, or the
        # connection ended. (A server that holds some replies may not start
        # the handlers of the others until they are taken.)
        with self.lock:
            while not self.closed and len(self.answered) < count:
                self.lock.wait()

    def send_body(self, stream, size):
        self.streams.setdefault(stream, 65535)
        while size > 0:
            with self.lock:
                while not self.closed and self.streams[stream] >= 0 and min(self.window, self.streams[stream]) <= 0:
                    self.lock.wait()
                if self.closed or self.streams[stream] < 0:
                    return
                n = min(size, 16384, self.window, self.streams[stream])
                self.window -= n
                self.streams[stream] -= n
            self.sock.sendall(frame(0, 0, stream, b" " * n))
            size -= n

def attack(held, done):
    try:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        held.append(sock)
        sock.connect(path)
        if kind == "h1-bodies":
            sock.sendall(b"POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % BODY)
            sock.sendall(b" " * (BODY - 1))
        elif kind == "h1-replies":
            sock.sendall(b"GET /events/recent HTTP/1.1\r\nHost: localhost\r\n\r\n")
            sock.recv(12)
        elif kind == "h2-replies":
            sock.sendall(PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0)))
            connection = H2(sock)
            sock.sendall(b"".join(recent(1 + 2 * n) for n in range(REPLY_STREAMS)))
            connection.wait_answered(1)
        elif kind == "h2-heads":
            sock.sendall(PREFACE + frame(4, 0, 0))
            connection = H2(sock)
            block = b"\x82\x86" + literal(4, b"/" + b"x" * 59_999) + literal(1, b"localhost")
            for n in range(100):
                sock.sendall(head(1 + 2 * n, block, False))
        else:
            sock.sendall(PREFACE + frame(4, 0, 0) + post(1) + post(3))
            connection = H2(sock)
            for stream in (1, 3):
                connection.send_body(stream, BODY - 1)
    except OSError:
        pass
    done.release()

held, done, threads = [], threading.Semaphore(0), []
for _ in range(count):
    threads.append(threading.Thread(target=attack, args=(held, done), daemon=True))
    threads[-1].start()
for _ in range(count):
    done.acquire()
print("holding", flush=True)
sys.stdin.read()
"""


def start(socket_path, uid, kind, connections):
    """Starts one peer; returns it once it holds what it sent."""
    peer = subprocess.Popen([sys.executable, "-c", PEER, str(socket_path), str(uid), kind, str(connections)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = peer.stdout.readline()
    assert line == "holding\n", line
    return peer


def stop(peers):
    """Lets the peers leave, and waits until they have."""
    for peer in peers:
        peer.stdin.close()
    for peer in peers:
        peer.wait(timeout=30)


def root_request(socket_path, method, path, body=None, timeout=30):
    """Root's request over HTTP/1.1 on a connection of its own, a JSON
    `body` posted; its status, its body, and how long it took in seconds."""
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    start = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(str(socket_path))
        sock.sendall((head + "\r\n").encode() + data)
        reply = b""
        while piece := sock.recv(65536):
            reply += piece
    took = time.monotonic() - start
    status_line, _, rest = reply.partition(b"\r\n")
    assert status_line.startswith(b"HTTP/1.1 "), reply[:200]
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2].decode(errors="replace"), took


def info_seconds(socket_path):
    """How long GET /info over HTTP/1.1 takes to be answered with 200."""
    status, body, took = root_request(socket_path, "GET", "/info")
    assert status == 200, (status, body[:200])
    return took


class RootProbe:
    """Root's requests over HTTP/1.1 in a thread, one after another with a
    pause of 0.2 s between rounds, for as long as it runs: `asks` maps a name
    to a function of the socket path that makes one request, checks its
    answer and returns how long it took (by default GET /info alone).
    `slowest` is the longest answer so far in seconds, `slowest_of` the
    longest of each; stop() fails with the first answer found wrong."""

    def __init__(self, socket_path, asks=None):
        self.socket_path = str(socket_path)
        self.asks = asks or {"/info": info_seconds}
        self.slowest = 0.0
        self.slowest_of = dict.fromkeys(self.asks, 0.0)
        self.rounds = 0
        self._failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._probe, daemon=True)
        self._thread.start()

    def _probe(self):
        try:
            while not self._stop.wait(0.2):
                for name, ask in self.asks.items():
                    took = ask(self.socket_path)
                    self.slowest_of[name] = max(self.slowest_of[name], took)
                    self.slowest = max(self.slowest, took)
                self.rounds += 1
        except Exception as failure:  # noqa: BLE001 (handed to the test by stop())
            self._failure = failure

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self._failure is not None:
            raise AssertionError(f"root's request failed: {self._failure!r}") from self._failure
        return self.slowest
