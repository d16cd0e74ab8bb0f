"""The out-of-date notice that the command line prints before its six user
commands, against a fake daemon on the API socket that answers in time, late
or never; and the commands still run when there is no daemon at all."""

import json
import os
import socket
import threading
import time

import pytest

API = "/var/run/veltrane-zivi.socket"
NOTICE = "Note: Veltrane Nix 3.21.0 is now available but you're still running version 3.20.0, which is out of date. "

USER_COMMANDS = [["auth", "logout"], ["status"], ["bug", "a title"], ["login"], ["fix", "hashes"],
                 ["completion", "zsh"]]
OTHER_COMMANDS = [["version"], ["upgrade"], ["builder"]]


class FakeDaemon:
    """Answers every request on the API socket with one /info reply after
    `delay` seconds (None: never), and counts the requests."""

    def __init__(self, delay):
        self.delay = delay
        self.requests = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(API):
            os.unlink(API)
        self.listener.bind(API)
        self.listener.listen(16)
        self.open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        self.requests.append(data.split(b"\r\n", 1)[0].decode())
        if self.delay is None:
            return  # keep the connection open without a word
        time.sleep(self.delay)
        body = json.dumps({"supported_features": [], "enrolled_features": ["lazy-trees"],
                           "version": "3.20.0", "latest_version": "3.21.0"}).encode()
        head = (f"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {len(body)}\r\n"
                "connection: close\r\n\r\n").encode()
        try:
            conn.sendall(head + body)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for conn in self.open:
            conn.close()


@pytest.fixture
def fake_daemon(request):
    fake = FakeDaemon(request.param)
    yield fake
    fake.close()


def ran_its_command(run, name):
    """The command's own outcome follows the check: success, or its own error
    (there is no service or daemon behind the fake)."""
    return run.status == 0 or "Error" in run.stderr


def run_with_notice(vz, fake_daemon, args):
    """Runs `args` until the notice shows (the 50 ms limit is tight on a busy
    machine, and on two cores under the sanitizers most tries can miss it); a
    run asks for /info at most once, beside the command's own requests (a
    check that ran out of time may not have sent its request)."""
    for _ in range(20):
        before = len(fake_daemon.requests)
        run = vz.run(*args, timeout=30)
        assert fake_daemon.requests[before:].count("GET /info HTTP/1.1") <= 1, (args, run)
        if NOTICE in run.stderr:
            return run
    raise AssertionError(f"no notice before {args}: {run}")


@pytest.mark.alone
@pytest.mark.parametrize("fake_daemon", [0.0], indirect=True)
def test_notice_before_exactly_the_six_user_commands(vz, fake_daemon):
    for args in USER_COMMANDS:
        run = run_with_notice(vz, fake_daemon, args)
        assert run.stderr.startswith(NOTICE), (args, run)
        assert "\n\n    sudo veltrane-zivi upgrade\n\n" in run.stderr
        assert ran_its_command(run, args[0]), run
    assert NOTICE not in run_with_notice(vz, fake_daemon, ["completion", "zsh"]).stdout

    for args in OTHER_COMMANDS:
        before = len(fake_daemon.requests)
        run = vz.run(*args, timeout=30)
        # `version` and `upgrade` ask /info?fresh=true themselves; the
        # out-of-date check's plain /info request must not be made.
        assert "GET /info HTTP/1.1" not in fake_daemon.requests[before:], (args, run)
        assert NOTICE not in run.stderr, (args, run)


@pytest.mark.alone
@pytest.mark.parametrize("fake_daemon", [0.2, None], indirect=True, ids=["late", "never"])
def test_a_late_or_silent_daemon_costs_at_most_the_time_limit(vz, fake_daemon):
    started = time.monotonic()
    run = vz.run("completion", "zsh", env={"VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    elapsed = time.monotonic() - started
    assert ran_its_command(run, "completion"), run
    assert NOTICE not in run.stderr
    assert "Querying daemon information failed" in run.stderr
    # The fake records the request on its own thread, which a busy machine
    # may run only after the command has given up and ended.
    deadline = time.monotonic() + 10
    while not fake_daemon.requests and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fake_daemon.requests == ["GET /info HTTP/1.1"]
    assert elapsed < 5, elapsed


def test_commands_run_without_a_daemon(vz):
    assert not os.path.exists(API)
    run = vz.run("status", env={"VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    assert "Querying daemon information failed" in run.stderr, run
    assert NOTICE not in run.stderr
    assert ran_its_command(run, "status"), run
    assert run.stderr.index("Querying daemon information failed") < len(run.stderr) - 1
    # The check's span is entered once: its one event lists it once.
    assert run.stderr.count("in veltrane_zivi::version_nag") == 1, run.stderr
