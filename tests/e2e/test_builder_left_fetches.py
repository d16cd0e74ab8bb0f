"""A builder set-up whose user leaves while its copies run: the copies end
with it (their whole process group), no second fetch starts beside them, and
nothing the daemon started outlives its stop."""

import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import HTTP2_FRAMES
from test_auth import api
from test_builder import NIX_BIN, builder_world  # noqa: F401 (a fixture)
from test_peer_routes import API, USER, guest_listing  # noqa: F401 (a fixture)

SETUP = "/admin/experimental/nlb/setup"
GATE = Path("/nix/var/nix-gate")

# POSTs the set-up over argv[2] ("http1" or "http2") and leaves once its
# standard input ends: HTTP/1.1 closes the connection; HTTP/2 resets the
# stream, and closes the connection a second later.
LEAVER = HTTP2_FRAMES + r"""
import socket, sys, time
body = b'{"system": "aarch64-linux"}'
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
if sys.argv[2] == "http1":
    sock.sendall(b"POST /admin/experimental/nlb/setup HTTP/1.1\r\nHost: localhost\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    sys.stdin.read()
else:
    block = b"\x83\x86" + literal(4, b"/admin/experimental/nlb/setup") + literal(1, b"localhost")
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
                 + frame(1, 4, 1, block + literal(31, b"application/json")) + frame(0, 1, 1, body))
    sys.stdin.read()
    sock.sendall(frame(3, 0, 1, (8).to_bytes(4, "big")))
    time.sleep(1)
sock.close()
"""


def copies():
    """The stand-in `nix copy` processes running now (zombies left aside, and
    the stand-in's own forks before they exec)."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state, parent = (entry / "stat").read_text().rsplit(")", 1)[1].split()[:2]
        except (OSError, ValueError):
            continue
        if state != "Z" and str(NIX_BIN / "nix").encode() in argv[:2] and b"copy" in argv:
            found[int(entry.name)] = int(parent)
    return [pid for pid, parent in found.items() if parent not in found]


class MostCopies:
    """Watches how many copies run at once, until stopped."""

    def __init__(self):
        self.most = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)
        self._thread.start()

    def _watch(self):
        while not self._done.wait(0.05):
            self.most = max(self.most, len(copies()))

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.most


def wait_for_calls(count, daemon):
    """Until `count` copies have been started in all."""
    calls = Path("/nix/var/nix-calls")
    deadline = time.monotonic() + 60
    while not calls.exists() or len(calls.read_text().splitlines()) < count:
        assert time.monotonic() < deadline, daemon.log_summary(30)
        time.sleep(0.05)


def wait_until_no_copy(seconds):
    deadline = time.monotonic() + seconds
    while copies() and time.monotonic() < deadline:
        time.sleep(0.1)
    return copies()


@pytest.mark.quiet
@pytest.mark.parametrize("protocol", ["http1", "http2"])
def test_a_setup_its_user_leaves_ends_its_copies_and_the_stop_leaves_none(builder_world, protocol):
    """With the copies held, the user asks for the set-up and leaves once
    both copies have started, five times: at most one fetch's two copies ever run, and they end
    once their user has left. A fetch still running at the stop ends with
    the daemon."""
    daemon, _, _ = builder_world("enabled")
    GATE.touch()
    watch = MostCopies()
    try:
        for round in range(5):
            leaver = subprocess.Popen(["setpriv", "--reuid", str(USER), "--regid", str(USER), "--clear-groups",
                                       "python3", "-c", LEAVER, API, protocol], stdin=subprocess.PIPE)
            try:
                wait_for_calls(2 * (round + 1), daemon)
            finally:
                leaver.communicate(timeout=60)
            assert leaver.returncode == 0
            assert wait_until_no_copy(20) == [], daemon.log_summary(30)
        # Root's set-up, still waiting for its copies at the stop.
        waiting = threading.Thread(target=lambda: api("POST", SETUP, {"system": "aarch64-linux"}), daemon=True)
        waiting.start()
        deadline = time.monotonic() + 20
        while len(copies()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(copies()) == 2, daemon.log_summary(30)
        assert daemon.stop() == 0
        left = wait_until_no_copy(5)
        assert left == [], [Path(f"/proc/{pid}/cmdline").read_bytes() for pid in left]
    finally:
        most = watch.stop()
        GATE.unlink(missing_ok=True)
        for pid in copies():
            os.kill(pid, 9)
    assert most <= 2, most
