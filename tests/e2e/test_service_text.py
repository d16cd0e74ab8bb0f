"""What the service sends (an owner's name, an error body, a token type, a
new token) never drives the terminal of the user who runs a command, and the
first line of every failure says what failed."""

import pytest

from test_auth import OWNER
from user_commands import ServiceWithDeviceTokens, cache, daemon, install_host  # noqa: F401

# A title change, a screen wipe and a right-to-left override.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\u202emoc.live"
RAW = ("\x1b", "\x07", "\u202e")


class HostileService(ServiceWithDeviceTokens):
    def route(self, method, path, headers, body):
        if path == "/orgs/evil/device_tokens":
            return 403, ("denied " + HOSTILE).encode()
        if path == "/orgs/odd/device_tokens":
            token = {"uuid_v7": "0190a5b4-0000-7000-8000-000000000001", "description": "ci", "expires_at": None,
                     "issued_at": None, "token_type": "fine" + HOSTILE}
            return 200, [token]
        if path == "/orgs/evil/device_token":
            return 200, {"token": "tok" + HOSTILE + "\nrm -rf ~", "actor_id": "a"}
        if path.startswith("/orgs/silent/"):
            return 500, b""
        return super().route(method, path, headers, body)


@pytest.fixture
def service():
    fake = HostileService()
    fake.accepted = {"good": {**OWNER, "name": "ann" + HOSTILE}}
    yield fake
    fake.close()


def test_the_owners_name_is_shown_escaped(daemon):
    daemon.log_in()
    run = daemon.run("--nix-bin", "/usr/bin", "status")
    assert run.status == 0, run
    assert not any(raw in run.stdout for raw in RAW), run.stdout
    assert "Tarnwick user name: ann\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{202e}moc.live\n" in run.stdout, run.stdout


@pytest.mark.parametrize("args, first_line", [
    (("list", "-o", "evil"), "Error: denied \\u{1b}]0;owned"),
    (("list", "-o", "odd"), "Error: error decoding response body"),
    (("create", "-o", "evil", "-d", "ci"), "Error: the service returned a token with control characters"),
    (("list", "-o", "silent"), "Error: HTTP status server error (500 Internal Server Error)"),
    (("revoke", "-o", "acme", "--id", "0190a5b4-0000-7000-8000-000000000302"), "Error: HTTP status not a success (302"),
])
def test_a_failure_says_what_failed_and_never_drives_the_terminal(daemon, args, first_line):
    daemon.log_in()
    run = daemon.run("auth", "token", "device", *args)
    assert run.status == 1, run
    assert not any(raw in run.stdout + run.stderr for raw in RAW), run
    assert "rm -rf" not in run.stdout, run
    # (A note that a newer release is out may come first.)
    error = next(line for line in run.stderr.splitlines() if line.startswith("Error: "))
    assert error.startswith(first_line), run.stderr
