#!/usr/bin/python3
"""The daemon's threads and memory while an unprivileged local user keeps
asking for fresh version checks and the install host accepts connections but
never answers (a slow or black-holed host).

The attacker (uid 65534) holds CONNECTIONS HTTP/2 connections to the local API
with STREAMS `GET /info?fresh=true` streams open on each, and opens a new
stream whenever one ends. For each binary this reports the daemon's largest
thread count and resident memory over the attack, the slowest of root's plain
`GET /info` asked once a second meanwhile, and how long SIGTERM takes to end
the daemon.

Usage (as root, in the end-to-end sandbox, so that the daemon owns /run and
/nix and only loopback exists):

    tests/e2e/sandbox bench/api_attack.py BINARY [BINARY...]

e.g. the binary of main first and the one under test second.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

API_SOCKET = "/run/veltrane-zivi.socket"
CONNECTIONS = 30
STREAMS = 100  # the daemon's limit of concurrent streams per connection
DURATION = 15.0
ATTACKER_UID = 65534

# Frame types and flags of HTTP/2.
DATA, HEADERS, SETTINGS, WINDOW_UPDATE = 0x0, 0x1, 0x4, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """HPACK: a literal field without indexing, its name from the static table."""
    data = value.encode()
    return bytes([index]) + bytes([len(data)]) + data


# :method GET, :scheme http (both indexed), :path and :authority as literals.
REQUEST = b"\x82\x86" + literal(4, "/info?fresh=true") + literal(1, "localhost")


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def attack_connection(stop):
    """One connection: STREAMS fresh checks open at all times."""
    try:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(API_SOCKET)
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        next_stream = 1
        for _ in range(STREAMS):
            sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, next_stream, REQUEST))
            next_stream += 2
        while not stop.is_set():
            length, kind, flags, _ = struct.unpack(">IBBI", b"\0" + read_exactly(sock, 9))
            read_exactly(sock, length)
            if kind == SETTINGS and not flags & ACK:
                sock.sendall(frame(SETTINGS, ACK, 0))
            if kind == DATA and length:
                sock.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", length)))
            if kind in (DATA, HEADERS) and flags & END_STREAM:
                sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, next_stream, REQUEST))
                next_stream += 2
    except OSError:
        pass


def attack():
    """Runs as the attacker until killed."""
    stop = threading.Event()
    threads = [threading.Thread(target=attack_connection, args=(stop,), daemon=True) for _ in range(CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def black_hole():
    """A TCP listener on loopback that accepts and never answers."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return listener


def status_field(pid, name):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def info_seconds(timeout=10.0):
    """Root's plain GET /info over HTTP/1.1: seconds until the whole reply."""
    start = time.monotonic()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(API_SOCKET)
            sock.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            while sock.recv(65536):
                pass
    except OSError:
        return float("inf")
    return time.monotonic() - start


def measure(binary, install_address):
    for leftover in (API_SOCKET, "/run/nix-daemon.socket"):
        Path(leftover).unlink(missing_ok=True)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ORLIMAR_IVS_TRANSPORT": "/run/attack-telemetry.jsonl",
           "VELTRANE_NIX_LOG": "warn", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
    daemon = subprocess.Popen([binary, "--nix-bin", "/usr/bin", "--install-veltrane-systems-addr", install_address,
                               "daemon"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not Path(API_SOCKET).is_socket():
        if time.monotonic() > deadline or daemon.poll() is not None:
            raise SystemExit(f"{binary}: the API socket did not appear")
        time.sleep(0.05)
    idle = (status_field(daemon.pid, "Threads"), status_field(daemon.pid, "VmRSS"))
    attacker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attack"], user=ATTACKER_UID,
                                stdin=subprocess.DEVNULL)
    threads = rss = 0
    slowest = 0.0
    end = time.monotonic() + DURATION
    while time.monotonic() < end:
        slowest = max(slowest, info_seconds())
        threads = max(threads, status_field(daemon.pid, "Threads"))
        rss = max(rss, status_field(daemon.pid, "VmRSS"))
        time.sleep(1.0)
    start = time.monotonic()
    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(timeout=30)
        term = f"{time.monotonic() - start:.2f} s"
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
        term = "> 30 s (killed)"
    attacker.kill()
    attacker.wait()
    slowest_text = "no answer within 10 s" if slowest == float("inf") else f"{slowest:.2f} s"
    print(f"{binary}\n  idle: {idle[0]} threads, {idle[1] / 1024:.0f} MiB RSS\n"
          f"  under attack ({CONNECTIONS} connections x {STREAMS} streams, {DURATION:.0f} s): "
          f"at most {threads} threads, {rss / 1024:.0f} MiB RSS; root's slowest /info {slowest_text}\n"
          f"  SIGTERM to exit: {term}", flush=True)


def main():
    if sys.argv[1:] == ["--attack"]:
        attack()
        return
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    listener = black_hole()
    install_address = f"http://127.0.0.1:{listener.getsockname()[1]}"
    for binary in sys.argv[1:]:
        measure(binary, install_address)


if __name__ == "__main__":
    main()
