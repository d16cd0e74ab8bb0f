"""Shared set-up of the user-command tests: the loopback service with device
tokens, the install host's version document, a started daemon that knows
both, and a stand-in daemon socket that answers as a test tells it."""

import json
import os
import socket
import threading
from pathlib import Path

import pytest

from conftest import RunningDaemon
from test_auth import FakeHttp, FakeService, OWNER, TOKEN, cache, wait_for  # noqa: F401

NETRC = Path("/nix/var/veltrane/netrc")
API_SOCKET = Path("/run/veltrane-zivi.socket")
ORG_TOKEN = "device-token-secret"


def device_token(n, expires_at=None, token_type="coarse"):
    return {"uuid_v7": f"0190a5b4-0000-7000-8000-{n:012d}", "description": f"runner {n}",
            "expires_at": expires_at, "issued_at": "2025-03-04T05:06:59+02:00", "token_type": token_type}


class ServiceWithDeviceTokens(FakeService):
    """The service API plus the organisation's device-token routes: "acme"
    has `tokens`, "a/b" (one segment) has one, "nope" refuses (403); revoking
    the id ending in 302 answers with a redirect."""

    def __init__(self):
        super().__init__()
        self.tokens = [device_token(i) for i in range(12)]

    def route(self, method, path, headers, body):
        if not path.startswith("/orgs/"):
            return super().route(method, path, headers, body)
        if headers.get("Authorization") != "Bearer good":
            return 401, b"who are you"
        parts = path.split("/")[2:]
        if parts[0] == "nope":
            return 403, b"only administrators of nope may do that"
        if method == "GET" and parts[1:] == ["device_tokens"]:
            return 200, self.tokens if parts[0] == "acme" else [device_token(99, "2030-01-01T00:00:00Z")]
        if method == "POST" and parts[1:] == ["device_token"]:
            return 200, {"token": ORG_TOKEN, "actor_id": "actor-1", "extra": True}
        if method == "POST" and len(parts) == 4 and parts[1] == "device_token" and parts[3] == "revoke":
            return (302, b"") if parts[2].endswith("302") else (204, b"")
        return 404, b""


class InstallHost(FakeHttp):
    """The install host's stable-release document."""

    def __init__(self, version="v3.21.0"):
        self.version = version
        self.delay = 0.0
        super().__init__()

    def route(self, method, path, headers, body):
        if path == "/veltrane-zivi/stable/macOS":
            import time
            time.sleep(self.delay)
            return 200, {"version": self.version}
        return 404, b""


@pytest.fixture
def service():
    fake = ServiceWithDeviceTokens()
    fake.accepted = {"good": OWNER}
    yield fake
    fake.close()


@pytest.fixture
def install_host():
    fake = InstallHost()
    yield fake
    fake.close()


class Daemon:
    """Starts the real daemon against the fakes; the client commands run with
    the same addresses."""

    def __init__(self, vz, service, cache, install_host):
        self.vz = vz
        self.install_args = ("--install-veltrane-systems-addr", install_host.url)
        vz.env.update({
            "TARNWICK_API_ADDR": service.url,
            "TARNWICK_CACHE_ADDR": cache.url,
            "TARNWICK_FRONTEND_ADDR": "https://front.example/app/",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": "/nonexistent",
            "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent",
        })
        self.running = None

    def start(self):
        for path in (RunningDaemon.NIX_SOCKET, RunningDaemon.API_SOCKET):
            path.unlink(missing_ok=True)
        self.running = RunningDaemon(self.vz, "/usr/bin", "veltrane_zivi=debug", self.install_args)
        self.running.wait_for_sockets()
        wait_for(NETRC.exists, "the netrc")
        return self.running

    def stop(self):
        if self.running is not None:
            self.running.stop()
            self.running = None

    def run(self, *args, **kwargs):
        """The client with the install host's address."""
        return self.vz.run(*self.install_args, *args, **kwargs)

    def log_in(self):
        token_file = self.vz.scratch / "token-file"
        token_file.write_text("good\n")
        run = self.run("login", "token", "--token-file", token_file)
        assert (run.status, run.stdout) == (0, ""), run
        wait_for(TOKEN.exists, "the token file")


@pytest.fixture
def daemon(vz, service, cache, install_host):
    d = Daemon(vz, service, cache, install_host)
    d.start()
    try:
        yield d
    finally:
        if d.running is not None and d.running.proc.poll() is None:
            d.running.proc.kill()
            d.running.proc.wait()


class StandInDaemon:
    """A socket at the daemon's path that records each request and answers
    with `reply` (status, body bytes); reply None keeps the connection open
    without answering."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        API_SOCKET.unlink(missing_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(API_SOCKET))
        self.sock.listen(8)
        self.open = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.open.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        """One connection; one that closes before its request is complete
        (an out-of-date check out of time) is not recorded."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk
        self.requests.append((head.split(b"\r\n")[0].decode(), body))
        if self.reply is None:
            return
        status, text = self.reply
        try:
            conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (status, len(text), text))
        except OSError:
            pass
        conn.close()

    def posts(self):
        """The requests other than the out-of-date check's GET /info."""
        return [r for r in self.requests if not r[0].startswith("GET /info ")]

    def close(self):
        self.sock.close()
        for conn in self.open:
            conn.close()
        API_SOCKET.unlink(missing_ok=True)


@pytest.fixture
def stand_in():
    made = []

    def make(reply):
        d = StandInDaemon(reply)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def login_events(vz):
    return [(e["name"], e.get("properties", {}).get("failure_mode")) for e in vz.events()
            if e["name"].startswith("login:zivi:")]
