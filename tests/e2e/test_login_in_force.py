"""The login in force as requests come and fail: a refused login, a log-out
that cannot erase and a log-out that overtakes a slow login each leave the
login wholly in force or wholly gone, never half of it."""

import json
import os
import subprocess
import threading
import time
from contextlib import contextmanager

import pytest

from test_auth import (API_SOCKET, AUTH_STATE, BINDING, NETRC, OWNER, STATE_DIR, TOKEN, api,  # noqa: F401
                       cache, daemons, fill, login_request, service, status, wait_for)
from test_login_stops import Tracer, traced_env


@contextmanager
def netrc_watched():
    """Reads the netrc over and over while the block runs; yields the list of
    the contents seen that lack the root's token."""
    lacking = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            text = NETRC.read_text()
            if "password good" not in text:
                lacking.append(text)
            time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield lacking
    finally:
        done.set()
        watcher.join()


def logged_in_as_root(daemons):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: AUTH_STATE.exists() and "StaticToken" in AUTH_STATE.read_text(), "auth_state.json")


def mechanism_in_force():
    return (status().get("token") or {}).get("auth_mechanism_name")


def the_login_in_force():
    return TOKEN.read_text(), "password good" in NETRC.read_text(), AUTH_STATE.read_text(), status()["state"]


@pytest.mark.parametrize("user", [65534, None])
def test_a_refused_login_leaves_the_login_in_force_at_every_moment(daemons, service, user):
    logged_in_as_root(daemons)
    before = the_login_in_force()
    with netrc_watched() as lacking:
        code, text = api("POST", "/login", {"token": "typo"}, user=user)
        assert (code, text) == (400, "Authentication failed: Login failure: Permanent authentication mechanism error")
        time.sleep(1)  # whatever follows the refusal
    assert lacking == []
    assert the_login_in_force() == before


def logout_erases_wholly_or_not_at_all(daemons, cause):
    """Logs out; either the log-out answers an error naming `cause` and the
    login is wholly in force, or it answers 200 and the login is wholly gone."""
    code, text = api("POST", "/auth/logout")
    if code == 200:
        assert not TOKEN.exists() and "password good" not in NETRC.read_text()
        assert json.loads(AUTH_STATE.read_text()) == {"method": "LoggedOut"}
        assert status()["state"] == "logged-out"
    else:
        assert code == 500 and text.startswith("Something went wrong: ") and cause in text, (code, text)
        assert TOKEN.read_text() == "good" and "password good" in NETRC.read_text()
        assert json.loads(AUTH_STATE.read_text()) == {"method": "StaticToken", "state": {}}
        assert status()["token"]["auth_mechanism_name"] == "static-token"
    return code


@pytest.fixture
def small_state_dir():
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(STATE_DIR)], check=True)
    yield
    subprocess.run(["umount", str(STATE_DIR)], check=False)


def remount_read_only(path, timeout=10.0):
    """Remounts `path` read-only, once no file on it is open for writing (the
    daemon may still be writing the login's files: the remount is then busy)."""
    deadline = time.monotonic() + timeout
    while subprocess.run(["mount", "-o", "remount,ro", str(path)]).returncode != 0:
        assert time.monotonic() < deadline, f"{path} stayed busy"
        time.sleep(0.1)


def test_a_logout_that_cannot_erase_answers_an_error_and_keeps_the_login(daemons, service, small_state_dir):
    logged_in_as_root(daemons)
    remount_read_only(STATE_DIR)
    try:
        assert logout_erases_wholly_or_not_at_all(daemons, "Read-only file system") == 500
    finally:
        subprocess.run(["mount", "-o", "remount,rw", str(STATE_DIR)], check=True)

    filler = fill(STATE_DIR)
    erased = logout_erases_wholly_or_not_at_all(daemons, "No space left on device") == 200
    filler.unlink()
    # A restart sees what the answer said.
    assert daemons.stop() == 0
    daemons.start()
    if erased:
        assert status()["state"] == "logged-out"
    else:
        wait_for(lambda: mechanism_in_force() == "static-token", "the login restored")
    assert daemons.stop() == 0


def test_a_logout_on_a_logged_out_machine_is_no_error(daemons, service):
    daemons.start()
    assert api("POST", "/auth/logout") == (200, "")
    assert api("POST", "/auth/logout") == (200, "")
    assert "Failed to persist the erased token" not in daemons.log()
    assert " ERROR " not in daemons.log(), daemons.log()


def test_a_crash_while_the_token_was_written_leaves_no_copy_of_it(daemons, service):
    daemons.start()
    assert daemons.stop() == 0
    leftover = STATE_DIR / "token.tmp"
    leftover.write_text("good")
    leftover.chmod(0o600)
    daemons.start()
    wait_for(lambda: not leftover.exists(), "the leftover token.tmp to go")
    # The log-out sweeps it as well.
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    leftover.write_text("good")
    assert api("POST", "/auth/logout") == (200, "")
    assert not leftover.exists()


@pytest.mark.parametrize("user", [65534, None])
def test_a_login_whose_fetch_ends_after_a_later_logout_is_never_adopted_over_it(daemons, service, user):
    logged_in_as_root(daemons)
    service.github_delay = 2.0
    answers = {}

    def log_in():
        answers["login"] = api("POST", "/auth/login", login_request("github", service), user=user)
        answers["login at"] = time.monotonic()

    login = threading.Thread(target=log_in)
    login.start()
    wait_for(lambda: service.seen("/github/idtoken"), "the login's id-token request")
    assert api("POST", "/auth/logout") == (200, "")
    logged_out_at = time.monotonic()
    login.join()
    # Answered 200 only if it was carried out before the log-out answered.
    assert answers["login"][0] != 200 or answers["login at"] < logged_out_at, answers
    time.sleep(1)
    assert status()["state"] == "logged-out"
    assert not TOKEN.exists() and "password" not in NETRC.read_text()
    assert json.loads(AUTH_STATE.read_text()) == {"method": "LoggedOut"}


def test_two_logins_with_the_same_token_at_once_both_succeed(daemons, service):
    daemons.start()
    for round in range(40):
        answers = []
        logins = [threading.Thread(target=lambda delay=delay: (time.sleep(delay), answers.append(
            api("POST", "/auth/login", {"token": "good"})))) for delay in (0.0, round % 4 * 0.01)]
        for login in logins:
            login.start()
        for login in logins:
            login.join()
        assert answers == [(200, ""), (200, "")], (round, answers)
    assert the_login_in_force()[:2] == ("good", True)


@pytest.mark.quiet
def test_a_requester_gone_before_the_answer_is_logged(daemons, service):
    daemons.start()
    service.status_hold = 3.0
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, "-X", "POST", "--max-time", "0.5",
               "-H", "Content-Type: application/json", "--data-binary", json.dumps({"token": "good"}),
               "http://localhost/auth/login"]
    assert subprocess.run(command, capture_output=True).returncode == 28
    wait_for(lambda: TOKEN.exists() and TOKEN.read_text() == "good", "the login finished", timeout=15)
    wait_for(lambda: "Failed to reply regarding the new mechanism" in daemons.log(), "the unanswered requester logged")


def room_left(filler, room):
    """Frees `room` bytes of the filled file system by shortening `filler`."""
    os.truncate(filler, max(0, filler.stat().st_size - room))


# Per request: the body, who sends it, and the login in force once it is carried out.
CHANGES = {
    "root's login": ("/auth/login", {"token": "other"}, None, ("other", True)),
    "a user's login": ("/auth/login", {"token": "other"}, 65534, ("other", True)),
    "root's log-out": ("/auth/logout", None, None, (None, False)),
}


def a_change_at_a_restart(daemons, change, room, flush_log=None):
    """With root logged in, sends `change` (one of CHANGES) with `room` bytes
    left on the state directory (None: all it has), each flush of that
    directory failing, as on a failing disk, where `flush_log` names a log for
    strace; then restarts the daemon and checks that the login in force is
    wholly what the answer said: the change's after a 200 (root then logs in
    again, for what comes next), root's own after an error, which only a lack
    of room may give. Returns the answer."""
    path, body, user, changed = CHANGES[change]
    filler = fill(STATE_DIR) if room is not None else None
    if filler:
        room_left(filler, room)
    tracer = Tracer(daemons.running.proc.pid, ["fsync"], [STATE_DIR], flush_log, inject="error=EIO",
                    every=True) if flush_log else None
    try:
        code, text = api("POST", path, body, user=user)
    finally:
        if tracer:
            tracer.detach()
    if filler:
        filler.unlink()
    assert daemons.stop() == 0
    daemons.start()
    wait_for(lambda: not (STATE_DIR / "login_change").exists(), "the recorded change carried out")
    token = TOKEN.read_text() if TOKEN.exists() else None
    in_force = (token, token is not None and f"password {token}" in NETRC.read_text())
    if code == 200:
        assert in_force == changed, (room, code, text, in_force)
        assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    else:
        assert in_force == ("good", True), (room, code, text, in_force)
        assert room is not None and code in (400, 500) and "No space left on device" in text, (room, code, text)
        assert json.loads(AUTH_STATE.read_text()) == {"method": "StaticToken", "state": {}}
        wait_for(lambda: mechanism_in_force() == "static-token", "the login restored")
    return code, text


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_answered_with_an_error_never_comes_into_force_at_a_restart(daemons, service, small_state_dir,
                                                                            change):
    service.accepted["other"] = OWNER
    logged_in_as_root(daemons)
    # However little room the change finds, a restart settles on what the
    # answer said.
    for room in (4096, 8192, 12288, 16384, 20480, 24576, 32768):
        a_change_at_a_restart(daemons, change, room)


def test_a_bind_and_a_login_at_once_are_never_both_accepted_against_the_binding(daemons, service):
    service.accepted["loner"] = {"actor_id": "id-lee", "name": "lee", "type": "User", "organizations": [],
                                 "access_groups": []}
    daemons.start()
    for round in range(24):
        assert api("POST", "/auth/reset") == (200, "")
        assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
        answers = {}

        def bind():
            answers["bind"] = api("POST", "/auth/bind", {"customer_name": "acme"})

        def log_in(delay=round % 4 * 0.005):
            time.sleep(delay)
            answers["login"] = api("POST", "/auth/login", {"token": "loner"}, user=65534)

        requests = [threading.Thread(target=bind), threading.Thread(target=log_in)]
        for request in requests:
            request.start()
        for request in requests:
            request.join()
        assert [answers["bind"][0], answers["login"][0]] != [200, 200], (round, answers)
        st = status()
        if BINDING.exists():
            assert st["token"]["owner"]["name"] == "ann" and st["binding"] == "Acme", (round, answers, st)
        else:
            assert st["token"]["owner"]["name"] == "lee", (round, answers, st)


def test_a_users_logout_overtaken_by_roots_login_is_refused_as_a_login_would_be(daemons, service, tmp_path):
    daemons.vz.env.update(traced_env(daemons.vz.env))
    logged_in_as_root(daemons)
    log = daemons.running.log
    # The first log-out holds the worker as it removes the token file (which
    # only a log-out does: the refresh after the login above may still write
    # the netrc); the second waits in its channel; root's login comes, and
    # only once it waits too is the worker let go (strace's leaving ends the
    # delay), so that root's login goes before the second however slow the
    # machine. Each comes once the daemon has taken the one before.
    tracer = Tracer(daemons.running.proc.pid, ["unlink", "unlinkat"], [TOKEN], tmp_path / "delay.log",
                    inject="delay_enter=300000000")
    answers = {}
    requests = []

    def send(name, path, body, user):
        answers[name] = api("POST", path, body, user=user)

    def start(name, path, body, user):
        requests.append(threading.Thread(target=send, args=(name, path, body, user)))
        requests[-1].start()

    def waiting():
        return log().count("The request waits for the authentication worker")

    try:
        erasing = log().count("Erasing the tokens")
        handed = waiting() + 1
        start("first", "/auth/logout", None, 65534)
        # The worker may log that it took the first before its requester logs
        # that it waits: both lines are counted before the next comes.
        wait_for(lambda: log().count("Erasing the tokens") > erasing and waiting() >= handed,
                 "the worker to carry out the first log-out", timeout=60)
        start("second", "/auth/logout", None, 65534)
        wait_for(lambda: waiting() > handed, "the second log-out to wait for the worker", timeout=60)
        start("root", "/auth/login", {"token": "good"}, None)
        wait_for(lambda: waiting() > handed + 1, "root's login to wait for the worker", timeout=60)
        assert not answers, "the worker was not held by the first log-out"
    finally:
        tracer.detach()
        for request in requests:
            request.join()
    assert answers == {"first": (200, ""), "root": (200, ""),
                       "second": (400, "Log-out failure: a later log-in or log-out came first; the log-out was not "
                                       "carried out")}, answers
    assert status()["token"]["auth_mechanism_name"] == "static-token"
