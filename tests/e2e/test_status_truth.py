"""The status says what the daemon holds: never logged in while the netrc
hands Nix no service token, and never an invalid token for one the service
could not be asked about."""

import json
import threading
from pathlib import Path

import pytest

from test_auth import (AUTH_STATE, NETRC, OWNER, STATE_DIR, TOKEN, api, cache, daemons,  # noqa: F401
                       logged_in_and_stopped, service, status, wait_for)
from test_login_stops import Tracer, traced_env


@pytest.mark.parametrize("answer", [503, 302, "gone"])
def test_an_outage_is_no_verdict_on_the_login(daemons, service, answer):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    if answer == "gone":
        service.gone = True
    else:
        service.outage = answer
    st = status()
    assert st["state"] == "logged-in" and st["note"] and "could not be reached" in st["note"], st
    run = daemons.vz.run("--nix-bin", "/usr/bin", "status")
    assert run.status == 0, run
    assert "Authentication: logged-in\n" in run.stdout and "Log in again" not in run.stdout, run.stdout
    assert "password good" in NETRC.read_text()


# A page in the service's place, and an answer too large to read: the
# service answered either way.
@pytest.mark.parametrize("body", [b"<html>maintenance</html>", b"x" * (3 * 1024 * 1024)], ids=["page", "3MB"])
def test_an_answer_on_the_token_that_cannot_be_read_says_so(daemons, service, body):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    service.outage = 200
    service.outage_body = body
    st = status()
    assert st["state"] == "logged-in", st
    assert st["note"] == ("Tarnwick's answer on the token could not be read; the login stays in force until it "
                          "can be checked"), st


@pytest.mark.parametrize("mechanism", ["static-token", "github"])
def test_a_refused_login_is_never_reported_logged_in(daemons, service, mechanism):
    with logged_in_and_stopped(daemons, service, mechanism) as token:
        service.outage = 401
        daemons.start()
        wait_for(lambda: f"password {token}" not in NETRC.read_text(), "the refused token to leave the netrc")
        # The restored login is refused, and so is the refresh of the stored
        # token that follows at once; the next is an hour away.
        wait_for(lambda: daemons.log().count("Authentication failure") >= 2, "the refresh after the refusal")
        # The service now accepts the token the daemon dropped: still no
        # login, since Nix is handed none.
        service.outage = None
        assert status()["state"] == "invalid-token"
        run = daemons.vz.run("--nix-bin", "/usr/bin", "status")
        assert "Authentication: invalid-token\n" in run.stdout, run


def test_a_switch_to_another_token_is_never_reported_invalid(daemons, service, tmp_path):
    service.accepted["other"] = OWNER
    daemons.vz.env.update(traced_env(daemons.vz.env))
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: AUTH_STATE.exists() and "StaticToken" in AUTH_STATE.read_text(), "auth_state.json")
    # The token file is moved into place 3 s after the netrc names the new token.
    tracer = Tracer(daemons.running.proc.pid, ["rename", "renameat", "renameat2"], [STATE_DIR / "token.tmp"],
                    tmp_path / "delay.log", inject="delay_enter=3000000")
    answers = {}
    login = threading.Thread(target=lambda: answers.setdefault("login", api("POST", "/auth/login", {"token": "other"})))
    login.start()
    states = []
    try:
        while login.is_alive():
            states.append(status()["state"])
    finally:
        login.join()
        tracer.detach()
    assert answers["login"] == (200, "")
    assert set(states) == {"logged-in"}, states
    assert TOKEN.read_text() == "other" and "password other" in NETRC.read_text()


def test_the_netrc_stays_within_what_its_reader_reads(daemons, service):
    sources = []
    for name in ("first", "second"):
        path = Path(f"/etc/veltrane/{name}.netrc")
        lines, size = [], 0
        while size < 600_000:
            lines.append(f"machine {name}{len(lines)}.example login someone password {'s' * 10_000}\n")
            size += len(lines[-1])
        path.write_text("".join(lines))
        sources.append(str(path))
    Path("/etc/veltrane/config.json").write_text(json.dumps({"authentication": {"additionalNetrcSources": sources}}))
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    netrc = NETRC.read_text()
    assert status()["state"] == "logged-in", (len(netrc), daemons.log()[-3000:])
    assert len(netrc.encode()) <= 1024 * 1024
    assert "machine first0.example" in netrc and "machine second0.example" not in netrc
    assert "netrc source would take the netrc past 1048576 bytes; skipping file" in daemons.log()


@pytest.mark.parametrize("size", [16, 200 * 1024])
def test_a_refusal_decides_whatever_the_size_of_its_body(daemons, service, size):
    with logged_in_and_stopped(daemons, service, "static-token"):
        daemons.start()
        wait_for(lambda: status()["state"] == "logged-in", "the restored login")
        service.outage, service.outage_body = 401, b"x" * size
        st = status()
        assert st["state"] == "invalid-token" and not st["note"], st
        assert daemons.stop() == 0
        # A restart drops the refused token from the netrc.
        daemons.start()
        wait_for(lambda: "password good" not in NETRC.read_text(), "the refused token to leave the netrc")
