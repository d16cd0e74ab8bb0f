"""An unprivileged HTTP/2 peer that opens many /events streams and never
grants a byte of flow-control window: the events it cannot take do not pile
up in the daemon, root is still answered and the daemon still stops."""

import json
import socket
import subprocess
import sys
import time
from pathlib import Path

from conftest import RunningDaemon
from test_api_fresh_checks import PEER_BASICS

API = "/run/veltrane-zivi.socket"
LOGGER = "/run/veltrane-zivi-logger.socket"
STREAMS = 100
EVENTS = 12_000
DRV = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1"

# As nobody: one HTTP/2 connection with an initial window of 0 and argv[2]
# /events streams; "subscribed" once every stream has its response head. It
# acknowledges settings and answers pings, and never opens a window.
PEER = PEER_BASICS + r"""
REQUEST = b"\x82\x86" + literal(4, "/events") + literal(1, "localhost")
streams = int(sys.argv[2])
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0))
             + b"".join(frame(1, 5, 1 + 2 * n, REQUEST) for n in range(streams)))
answered = set()
while True:
    try:
        head = read(sock, 9)
    except ConnectionError:
        break
    length, kind, flags, stream = struct.unpack(">IBBI", b"\0" + head)
    payload = read(sock, length)
    if kind == 4 and not flags & 1:
        sock.sendall(frame(4, 1, 0))
    if kind == 6 and not flags & 1:
        sock.sendall(frame(6, 1, 0, payload))
    if kind == 1 and stream not in answered:
        answered.add(stream)
        if len(answered) == streams:
            print("subscribed", flush=True)
"""


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def built_line(number):
    payload = {"path": {"drvPath": f"{DRV}-{number}.drv", "outputs": ["out"]}, "success": True,
               "status": "Built", "startTime": 1700000000, "stopTime": 1700000042,
               "builtOutputs": {"out": {"outPath": DRV, "signatures": []}}}
    return json.dumps({"action": "result", "id": number, "type": 110, "payload": payload}) + "\n"


def feed_events():
    """EVENTS built paths through the logger socket at about 1,000 a second:
    slowly enough that a server taking each event for every stream as it
    comes, whether or not the peer can receive it, keeps up rather than
    skipping some, so that whatever it holds for the streams shows."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as logger:
        logger.connect(LOGGER)
        for start in range(0, EVENTS, 10):
            logger.sendall("".join(built_line(n) for n in range(start, start + 10)).encode())
            time.sleep(0.01)


def remember_events(count):
    """`count` built paths through the logger socket, all at once; returns
    once the last is among the recent events."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as logger:
        logger.connect(LOGGER)
        logger.sendall("".join(built_line(n) for n in range(count)).encode())
    wait_until_recent_has(f"{DRV}-{count - 1}.drv")


def root_curl(path, max_time):
    return subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(max_time),
                           "--unix-socket", API, f"http://localhost{path}"],
                          capture_output=True, text=True, timeout=max_time + 10)


def wait_until_recent_has(needle, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if needle in root_curl("/events/recent", 10).stdout:
            return
        time.sleep(0.2)
    raise AssertionError(f"{needle} never reached /events/recent")


def test_event_streams_without_window_hold_no_backlog(vz):
    # A sanitizer build keeps freed memory aside to catch late uses; a small
    # quarantine leaves the resident size to what the daemon holds.
    vz.env["ASAN_OPTIONS"] = ":".join(filter(None, [vz.env.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    peer = None
    try:
        daemon.wait_for_sockets()
        peer = subprocess.Popen([sys.executable, "-c", PEER, API, str(STREAMS)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        assert peer.stdout.readline() == "subscribed\n"
        before = rss_kib(daemon.proc.pid)
        feed_events()
        wait_until_recent_has(f"{DRV}-{EVENTS - 1}.drv")
        after = rss_kib(daemon.proc.pid)
        print(f"VmRSS {before} KiB with the streams open, {after} KiB after {EVENTS} events")
        # Holding the events for 100 streams would take well over 100 MiB.
        assert after - before < 64 * 1024, (before, after)

        assert peer.poll() is None
        info = root_curl("/info", 1)
        assert (info.returncode, info.stdout.rsplit("\n", 1)[-1]) == (0, "200"), info

        start = time.monotonic()
        assert daemon.stop(timeout=30) == 0
        assert time.monotonic() - start < 5.0
    finally:
        if peer:
            peer.kill()
            peer.wait()
        daemon.shut_down()
