"""What unprivileged local users can make the API server hold: connections
(within the daemon's descriptors, shared fairly between users) and requests
that never end (bounded per user and in all); root is served throughout."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import held_requests
from conftest import RunningDaemon
from test_api_stalled_streams import remember_events, rss_kib

API = "/run/veltrane-zivi.socket"
ATTACKERS = (65534, 1000, 1001, 1002)
NEWCOMER = 1003

# As argv[2]: argv[3] connections, each asking for /events over HTTP/1.1 and
# kept open; prints how many were answered (not refused), then holds them
# until its standard input ends.
STREAMS = r"""
import os, socket, sys
uid = int(sys.argv[2])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
held, answered = [], 0
for _ in range(int(sys.argv[3])):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(3)
    try:
        sock.connect(sys.argv[1])
        sock.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        if sock.recv(12).startswith(b"HTTP/1.1 200"):
            answered += 1
    except OSError:
        pass
    held.append(sock)
print(answered, flush=True)
sys.stdin.read()
"""

# As argv[2]: GET /info; prints the status line, or "refused".
ONE_INFO = r"""
import os, socket, sys
uid = int(sys.argv[2])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.settimeout(10)
try:
    sock.connect(sys.argv[1])
    sock.sendall(b"GET /info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    print(sock.makefile("rb").readline().decode().strip() or "refused")
except OSError:
    print("refused")
"""


def hold_streams(uid, count):
    """A peer holding `count` /events connections as `uid`; and how many were answered."""
    peer = subprocess.Popen([sys.executable, "-c", STREAMS, API, str(uid), str(count)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return peer, int(peer.stdout.readline())


def info_as(uid):
    return subprocess.run([sys.executable, "-c", ONE_INFO, API, str(uid)], capture_output=True, text=True,
                          timeout=30).stdout.strip()


def root_info_seconds():
    return held_requests.info_seconds(API)


def rss_mib(pid):
    return rss_kib(pid) / 1024


def limited_to(vz, open_files):
    """`vz` starts the binary under prlimit: it may open `open_files` descriptors, soft and hard."""
    wrapper = vz.scratch / "limited"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={open_files}:{open_files} {vz.path} "$@"\n')
    wrapper.chmod(0o755)
    vz.path = str(wrapper)
    return vz


def test_a_user_under_their_cap_gets_in_while_four_users_hold_many_streams(daemon):
    peers = []
    try:
        for uid in ATTACKERS:
            peer, answered = hold_streams(uid, 128)
            peers.append(peer)
            assert answered > 0, uid
        assert info_as(NEWCOMER) == "HTTP/1.1 200 OK"
        assert root_info_seconds() < 10
    finally:
        held_requests.stop(peers)


def test_two_users_streams_leave_a_daemon_with_256_descriptors_serving_root(vz):
    daemon = RunningDaemon(limited_to(vz, 256), "/usr/bin", "veltrane_zivi=info")
    peers = []
    try:
        daemon.wait_for_sockets()
        for uid in ATTACKERS[:2]:
            peers.append(hold_streams(uid, 128)[0])
        for _ in range(3):
            assert root_info_seconds() < 10
        assert daemon.proc.poll() is None, daemon.log_summary()
        assert len(os.listdir(f"/proc/{daemon.proc.pid}/fd")) < 256 - 64
        assert "Too many open files" not in daemon.log()
    finally:
        held_requests.stop(peers)
        daemon.shut_down()


def peak_rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def forget_peak_rss(pid):
    """From now on the peak resident size (VmHWM) is that reached from here."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def held_and_given_back(vz, kind, connections, users, before_attack=lambda: None, closed_within=None):
    """Runs `kind` from each of `users` with `connections` connections against
    a fresh daemon: from their start until they hold, and while they hold,
    the daemon's resident size never goes past 256 MiB over idle, and root is
    answered within a second; within 60 s of their leaving it is back within
    64 MiB of idle. With `closed_within`, the daemon closes the peers'
    connections by itself, while they still hold, within that many seconds."""
    # A sanitizer build keeps freed memory aside to catch late uses, and gives
    # it back to the system only now and then: with a small quarantine and
    # frequent releases the resident size follows what the daemon holds.
    vz.env["ASAN_OPTIONS"] = ":".join(filter(None, [vz.env.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                    "allocator_release_to_os_interval_ms=500"]))
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    peers = []
    try:
        daemon.wait_for_sockets()
        before_attack()
        root_info_seconds()
        idle = rss_mib(daemon.proc.pid)
        idle_descriptors = open_descriptors(daemon.proc.pid)
        forget_peak_rss(daemon.proc.pid)
        probe = held_requests.RootProbe(API)
        for uid in users:
            peers.append(held_requests.start(API, uid, kind, connections))
        holding = time.monotonic()
        time.sleep(1)
        held = peak_rss_mib(daemon.proc.pid)
        slowest = probe.stop()
        print(f"{kind}: VmRSS {idle:.0f} MiB idle, at most {held:.0f} MiB held, root's slowest /info {slowest:.2f} s")
        assert held - idle <= 256, (idle, held)
        assert slowest < 1.0
        if closed_within is not None:
            while open_descriptors(daemon.proc.pid) > idle_descriptors + 8 and \
                    time.monotonic() - holding < closed_within:
                time.sleep(1)
            closed_after = time.monotonic() - holding
            print(f"{kind}: the peers' connections closed {closed_after:.0f} s after they held")
            assert open_descriptors(daemon.proc.pid) <= idle_descriptors + 8, closed_after
        held_requests.stop(peers)
        peers = []
        deadline = time.monotonic() + 60
        while rss_mib(daemon.proc.pid) - idle > 64 and time.monotonic() < deadline:
            time.sleep(1)
        after = rss_mib(daemon.proc.pid)
        print(f"{kind}: VmRSS {after:.0f} MiB after the peers left")
        assert after - idle <= 64, (idle, held, after)
    finally:
        held_requests.stop(peers)
        daemon.shut_down()


@pytest.mark.alone
@pytest.mark.parametrize("kind, connections", [("h2-heads", 16), ("h1-bodies", 64), ("h2-bodies", 32)])
def test_requests_users_hold_are_bounded_and_given_back(vz, kind, connections):
    held_and_given_back(vz, kind, connections, ATTACKERS)


# The daemon's send time-out: a connection whose peer takes none of its reply
# this long is closed.
SEND_TIME_OUT = 30


@pytest.mark.alone
@pytest.mark.parametrize("kind, connections", [("h2-replies", 32), ("h1-replies", 64)])
def test_replies_users_never_take_are_bounded_and_given_back(vz, kind, connections):
    # 10,000 remembered events make each /events/recent reply about 4 MB:
    # every reply of every user's, made at once and held whole, would take
    # gigabytes; each user's share is 32 MiB. The connections that take
    # nothing end within the send time-out (and a loaded machine's margin).
    held_and_given_back(vz, kind, connections, ATTACKERS[:2], lambda: remember_events(10_000),
                        closed_within=SEND_TIME_OUT + 20)
