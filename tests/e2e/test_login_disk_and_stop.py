"""The login when the disk or the daemon's stop fails a change of it: a
restored login survives a full disk, a step whose flush failed counts as
made, a user's log-in waiting for the binding at the stop never comes into
force, a reset says that the binding went, and a token file that cannot be
read blocks nothing."""

import os
import threading

import pytest

from test_auth import (BINDING, NETRC, OWNER, STATE_DIR, TOKEN, api, cache, daemons, fill,  # noqa: F401
                       logged_in_and_stopped, service, wait_for)
from test_login_in_force import (CHANGES, a_change_at_a_restart, logged_in_as_root,  # noqa: F401
                                 mechanism_in_force, small_state_dir)
from test_login_stops import Tracer, answer_of, the_login, traced_env, whole


@pytest.mark.quiet
@pytest.mark.parametrize("mechanism", ["github", "aws"])
def test_a_restored_login_whose_token_cannot_be_stored_stays_in_force(daemons, service, small_state_dir,
                                                                      mechanism):
    with logged_in_and_stopped(daemons, service, mechanism) as token:
        filler = fill(STATE_DIR)
        daemons.start()
        wait_for(lambda: "The restored login's new token could not be stored" in daemons.log(),
                 "the token that could not be stored logged", timeout=30)
        assert " WARN " in next(line for line in daemons.log().splitlines()
                                if "The restored login's new token could not be stored" in line)
        assert mechanism_in_force() == mechanism
        assert TOKEN.read_text() == token and f"password {token}" in NETRC.read_text()
        filler.unlink()
        if mechanism == "github":
            # Its next refresh (every 120 s) stores the token the service now gives.
            renewed = "github-id-token-renewed"
            service.accepted[renewed] = OWNER
            service.GITHUB_ID_TOKEN = renewed
            wait_for(lambda: TOKEN.read_text() == renewed, "the next refresh's token stored", timeout=200)
            assert f"password {renewed}" in NETRC.read_text()
            assert mechanism_in_force() == "github"


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_whose_directory_flush_fails_is_answered_as_a_restart_finds_it(daemons, service, small_state_dir,
                                                                               tmp_path, change):
    service.accepted["other"] = OWNER
    daemons.vz.env.update(traced_env(daemons.vz.env))
    logged_in_as_root(daemons)
    # Every flush of the state directory fails, as on a failing disk; with
    # room for the whole change or only part of it.
    for room in (None, 12288):
        code, text = a_change_at_a_restart(daemons, change, room, flush_log=tmp_path / "flush.log")
        if room is None:
            assert code == 200, text
            assert "could not be flushed to the disk; it counts as made" in daemons.logs[-1]


def test_a_users_login_waiting_for_the_binding_at_the_stop_never_comes_into_force(daemons, service, tmp_path):
    daemons.vz.env.update(traced_env(daemons.vz.env))
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: the_login() == whole("static-token"), "the static login in force")
    service.accepted["other"] = OWNER
    # The daemon is slow to end once it has answered, as on a busy machine.
    slow_exit = Tracer(daemons.running.proc.pid, ["exit_group"], [], tmp_path / "exit.log",
                       inject="delay_enter=1000000", every=True)
    try:
        # Root's bind holds the binding while the service checks root's token.
        service.token_delays["good"] = 4.0
        checks = len(service.seen("/token/status"))
        answers = {}
        bind = threading.Thread(target=lambda: answers.update(bind=answer_of("POST", "/auth/bind",
                                                                             {"customer_name": "acme"})), daemon=True)
        bind.start()
        wait_for(lambda: len(service.seen("/token/status")) > checks, "the bind's check under way")
        taken = daemons.log().count("Received a new mechanism")
        login = threading.Thread(target=lambda: answers.update(login=api("POST", "/login", {"token": "other"},
                                                                         user=65534)), daemon=True)
        login.start()
        wait_for(lambda: daemons.log().count("Received a new mechanism") > taken, "the worker to take the login")
        assert daemons.stop() == 0, daemons.logs[-1]
        login.join()
        bind.join()
    finally:
        slow_exit.detach()
    service.token_delays.clear()
    assert answers["login"][0] != 200, answers
    daemons.start()
    wait_for(lambda: the_login() == whole("static-token"), f"the static login after the restart ({answers})")


def test_a_reset_whose_logout_fails_says_that_the_binding_was_removed(daemons, service, small_state_dir):
    logged_in_as_root(daemons)
    assert api("POST", "/auth/bind", {"customer_name": "acme"}) == (200, "")
    filler = fill(STATE_DIR)
    try:
        code, text = api("POST", "/auth/reset")
    finally:
        filler.unlink()
    assert code == 500, (code, text)
    assert text.startswith("Something went wrong: the customer binding was removed, but the log-out failed: "), text
    assert "No space left on device" in text
    assert not BINDING.exists()
    assert mechanism_in_force() == "static-token"


def plant_invalid_utf8():
    TOKEN.write_bytes(b"\xff\xfegood")


def plant_oversized():
    TOKEN.write_bytes(b"a" * (65 * 1024))


def plant_symlink():
    TOKEN.symlink_to("/etc/hostname")


def plant_fifo():
    os.mkfifo(TOKEN, 0o600)


UNREADABLE = {"invalid UTF-8": plant_invalid_utf8, "over the size limit": plant_oversized,
              "a symbolic link": plant_symlink, "a FIFO": plant_fifo}


@pytest.mark.parametrize("found", UNREADABLE)
def test_a_token_file_that_cannot_be_read_is_removed_or_replaced(daemons, service, found):
    logged_in_as_root(daemons)

    def plant():
        TOKEN.unlink()
        UNREADABLE[found]()

    for path in ("/auth/logout", "/auth/login", "/auth/reset"):
        plant()
        body = {"token": "good"} if path == "/auth/login" else None
        assert api("POST", path, body) == (200, ""), (found, path)
        if path == "/auth/login":
            assert not TOKEN.is_symlink() and TOKEN.read_text() == "good"
            assert the_login() == whole("static-token")
        else:
            assert not TOKEN.exists() and not TOKEN.is_symlink()
            assert the_login() == whole("logged-out")
            assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    # The daemon's log reaches its file a moment after the answers.
    said = ("The token file cannot be read; the login change replaces or removes it",
            "Ignoring the token file, which is not a plain file of a token's size")
    wait_for(lambda: any(line in daemons.log() for line in said), "the line about the token file")
