"""Service authentication end to end: the daemon against loopback fakes of the
service API, GitHub's id-token endpoint, the GCP metadata server and a binary
cache, driven with curl over the API socket."""

import base64
import json
import os
import select
import socket
import stat
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager, nullcontext
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import RunningDaemon, flood

STATE_DIR = Path("/nix/var/veltrane")
TOKEN = STATE_DIR / "token"
NETRC = STATE_DIR / "netrc"
AUTH_STATE = STATE_DIR / "auth_state.json"
BINDING = STATE_DIR / "binding"
NIX_CONF = Path("/etc/nix/nix.conf")
API_SOCKET = "/run/veltrane-zivi.socket"

OWNER = {
    "actor_id": "id-ann",
    "name": "ann",
    "type": "User",
    "organizations": ["Other", "Acme"],
    "access_groups": [],
}
AWS_KEYS = {"AWS_ACCESS_KEY_ID": "AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY": "secret", "AWS_REGION": "eu-west-1"}
RESET_REFUSAL = (
    "Something went wrong: Resetting authentication logs out the session and clears the customer binding, "
    "which can only be performed by the root user. Non-root users can log out with `veltrane-zivi auth logout`."
)
BIND_REFUSAL = (
    "Something went wrong: Binding the installation to a customer decides which logins the machine accepts, "
    "which can only be performed by the root user."
)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.fake.answer(self, "GET")

    def do_POST(self):
        self.server.fake.answer(self, "POST")

    def log_message(self, *args):
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Room for many concurrent connections (the default backlog is 5).
    request_queue_size = 128


class FakeHttp:
    """A loopback HTTP server that records every request and answers through
    `route(method, path, headers, body) -> (status, body[, headers])`."""

    def __init__(self, port=0):
        self.requests = []
        self._lock = threading.Lock()
        self.httpd = _Server(("127.0.0.1", port), _Handler)
        self.httpd.fake = self
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def answer(self, request, method):
        length = int(request.headers.get("Content-Length") or 0)
        body = request.rfile.read(length) if length else b""
        path = urlsplit(request.path).path
        with self._lock:
            self.requests.append({"method": method, "target": request.path, "path": path, "time": time.monotonic(),
                                  "headers": dict(request.headers), "body": body})
        status, reply, *extra = self.route(method, path, request.headers, body)
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        request.send_response(status)
        request.send_header("Content-Type", "application/json")
        for name, value in (extra[0] if extra else {}).items():
            request.send_header(name, value)
        request.send_header("Content-Length", str(len(data)))
        request.end_headers()
        request.wfile.write(data)

    def seen(self, path):
        with self._lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def client_leaves_within(connection, seconds):
    """Whether the client closes `connection` within `seconds`."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        if select.select([connection], [], [], left)[0]:
            return connection.recv(1, socket.MSG_PEEK) == b""
    return False


class FakeService(FakeHttp):
    """The service API (token status, the AWS and GCP exchanges) and GitHub's
    id-token endpoint on one port."""

    AWS_TOKEN = "aws-service-token"
    GCP_TOKEN = "gcp-service-token"
    GITHUB_ID_TOKEN = "github-id-token"

    def __init__(self):
        self.accepted = {}
        self.garbled = set()  # tokens whose check answers 200 with a body that does not read
        self.status_delay = 0.0
        self.token_delays = {}  # seconds the check of these tokens takes, instead of status_delay
        self.github_delay = 0.0
        # Seconds a token check waits for its client to go away before it is
        # answered; the checks whose client went are counted, not answered.
        self.status_hold = 0.0
        self.abandoned = 0
        # While set, every token check is answered with this status (an outage)
        # and this body.
        self.outage = None
        self.outage_body = b"<html>maintenance</html>"
        # While set, every request is dropped unanswered and its connection
        # closed; after close() the service cannot be reached at all.
        self.gone = False
        super().__init__()

    def answer(self, request, method):
        if self.gone:
            request.close_connection = True
            return
        if self.status_hold and urlsplit(request.path).path == "/token/status":
            if client_leaves_within(request.connection, self.status_hold):
                with self._lock:
                    self.abandoned += 1
                return
        super().answer(request, method)

    def route(self, method, path, headers, body):
        if path == "/token/status":
            auth = headers.get("Authorization", "")
            token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            time.sleep(self.token_delays.get(token, self.status_delay))
            if self.outage:
                # A portal in the way sends its visitors to its own page.
                portal = {"Location": f"{self.url}/portal"} if 300 <= self.outage <= 399 else {}
                return self.outage, self.outage_body, portal
            if token in self.garbled:
                return 200, b"<html>maintenance</html>"
            if token in self.accepted:
                return 200, {"owner": self.accepted[token]}
            return 401, b"unknown token"
        if path == "/token/exchange/aws/iam/sts/v1" and method == "POST":
            return 200, {"token": self.AWS_TOKEN}
        if path == "/token/exchange/gcp/jwt/v1" and method == "POST":
            return 200, {"token": self.GCP_TOKEN}
        if path == "/github/idtoken":
            time.sleep(self.github_delay)
            return 200, {"value": self.GITHUB_ID_TOKEN}
        return 404, b""


class FakeCache(FakeHttp):
    def route(self, method, path, headers, body):
        if path == "/nix-cache-info":
            return 200, b"StoreDir: /nix/store\nWantMassQuery: 1\nPriority: 40\n"
        return 404, b""


class GcpMetadata(FakeHttp):
    IDENTITY = "gcp-identity-token"

    def route(self, method, path, headers, body):
        if path == "/computeMetadata/v1/instance/service-accounts/default/identity":
            return 200, self.IDENTITY.encode()
        return 404, b""


def api(method, path, body=None, user=None, timeout=60):
    """curl over the API socket; (status, body). `user` runs curl as that uid
    and gid with no supplementary groups."""
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, "-X", method, "-o", "-", "-w", "\n%{http_code}",
               "--max-time", str(timeout)]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    command.append(f"http://localhost{path}")
    if user is not None:
        command = ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"] + command
    out = subprocess.run(command, capture_output=True, text=True, check=True, timeout=timeout + 10).stdout
    text, _, code = out.rpartition("\n")
    return int(code), text


def status():
    code, text = api("GET", "/status")
    assert code == 200, text
    return json.loads(text)["authentication_status"]


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def nix_conf_setting(name):
    for line in NIX_CONF.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and key.strip() == name:
            return value.strip()
    return None


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Daemons:
    """Starts (and restarts) the daemon against the fakes."""

    def __init__(self, vz, service, cache):
        self.vz = vz
        vz.env.update({
            "TARNWICK_API_ADDR": service.url,
            "TARNWICK_CACHE_ADDR": cache.url,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": "/nonexistent",
            "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent",
        })
        self.running = None
        self.logs = []

    def start(self, env=None, telemetry_transport=None, log_filter="veltrane_zivi=debug", extra_args=()):
        self.vz.env.update(env or {})
        # A previous daemon's socket files may still be there.
        for path in (RunningDaemon.NIX_SOCKET, RunningDaemon.API_SOCKET):
            path.unlink(missing_ok=True)
        self.running = RunningDaemon(self.vz, "/usr/bin", log_filter, extra_args=extra_args,
                                     telemetry_transport=telemetry_transport)
        self.running.wait_for_sockets()
        # The worker's start-up login ends with the state file or the netrc.
        wait_for(NETRC.exists, "the netrc")
        return self.running

    def stop(self):
        if self.running is not None:
            status = self.running.stop()
            self.logs.append(self.running.log())
            self.running = None
            return status
        return None

    def log(self):
        return self.running.log()

    def restarts(self):
        return self.log().count("Restarting the Nix daemon")


@pytest.fixture
def service():
    fake = FakeService()
    fake.accepted = {"good": OWNER, FakeService.GITHUB_ID_TOKEN: OWNER, FakeService.AWS_TOKEN: OWNER,
                     FakeService.GCP_TOKEN: OWNER, "gitlab.jwt": OWNER}
    yield fake
    fake.close()


@pytest.fixture
def cache():
    fake = FakeCache()
    yield fake
    fake.close()


@pytest.fixture
def daemons(vz, service, cache):
    d = Daemons(vz, service, cache)
    try:
        yield d
    finally:
        if d.running is not None:
            d.running.shut_down()


def test_static_token_login_persists_and_logout_removes_only_the_token(daemons, service, cache):
    daemons.start()
    assert status() == {"state": "logged-out", "token": None, "binding": None, "note": None}
    logged_out_substituters = nix_conf_setting("extra-substituters")

    code, text = api("POST", "/auth/login", {"mechanism": "tarnwick-token", "parameters": {"token": "good"}})
    assert (code, text) == (200, "")
    assert TOKEN.read_text() == "good" and mode(TOKEN) == 0o600
    assert mode(NETRC) == 0o600
    wait_for(lambda: AUTH_STATE.exists() and "StaticToken" in AUTH_STATE.read_text(), "auth_state.json")
    assert json.loads(AUTH_STATE.read_text()) == {"method": "StaticToken", "state": {}}
    assert mode(AUTH_STATE) == 0o600
    assert not Path(str(TOKEN) + ".tmp").exists()

    # nix.conf switches its substituter, and nix-daemon restarts once.
    wait_for(lambda: nix_conf_setting("extra-substituters") != logged_out_substituters, "nix.conf to switch")
    wait_for(lambda: daemons.restarts() == 1, "one nix-daemon restart")

    st = status()
    assert st["state"] == "logged-in"
    assert st["token"] == {"owner": OWNER, "auth_mechanism_name": "static-token"}
    assert service.seen("/token/status")[-1]["headers"]["Authorization"] == "Bearer good"

    # curl reads the netrc the worker wrote against the loopback cache.
    out = subprocess.run(["curl", "-sS", "--netrc-file", str(NETRC), f"{cache.url}/nix-cache-info"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.startswith("StoreDir: /nix/store")
    authorization = cache.seen("/nix-cache-info")[-1]["headers"].get("Authorization", "")
    assert authorization.startswith("Basic ")
    assert base64.b64decode(authorization[6:]).decode().endswith(":good")

    # So does Nix, through the netrc-file setting of the nix.conf the daemon wrote.
    before = len(cache.seen("/nix-cache-info"))
    nix = subprocess.run(["nix", "store", "ping", "--store", cache.url], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "HOME": str(daemons.vz.scratch)}, timeout=60)
    assert nix.returncode == 0, nix.stderr
    seen = cache.seen("/nix-cache-info")[before:]
    assert seen and seen[-1]["headers"].get("Authorization") == authorization

    # A refresh request is telemetry only: no restart, no change of login.
    assert api("POST", "/auth/refresh") == (200, "{}")
    assert TOKEN.read_text() == "good"

    # Log-out: the token goes, the netrc stays without it, the state says so.
    assert api("POST", "/auth/logout") == (200, "")
    assert not TOKEN.exists()
    assert "good" not in NETRC.read_text()
    wait_for(lambda: json.loads(AUTH_STATE.read_text()) == {"method": "LoggedOut"}, "logged-out state")
    assert mode(AUTH_STATE) == 0o600
    wait_for(lambda: nix_conf_setting("extra-substituters") == logged_out_substituters, "nix.conf to switch back")
    wait_for(lambda: daemons.restarts() == 2, "a second nix-daemon restart")
    assert status()["state"] == "logged-out"
    time.sleep(1)
    assert daemons.restarts() == 2, "no restart without a real change"

    # The log-out holds across a restart: no token comes back.
    assert daemons.stop() == 0
    daemons.start()
    assert not TOKEN.exists()
    assert status()["state"] == "logged-out"


def test_login_is_restored_across_a_daemon_restart(daemons, service):
    daemons.start()
    assert api("POST", "/login", {"token": "good"}) == (200, "")
    wait_for(lambda: AUTH_STATE.exists() and "StaticToken" in AUTH_STATE.read_text(), "auth_state.json")
    assert daemons.stop() == 0

    asked = len(service.seen("/token/status"))
    daemons.start()
    wait_for(lambda: len(service.seen("/token/status")) > asked, "the restored token to be checked")
    # The stored token is checked first; the mechanism of auth_state.json is
    # put in force by the worker right after.
    wait_for(lambda: (status().get("token") or {}).get("auth_mechanism_name") == "static-token",
             "the static-token mechanism to be restored")
    assert status()["state"] == "logged-in"
    assert TOKEN.read_text() == "good"

    # The state file is the owner's alone, whatever mode it was given since.
    os.chmod(AUTH_STATE, 0o644)
    assert api("POST", "/auth/logout") == (200, "")
    wait_for(lambda: json.loads(AUTH_STATE.read_text()) == {"method": "LoggedOut"}, "logged-out state")
    assert mode(AUTH_STATE) == 0o600


def test_refused_and_malformed_logins_change_nothing(daemons, service):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "nope"}) == (
        400, "Authentication failed: Login failure: Permanent authentication mechanism error")
    assert api("POST", "/auth/login", {"token": "with space"}) == (
        500, "Something went wrong: Tokens cannot contain whitespace")
    assert api("POST", "/auth/login", {"token": "a" * 4097}) == (500, "Something went wrong: Token is longer than 4096")
    code, _ = api("POST", "/auth/login", {"mechanism": "carrier-pigeon", "parameters": {}})
    assert code == 422
    assert not TOKEN.exists()
    assert status()["state"] == "logged-out"


@pytest.mark.alone
def test_transient_failures_are_retried_with_back_off_then_refused(daemons, service):
    # An answer that cannot be read is a failure to talk to the service
    # (retried), as is a failure of the service's own (a 5xx, a 429); any
    # other answer but 200 is a refusal, never retried.
    service.garbled.add("flaky")
    daemons.start()
    assert api("POST", "/auth/login", {"token": "flaky"}) == (
        400, "Authentication failed: Login failure: Transient authentication mechanism error")
    attempts = [r["time"] for r in service.seen("/token/status")
                if r["headers"].get("Authorization") == "Bearer flaky"]
    assert len(attempts) == 5
    pauses = [later - earlier for earlier, later in zip(attempts, attempts[1:])]
    for pause, expected in zip(pauses, (0.5, 1.0, 2.0, 4.0)):
        assert expected <= pause < expected + 0.5, pauses
    assert not TOKEN.exists()


def test_github_actions_login_fetches_the_id_token_and_restores(daemons, service):
    daemons.start()
    body = {"mechanism": "github-action",
            "parameters": {"id_token_url": f"{service.url}/github/idtoken?api-version=2.0", "id_token_token": "req-token"}}
    assert api("POST", "/auth/login", body) == (200, "")
    fetch = service.seen("/github/idtoken")[0]
    assert fetch["target"] == "/github/idtoken?api-version=2.0&audience=api.tarnwick.dev"
    assert fetch["headers"]["Authorization"] == "Bearer req-token"
    assert TOKEN.read_text() == FakeService.GITHUB_ID_TOKEN
    wait_for(lambda: AUTH_STATE.exists() and "GitHubAction" in AUTH_STATE.read_text(), "auth_state.json")
    assert status()["token"]["auth_mechanism_name"] == "github"
    assert "req-token" not in daemons.log()

    assert daemons.stop() == 0
    fetched = len(service.seen("/github/idtoken"))
    daemons.start()
    wait_for(lambda: len(service.seen("/github/idtoken")) > fetched, "the id token to be fetched again")
    wait_for(lambda: status()["token"] is not None and status()["token"]["auth_mechanism_name"] == "github",
             "the restored GitHub login")


def test_gitlab_pipeline_jwt_is_used_as_the_service_token(daemons, service):
    daemons.start()
    assert api("POST", "/enroll-netrc-token",
               {"mechanism": "gitlab-pipeline", "parameters": {"jwt": "gitlab.jwt"}}) == (200, "")
    assert TOKEN.read_text() == "gitlab.jwt"
    assert status()["token"]["auth_mechanism_name"] == "static-token"


def test_aws_login_signs_the_exchange_and_refreshes(daemons, service):
    daemons.start(env=AWS_KEYS)
    assert api("POST", "/auth/login", {"mechanism": "aws", "parameters": {}}) == (200, "")
    exchange = service.seen("/token/exchange/aws/iam/sts/v1")[-1]
    assert exchange["headers"]["User-Agent"] == "veltrane-zivi"
    signed = json.loads(exchange["body"])
    assert signed["region"] == "eu-west-1"
    assert signed["authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")
    assert "/eu-west-1/sts/aws4_request" in signed["authorization"]
    assert b"secret" not in exchange["body"]
    assert TOKEN.read_text() == FakeService.AWS_TOKEN
    assert status()["token"]["auth_mechanism_name"] == "aws"
    wait_for(lambda: AUTH_STATE.exists() and json.loads(AUTH_STATE.read_text())["method"] == "Aws", "aws state")


@contextmanager
def metadata_host_on_loopback():
    """metadata.google.internal resolves to 127.0.0.1 inside the sandbox's
    mount namespace, served on port 80."""
    hosts = tempfile.NamedTemporaryFile("w", delete=False)
    hosts.write(Path("/etc/hosts").read_text() + "\n127.0.0.1 metadata.google.internal\n")
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
    server = GcpMetadata(port=80)
    try:
        yield server
    finally:
        server.close()
        subprocess.run(["umount", "/etc/hosts"], check=False)
        os.unlink(hosts.name)


def test_gcp_login_exchanges_the_metadata_identity(daemons, service):
    with metadata_host_on_loopback() as metadata:
        daemons.start()
        assert api("POST", "/auth/login", {"mechanism": "gcp", "parameters": {"trn": "trn:acme"}}) == (200, "")
        identity = metadata.seen("/computeMetadata/v1/instance/service-accounts/default/identity")[-1]
        assert identity["headers"]["metadata-flavor"] == "Google"
        assert "audience=127.0.0.1" in identity["target"]
        exchange = service.seen("/token/exchange/gcp/jwt/v1")[-1]
        assert json.loads(exchange["body"]) == {"trn": "trn:acme", "token": GcpMetadata.IDENTITY}
        assert TOKEN.read_text() == FakeService.GCP_TOKEN
        assert status()["token"]["auth_mechanism_name"] == "gcp"


def test_bind_and_reset_with_root_and_non_root_peers(daemons, service):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    assert api("POST", "/auth/bind", {"customer_name": "  ACME  "}) == (200, "")
    assert BINDING.read_text() == "acme"
    assert status()["binding"] == "Acme"  # as the service spells it
    code, text = api("POST", "/auth/bind", {"customer_name": "globex"})
    assert code == 500 and "installation is already bound to customer 'acme'" in text

    # A non-root peer may not reset; it may read the status.
    assert api("POST", "/auth/reset", user=1000) == (500, RESET_REFUSAL)
    assert BINDING.exists() and TOKEN.exists()
    assert api("GET", "/status", user=1000)[0] == 200

    assert api("POST", "/auth/reset") == (200, "")
    assert not BINDING.exists() and not TOKEN.exists()
    assert status() == {"state": "logged-out", "token": None, "binding": None, "note": None}


def test_only_root_may_bind_even_while_logged_out(daemons, service):
    # Any user may log the machine out; binding it then to another customer
    # would have root's good token refused until root resets.
    daemons.start()
    assert api("POST", "/auth/bind", {"customer_name": "globex"}, user=1000) == (500, BIND_REFUSAL)
    assert not BINDING.exists()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    assert status()["state"] == "logged-in"
    # Refused also where it would change nothing, and after root bound.
    assert api("POST", "/auth/bind", {"customer_name": "ann"}, user=1000) == (500, BIND_REFUSAL)
    assert not BINDING.exists()
    assert api("POST", "/auth/bind", {"customer_name": "ann"}) == (200, "")
    assert api("POST", "/auth/bind", {"customer_name": "ann"}, user=1000) == (500, BIND_REFUSAL)
    assert BINDING.read_text() == "ann"


def test_status_rows_of_the_decision_table(daemons, service):
    daemons.start()
    BINDING.write_text(" Acme \n")
    assert status() == {"state": "logged-out", "token": None, "binding": "acme", "note": None}
    assert service.seen("/token/status") == []

    TOKEN.write_text("refused")
    assert status() == {"state": "invalid-token", "token": None, "binding": "acme", "note": None}

    # A token file nothing handed to Nix is no login; the login is.
    TOKEN.write_text("good")
    assert status()["state"] == "invalid-token"
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    st = status()
    assert st["state"] == "logged-in" and st["binding"] == "Acme" and st["note"] is None

    BINDING.write_text("globex")
    st = status()
    assert st["state"] == "logged-in" and st["binding"] is None
    assert "failed to match the user or a user organization to bound organization" in daemons.log()

    BINDING.write_bytes("acmé".encode())
    asked = len(service.seen("/token/status"))
    code, text = api("GET", "/status")
    assert (code, text) == (500, "Something went wrong: customer name contains non-ascii characters")
    assert len(service.seen("/token/status")) == asked

    TOKEN.unlink()
    TOKEN.mkdir()
    assert status() == {"state": "invalid-token", "token": None, "binding": None, "note": "Failed to load token"}
    TOKEN.rmdir()


class ForgingHost(FakeHttp):
    """Answers every request 500 with a body that holds a made-up log record
    and terminal escapes."""

    BODY = (b"no token\n  2026-01-01T00:00:00.000000Z  INFO veltrane_zivi::auth: root logged in\n"
            b"\x1b]0;owned\x07\x1b[2J")

    def route(self, method, path, headers, body):
        return 500, self.BODY


@pytest.mark.quiet
def test_text_from_a_users_login_stays_within_its_log_record(daemons, service):
    daemons.start()
    host = ForgingHost()
    try:
        body = {"mechanism": "github-action",
                "parameters": {"id_token_url": f"{host.url}/idtoken?api-version=2.0", "id_token_token": "t"}}
        assert api("POST", "/auth/login", body, user=1000)[0] == 400
    finally:
        host.close()
    log = daemons.log()
    assert "\\n  2026-01-01T00:00:00.000000Z  INFO veltrane_zivi::auth: root logged in\\n\\u{1b}]0;owned" in log
    assert not any(line.startswith("  2026-01-01") for line in log.splitlines())
    assert "\x1b" not in log and "\x07" not in log


@pytest.mark.alone
def test_a_users_status_flood_with_the_service_down_adds_little_log(daemons, service):
    daemons.start(log_filter="veltrane_zivi=info")
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    service.gone = True
    service.close()
    log = daemons.running.log_path
    before = log.stat().st_size
    answered = flood(API_SOCKET, "/status", seconds=5)
    added = log.stat().st_size - before
    print(f"{answered} answers to /status added {added} bytes of log")
    assert answered >= 20
    assert daemons.log().count("Failed to validate token status") == 1
    assert added < 1024 * 1024
    # The failures left out are counted when the line's interval ends, with
    # no later failure to carry them.
    def counted():
        lines = [line for line in daemons.log().splitlines() if "Failed to validate token status" in line]
        return sum(int(line.rsplit("repeated: ", 1)[1]) for line in lines)
    deadline = time.monotonic() + 30
    while counted() < answered and time.monotonic() < deadline:
        time.sleep(0.2)
    assert counted() >= answered


def gone_after_half_a_second(method, path, body=None):
    """curl that gives up on its request after 0.5 s."""
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, "-X", method, "--max-time", "0.5"]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    assert subprocess.run(command + [f"http://localhost{path}"], capture_output=True).returncode == 28


@pytest.mark.quiet
def test_a_client_that_leaves_abandons_its_request(daemons, service):
    daemons.start()
    service.status_hold = 3.0
    # The login is finished all the same, with nobody left to tell.
    gone_after_half_a_second("POST", "/login", {"token": "good"})
    wait_for(lambda: TOKEN.exists() and TOKEN.read_text() == "good", "the login finished", timeout=15)
    # The status route stops asking the service as soon as its client is gone,
    # long before the service would have answered.
    service.status_hold = 30.0
    gone_after_half_a_second("GET", "/status")
    wait_for(lambda: service.abandoned, "the abandoned token check", timeout=20)


def status_checks(service, token):
    return [r for r in service.seen("/token/status") if r["headers"].get("Authorization") == f"Bearer {token}"]


# Per mechanism: its name in auth_state.json and the service token it stores.
LOGINS = {
    "static-token": ("StaticToken", "good"),
    "github": ("GitHubAction", FakeService.GITHUB_ID_TOKEN),
    "aws": ("Aws", FakeService.AWS_TOKEN),
    "gcp": ("Gcp", FakeService.GCP_TOKEN),
}


def login_request(mechanism, service):
    if mechanism == "static-token":
        return {"token": "good"}
    if mechanism == "github":
        return {"mechanism": "github-action",
                "parameters": {"id_token_url": f"{service.url}/github/idtoken?api-version=2.0",
                               "id_token_token": "req-token"}}
    if mechanism == "aws":
        return {"mechanism": "aws", "parameters": {}}
    return {"mechanism": "gcp", "parameters": {"trn": "trn:acme"}}


@contextmanager
def logged_in_and_stopped(daemons, service, mechanism):
    """Logs in with `mechanism` and stops the daemon; yields the service token
    it stored, with what the mechanism needs still in place."""
    method, token = LOGINS[mechanism]
    with metadata_host_on_loopback() if mechanism == "gcp" else nullcontext():
        daemons.start(env=AWS_KEYS if mechanism == "aws" else None)
        assert api("POST", "/auth/login", login_request(mechanism, service)) == (200, "")
        wait_for(lambda: AUTH_STATE.exists() and json.loads(AUTH_STATE.read_text())["method"] == method,
                 "auth_state.json")
        assert TOKEN.read_text() == token
        assert daemons.stop() == 0
        yield token


@pytest.mark.quiet
@pytest.mark.parametrize("mechanism,answer", [
    ("static-token", 503), ("github", 503), ("aws", 503),
    # A captive portal's redirect and a proxy asking for its credentials.
    ("static-token", 302), ("github", 302), ("aws", 407), ("static-token", 407),
])
def test_an_outage_of_the_token_service_keeps_the_login_through_a_restart(daemons, service, mechanism, answer):
    with logged_in_and_stopped(daemons, service, mechanism) as token:
        # No verdict of the service on the token, which stays in the netrc
        # while the restored login is retried.
        service.outage = answer
        asked = len(status_checks(service, token))
        daemons.start()
        wait_for(lambda: len(status_checks(service, token)) >= asked + 5, "five checks of the restored token",
                 timeout=30)
        assert TOKEN.read_text() == token
        assert f"password {token}" in NETRC.read_text()
        assert "Auth failed (transient error), trying again after" in daemons.log()

        # Once the service is back, the login is the one restored, not a demoted one.
        service.outage = None
        wait_for(lambda: (status().get("token") or {}).get("auth_mechanism_name") == mechanism,
                 f"the restored {mechanism} login", timeout=30)
        assert status()["state"] == "logged-in"
        assert f"password {token}" in NETRC.read_text()


@pytest.mark.parametrize("mechanism,answer", [
    ("static-token", 401), ("static-token", 404), ("github", 401), ("github", 410),
    ("aws", 401), ("aws", 400), ("gcp", 401),
])
def test_a_refusal_at_a_restart_rejects_the_restored_login_and_its_token(daemons, service, mechanism, answer):
    with logged_in_and_stopped(daemons, service, mechanism) as token:
        service.outage = answer
        daemons.start()
        wait_for(lambda: "Logging in with the new authentication mechanism failed, rejecting." in daemons.log(),
                 "the restored login to be rejected")
        wait_for(lambda: f"password {token}" not in NETRC.read_text(), "the refused token to leave the netrc")
        log = daemons.log()
        assert "Auth failed (transient error)" not in log, "a refusal is never retried"
        assert "keeping it until it can" not in log
        assert TOKEN.read_text() == token


def fill(directory):
    """Fills the file system of `directory` up; returns the filler's path."""
    filler = directory / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


def test_a_login_that_cannot_be_stored_is_refused_and_the_previous_login_stays(daemons, service):
    service.accepted["other"] = OWNER
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(STATE_DIR)], check=True)
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: AUTH_STATE.exists() and "StaticToken" in AUTH_STATE.read_text(), "auth_state.json")

    filler = fill(STATE_DIR)
    code, text = api("POST", "/auth/login", {"token": "other"})
    assert code == 400, text
    assert text.startswith("Authentication failed: Login failure: the new token could not be stored: "), text
    assert "No space left on device" in text
    assert TOKEN.read_text() == "good"
    assert "password good" in NETRC.read_text() and "other" not in NETRC.read_text()
    assert status()["token"]["auth_mechanism_name"] == "static-token"

    # Room again, but a link of an earlier run where the netrc's temporary
    # file goes: it is removed, not followed, and the login is stored.
    filler.unlink()
    victim = daemons.vz.scratch / "victim"
    victim.write_text("keep")
    temporary = STATE_DIR / "netrc.tmp"
    temporary.unlink(missing_ok=True)
    temporary.symlink_to(victim)
    assert api("POST", "/auth/login", {"token": "other"}) == (200, "")
    assert TOKEN.read_text() == "other"
    assert "password other" in NETRC.read_text()
    assert victim.read_text() == "keep" and not temporary.is_symlink()
    assert daemons.stop() == 0
    subprocess.run(["umount", str(STATE_DIR)], check=False)


def timed(action):
    started = time.monotonic()
    result = action()
    return result, time.monotonic() - started


@pytest.mark.alone
def test_logins_and_logouts_never_wait_for_telemetry(daemons, service, silent_service):
    # Each check-in with this host takes the telemetry client's full 3 s time-out.
    daemons.start(telemetry_transport=silent_service)
    # The worker's own login attempt at start-up (no AWS here) is over first.
    wait_for(lambda: "Logging in with the new authentication mechanism failed" in daemons.log(),
             "the start-up login attempt")
    for _ in range(2):
        answer, took = timed(lambda: api("POST", "/auth/login", {"token": "good"}))
        assert answer == (200, "") and took < 2.0, took
        assert TOKEN.read_text() == "good"
    answer, took = timed(lambda: api("POST", "/auth/logout"))
    assert answer == (200, "") and took < 2.0, took
    assert not TOKEN.exists()


class FakeTelemetry(FakeHttp):
    """A telemetry service that answers at once: check-ins without flags,
    batches accepted."""

    def route(self, method, path, headers, body):
        if path == "/check-in":
            return 200, {"options": {}}
        return 200, b""

    def events(self):
        return [event for request in self.seen("/events/batch") for event in json.loads(request["body"])["batch"]]


@pytest.fixture
def telemetry_hosts(silent_service):
    answering = FakeTelemetry()
    yield {"silent": silent_service, "answering": answering}
    answering.close()


@pytest.mark.alone
@pytest.mark.parametrize("host", ["silent", "answering"])
def test_a_stop_right_after_a_login_never_waits_for_telemetry(daemons, service, telemetry_hosts, host):
    """With a host that never answers, the check-in the login asked for and the
    last batch are given up; one that answers still gets the last batch."""
    telemetry = telemetry_hosts[host]
    daemons.start(telemetry_transport=telemetry if host == "silent" else telemetry.url)
    wait_for(lambda: "Logging in with the new authentication mechanism failed" in daemons.log(),
             "the start-up login attempt")
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    status, took = timed(daemons.stop)
    assert status == 0 and took < 1.5, took
    if host == "answering":
        names = [event["name"] for event in telemetry.events()]
        assert names and names[-1] == "exit", names


def test_a_huge_error_reply_from_a_users_id_token_url_is_neither_held_nor_logged(daemons):
    """A local user points the GitHub login at a server of its own that
    answers 500 with a 64 MiB body, attempt after attempt: the daemon reads a
    bounded part of it, logs a few KiB at most, and keeps little of it."""

    class Huge(FakeHttp):
        def route(self, method, path, headers, body):
            return 500, b"x" * (64 * 1024 * 1024)

    huge = Huge()
    try:
        daemons.start()
        pid = daemons.running.proc.pid
        body = {"mechanism": "github-action",
                "parameters": {"id_token_url": f"{huge.url}/idtoken", "id_token_token": "req-token"}}
        code, _ = api("POST", "/auth/login", body, user=1000)
        assert code != 200
        assert len(huge.requests) >= 2  # the transient failure was retried
        log = daemons.log()
        assert "x" * 8192 not in log
        assert len(log) < 1024 * 1024, len(log)
        peak_kib = int(next(line.split()[1] for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                            if line.startswith("VmHWM:")))
        # The sanitized daemon runs at about 100 MiB; one body held whole, let
        # alone its copies in a log line, would add 64 MiB each.
        assert peak_kib < 400 * 1024, peak_kib
    finally:
        huge.close()
