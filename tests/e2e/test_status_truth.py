"""The status says what the daemon holds: never logged in while the netrc
hands Nix no service token, and never an invalid token for one the service
could not be asked about."""

import pytest

from test_auth import (NETRC, api, cache, daemons, logged_in_and_stopped, service, status,  # noqa: F401
                       wait_for)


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


def test_an_answer_on_the_token_that_cannot_be_read_says_so(daemons, service):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    service.outage = 200  # a page in the service's place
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
