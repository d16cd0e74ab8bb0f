"""Fresh version checks while the install host accepts connections and never
answers: an unprivileged peer with many HTTP/2 streams of /info?fresh=true
ties up neither the daemon's threads nor root's answers, and the checks share
one request to the install host. While it cannot be reached at all, the
peer's checks fill no log."""

import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import held_requests
from conftest import RunningDaemon, flood

API = "/run/veltrane-zivi.socket"

# As nobody: argv[2] HTTP/2 connections with 100 fresh checks open on each, a
# new one opened whenever one ends; "attacking" once all are sent.
# The start of a peer script run as nobody: HTTP/2 frames by hand, and a
# read of exactly `count` bytes that raises ConnectionError at the end.
PEER_BASICS = r"""
import os, socket, struct, sys, threading
os.setgroups([])
os.setgid(65534)
os.setuid(65534)

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def literal(index, value):
    return bytes([index, len(value)]) + value.encode()

def read(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise ConnectionError
        data += piece
    return data
"""

ATTACK = PEER_BASICS + r"""
REQUEST = b"\x82\x86" + literal(4, "/info?fresh=true") + literal(1, "localhost")

def connection(sent):
    try:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(sys.argv[1])
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        stream = 1
        for _ in range(100):
            sock.sendall(frame(1, 5, stream, REQUEST))
            stream += 2
        sent.release()
        while True:
            length, kind, flags, _ = struct.unpack(">IBBI", b"\0" + read(sock, 9))
            read(sock, length)
            if kind == 4 and not flags & 1:
                sock.sendall(frame(4, 1, 0))
            if kind == 0 and length:
                sock.sendall(frame(8, 0, 0, struct.pack(">I", length)))
            if kind in (0, 1) and flags & 1:
                sock.sendall(frame(1, 5, stream, REQUEST))
                stream += 2
    except OSError:
        sent.release()

count = int(sys.argv[2])
sent = threading.Semaphore(0)
for _ in range(count):
    threading.Thread(target=connection, args=(sent,), daemon=True).start()
for _ in range(count):
    sent.acquire()
print("attacking", flush=True)
sys.stdin.read()
"""


class BlackHole:
    """A loopback TCP listener that accepts connections and never answers."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def address(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def close(self):
        self.listener.close()
        for held in self.accepted:
            held.close()


def thread_count(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")


def settled_thread_count(daemon, timeout=20.0):
    """The daemon's thread count once its start-up work is over: the disk
    check has begun (its listing of the mounts asks each mount on a thread of
    its own) and the count stayed the same for a second."""
    deadline = time.monotonic() + timeout
    while "GC task will auto collect" not in daemon.log():
        assert time.monotonic() < deadline, daemon.log_summary()
        time.sleep(0.1)
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) > 1:
        assert time.monotonic() < deadline, counts
        counts.append(thread_count(daemon.proc.pid))
        time.sleep(0.1)
    return counts[-1]


def root_info_seconds():
    return held_requests.info_seconds(API)


def test_unprivileged_fresh_checks_share_one_check_and_one_transfer_thread(vz):
    host = BlackHole()
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info",
                           extra_args=["--install-veltrane-systems-addr", host.address()])
    attacker = None
    try:
        daemon.wait_for_sockets()
        root_info_seconds()
        idle_threads = settled_thread_count(daemon)
        attacker = subprocess.Popen([sys.executable, "-c", ATTACK, API, "20"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert attacker.stdout.readline() == "attacking\n"
        busiest = idle_threads
        for _ in range(3):
            # Root is answered (how fast depends on the build and the machine
            # while the peer's 2,000 streams are taken in).
            root_info_seconds()
            busiest = max(busiest, thread_count(daemon.proc.pid))
            time.sleep(0.3)
        # One transfer thread for every check, whatever the number of callers
        # (the blocking pool may start a thread or two meanwhile).
        assert busiest <= idle_threads + 4, (idle_threads, busiest)
        # 2,000 callers, one check in flight at a time, each ending after 5 s.
        assert len(host.accepted) <= 2
        start = time.monotonic()
        assert daemon.stop(timeout=30) == 0
        assert time.monotonic() - start < 5.0
    finally:
        if attacker:
            attacker.kill()
            attacker.wait()
        daemon.shut_down()
        host.close()


@pytest.mark.alone
def test_fresh_checks_of_an_unreachable_host_add_little_log(vz):
    # Nothing listens on the port: each check fails at once.
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        address = f"http://127.0.0.1:{unused.getsockname()[1]}"
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info", extra_args=["--install-veltrane-systems-addr", address])
    try:
        daemon.wait_for_sockets()
        before = daemon.log_path.stat().st_size
        answered = flood(API, "/info?fresh=true", seconds=3)
        added = daemon.log_path.stat().st_size - before
        print(f"{answered} answers to /info?fresh=true added {added} bytes of log")
        assert answered >= 20
        # The check at start and, at most, one line for all of the peer's.
        assert daemon.log().count("Version check failed") <= 2
        assert added < 1024 * 1024
    finally:
        daemon.shut_down()
