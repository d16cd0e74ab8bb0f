"""Outbound requests caused by an unprivileged local user: identical token
checks share one request, and neither root's requests nor the daemon's own
wait behind what a user caused."""

import json
import os
import subprocess
import sys
import time

import pytest

from test_api_fresh_checks import PEER_BASICS
from test_auth import API_SOCKET, AUTH_STATE, FakeHttp, api, cache, daemons, service, timed, wait_for  # noqa: F401

CURRENT = "3.21.0"

# As nobody: argv[2] threads, each sending argv[3] (an HTTP/1.1 request) on a
# new connection as soon as the previous answer has come.
FLOOD = PEER_BASICS + r"""
def loop():
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(sys.argv[1])
                sock.sendall(sys.argv[3].encode())
                while sock.recv(65536):
                    pass
        except OSError:
            pass

for _ in range(int(sys.argv[2])):
    threading.Thread(target=loop, daemon=True).start()
print("flooding", flush=True)
sys.stdin.read()
"""


class InstallHost(FakeHttp):
    """Publishes an older release until `version` is set to the current one."""

    version = "3.20.0"

    def route(self, method, path, headers, body):
        return 200, {"version": self.version}


def timed_fresh_info():
    (code, text), took = timed(lambda: api("GET", "/info?fresh=true", timeout=30))
    assert code == 200, text
    return json.loads(text)["latest_version"], took


def github_login(id_token_url):
    return {"mechanism": "github-action", "parameters": {"id_token_url": id_token_url, "id_token_token": "t"}}


def posted(path, body):
    data = json.dumps(body)
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n{data}")


def flood(request, connections=100):
    peer = subprocess.Popen([sys.executable, "-c", FLOOD, API_SOCKET, str(connections), request],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline() == "flooding\n"
    return peer


@pytest.mark.alone
@pytest.mark.parametrize("flooded", ["status", "github-login"])
def test_a_users_flood_never_holds_roots_fresh_version_check(daemons, service, silent_service, flooded):
    """/status with a token check that takes 9 s; GitHub logins whose id-token
    address never answers."""
    host = InstallHost()
    peer = None
    try:
        daemons.start(extra_args=["--install-veltrane-systems-addr", host.url])
        if flooded == "status":
            assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
            service.status_delay = 9.0
            request = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        else:
            request = posted("/auth/login", github_login(f"{silent_service}/idtoken"))
        asked = len(service.seen("/token/status"))
        peer = flood(request)
        time.sleep(1)  # the user's requests are under way
        host.version = CURRENT
        latest, took = timed_fresh_info()
        assert latest == CURRENT and took < 2.0, (latest, took)
        # 100 callers at a time, one check of the token under way.
        assert len(service.seen("/token/status")) - asked <= 2
    finally:
        if peer:
            peer.kill()
            peer.wait()
        host.close()


@pytest.mark.quiet
def test_a_users_hung_github_login_never_holds_roots_login(daemons, silent_service):
    daemons.start()
    command = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
               "curl", "-sS", "--unix-socket", API_SOCKET, "--max-time", "120", "-H", "Content-Type: application/json",
               "--data-binary", json.dumps(github_login(f"{silent_service}/idtoken")), "http://localhost/auth/login"]
    hung = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        answer, took = timed(lambda: api("POST", "/auth/login", {"token": "good"}, timeout=30))
        assert answer == (200, "") and took < 20.0, took
        assert hung.poll() is None  # the user's login still waits for its own address
    finally:
        hung.kill()
        hung.wait()


@pytest.mark.quiet
def test_a_restored_github_login_whose_address_hangs_never_holds_roots_login(daemons, silent_service):
    daemons.start()
    assert daemons.stop() == 0
    restored = {"method": "GitHubAction",
                "state": {"id_token_url": f"{silent_service}/idtoken?api-version=2.0", "id_token_token": "t"}}
    AUTH_STATE.write_text(json.dumps(restored))
    os.chmod(AUTH_STATE, 0o600)
    daemons.start()
    answer, took = timed(lambda: api("POST", "/auth/login", {"token": "good"}, timeout=90))
    assert answer == (200, "") and took < 20.0, took
    # The restore was abandoned for root's login, which stays.
    wait_for(lambda: "StaticToken" in AUTH_STATE.read_text(), "the new login's state file")


def users_logins(body, count, users=(65534, 1000)):
    """`count` logins with `body` posted at once by each of `users`, as curl
    processes; wait() on each gives its (status, body)."""
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, "--max-time", "120", "-o", "-", "-w", "\n%{http_code}",
               "-H", "Content-Type: application/json", "--data-binary", json.dumps(body), "http://localhost/auth/login"]
    return [subprocess.Popen(["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups", *command],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for user in users for _ in range(count)]


def answer_of(curl):
    out, _ = curl.communicate(timeout=180)
    text, _, code = out.rpartition("\n")
    return int(code), text


@pytest.mark.quiet
@pytest.mark.parametrize("body, count", [
    ({"mechanism": "aws", "parameters": {}}, 6),
    ({"mechanism": "gcp", "parameters": {"trn": "trn:acme"}}, 10),
], ids=["aws", "gcp"])
def test_users_failing_logins_never_hold_roots_login(daemons, service, body, count):
    """No AWS credentials and no GCP metadata server here: every attempt of
    the users' logins fails and is tried again after a pause."""
    daemons.start()
    logins = users_logins(body, count)
    try:
        time.sleep(1)  # the users' logins are under way
        answer, took = timed(lambda: api("POST", "/auth/login", {"token": "good"}, timeout=60))
        assert answer == (200, "") and took < 15.0, took
        answers = [answer_of(curl) for curl in logins]
        # Each user has a few logins under way at a time; the others are refused at once.
        assert all(code in (400, 429) for code, _ in answers), answers
        assert any(code == 429 and "too many logins" in text for code, text in answers), answers
        assert status_of_root_login() == "static-token"
    finally:
        for curl in logins:
            curl.kill()
            curl.wait()


def status_of_root_login():
    code, text = api("GET", "/status")
    return (json.loads(text)["authentication_status"].get("token") or {}).get("auth_mechanism_name")
