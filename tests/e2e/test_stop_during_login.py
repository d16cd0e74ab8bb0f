"""A stop (SIGTERM) while a log-in or log-out is under way answers it, never
with an empty reply, and the next start keeps to what the answer said."""

import threading

import pytest

from test_auth import TOKEN, api, cache, daemons, login_request, service, wait_for  # noqa: F401
from test_login_stops import Tracer, answer_of, the_login, traced_env, whole

# Who sends the log-out (None: root), and how long its removal of the token
# file is held (strace's delay, in microseconds): root's long enough for the
# stop to come in while it is under way; a user's longer than a user's handler
# is given at the stop, which cuts that handler off first.
LOGOUTS = {
    "root": (None, 1500000),
    "a user": (65534, 2500000),
}


@pytest.mark.parametrize("who", LOGOUTS)
def test_a_stop_during_a_logout_answers_it_as_the_next_start_finds_it(daemons, service, tmp_path, who):
    user, hold = LOGOUTS[who]
    daemons.vz.env.update(traced_env(daemons.vz.env))
    daemons.start()
    assert api("POST", "/auth/login", login_request("github", service)) == (200, "")
    wait_for(lambda: the_login() == whole("github"), "the GitHub login in force")
    # The log-out is held as it removes the token file.
    held = Tracer(daemons.running.proc.pid, ["unlink", "unlinkat"], [TOKEN], tmp_path / "held.log",
                  inject=f"delay_enter={hold}")
    try:
        answers = []
        logout = threading.Thread(target=lambda: answers.append(answer_of("POST", "/auth/logout", None, user)),
                                  daemon=True)
        logout.start()
        wait_for(lambda: "Erasing the tokens" in daemons.log(), "the log-out under way")
        assert daemons.stop() == 0, daemons.logs[-1]
        logout.join()
    finally:
        held.detach()
    answer = answers[0]
    assert answer is not None, "the log-out got no answer"
    daemons.start()
    expected = "logged-out" if answer == (200, "") else "github"
    wait_for(lambda: the_login() == whole(expected), f"the {expected} login after the restart ({answer})")


def test_a_stop_during_a_logins_first_refresh_answers_that_it_was_not_carried_out(daemons, service):
    daemons.start()
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: the_login() == whole("static-token"), "the static login in force")
    service.github_delay = 3.0
    answers = []
    login = threading.Thread(target=lambda: answers.append(
        answer_of("POST", "/auth/login", login_request("github", service))))
    login.start()
    wait_for(lambda: service.seen("/github/idtoken"), "the login's id-token request")
    assert daemons.stop() == 0
    login.join()
    assert answers[0] is not None and answers[0][0] != 200, answers
    assert "the daemon is stopping" in answers[0][1], answers
    service.github_delay = 0.0
    daemons.start()
    wait_for(lambda: the_login() == whole("static-token"), "the static login after the restart")
