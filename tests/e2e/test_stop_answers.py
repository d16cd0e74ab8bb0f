"""A stop (SIGTERM) answers every API request the daemon had read, on every
route and over HTTP/1.1 and HTTP/2 alike, with a written reply that says what
came of it; the stop waits for those replies, within its bound. What the stop
loses of the telemetry shows in the daemon's default log."""

import json
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from test_api import PROTOCOLS
from test_auth import AUTH_STATE, API_SOCKET, STATE_DIR, FakeHttp, api, cache, daemons, service, wait_for  # noqa: F401
from test_login_stops import Tracer, the_login, traced_env, whole

# What the stop's bound leaves room for: its five seconds, the telemetry's
# last half second, and a busy machine.
STOP_BOUND = 5.0
STOP_ROOM = 4.0

ONLY_ANSWERED = "The daemon is stopping; it stopped the request before it was finished"
NOT_CARRIED_OUT = ("the daemon is stopping; the log-out was not carried out",
                   "the daemon is stopping; the reset was not carried out",
                   "the daemon is stopping; the customer binding was removed, but the log-out was not carried out",
                   "Authentication failed: Login failure: the daemon is stopping; the login was not carried out")


def ask(method, path, protocol="http1", body=None, timeout=30):
    """curl over the API socket: (status, body), or ("no reply", curl's exit
    status, its message) when none came."""
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, *PROTOCOLS[protocol], "-X", method, "-o", "-",
               "-w", "\n%{http_code}", "--max-time", str(timeout)]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", body]
    command.append(f"http://localhost{path}")
    proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 10)
    if proc.returncode != 0:
        return "no reply", proc.returncode, proc.stderr.strip()
    text, _, code = proc.stdout.rpartition("\n")
    return int(code), text


class SlowInstallHost(FakeHttp):
    """The install host, answering every request after `delay` seconds."""

    def __init__(self, delay):
        self.delay = delay
        super().__init__()

    def route(self, method, path, headers, body):
        time.sleep(self.delay)
        return 404, b""


def in_background(requests):
    """Starts each (method, path, protocol[, body]) on a thread of its own;
    the answers, in the same order, once joined."""
    answers = [None] * len(requests)

    def run(i, request):
        answers[i] = ask(request[0], request[1], request[2], *request[3:])

    threads = [threading.Thread(target=run, args=(i, r)) for i, r in enumerate(requests)]
    for thread in threads:
        thread.start()

    def joined():
        for thread in threads:
            thread.join(timeout=60)
        return answers
    return joined


def stop_and_time(daemons):
    started = time.monotonic()
    status = daemons.stop()
    return status, time.monotonic() - started


def logged_in(daemons, extra_args=()):
    # Logged out on record, which the daemon restores at once: with no state
    # file it would first try AWS on its own, seconds of retries.
    STATE_DIR.mkdir(parents=True, mode=0o755, exist_ok=True)
    with open(os.open(AUTH_STATE, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as state:
        json.dump({"method": "LoggedOut"}, state)
    daemons.start(extra_args=extra_args)
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: the_login() == whole("static-token"), "the static login in force")


# Every route that reads the service or the install host, on both protocols.
SLOW_REQUESTS = [("GET", path, protocol) for protocol in PROTOCOLS for path in ("/status", "/info?fresh=true")
                 for _ in range(2)]


def read_by_the_daemon(daemons, seen_before):
    """Whether the daemon has read every one of SLOW_REQUESTS."""
    log = daemons.log()
    return (log.count("client requested status") - seen_before[0] >= 4
            and log.count("client requested server info") - seen_before[1] >= 4)


@pytest.mark.quiet
def test_requests_under_way_at_a_stop_are_answered_before_it_ends(daemons, service):
    install = SlowInstallHost(1.5)
    try:
        logged_in(daemons, ("--install-veltrane-systems-addr", install.url))
        service.status_delay = 1.5
        log = daemons.log()
        seen_before = (log.count("client requested status"), log.count("client requested server info"))
        joined = in_background(SLOW_REQUESTS)
        wait_for(lambda: read_by_the_daemon(daemons, seen_before), "every request read by the daemon")
        status, took = stop_and_time(daemons)
        answers = joined()
    finally:
        install.close()
    assert status == 0, daemons.logs[-1]
    for request, answer in zip(SLOW_REQUESTS, answers):
        assert answer is not None and answer[0] == 200, (request, answer)
    assert took < STOP_BOUND + STOP_ROOM, took


@pytest.mark.quiet
def test_requests_the_stop_cannot_wait_for_are_answered_that_they_were_not_finished(daemons, service):
    # The service's answer to /status would come in 10 s (its time limit),
    # past the stop's bound.
    logged_in(daemons)
    service.status_delay = 60
    requests = [("GET", "/status", protocol) for protocol in PROTOCOLS for _ in range(2)]
    seen_before = daemons.log().count("client requested status")
    joined = in_background(requests)
    wait_for(lambda: daemons.log().count("client requested status") - seen_before >= len(requests),
             "every request read by the daemon")
    status, took = stop_and_time(daemons)
    answers = joined()
    service.status_delay = 0
    assert status == 0, daemons.logs[-1]
    for request, answer in zip(requests, answers):
        assert answer == (503, ONLY_ANSWERED), (request, answer)
    assert took < STOP_BOUND + STOP_ROOM, took


def slow_fsyncs(pid, log):
    """Every fsync of the daemon, files of the state directory among them,
    takes a second longer."""
    return Tracer(pid, ["fsync", "fdatasync"], [], log, inject="delay_enter=1000000", every=True)


@pytest.mark.quiet
def test_a_stop_during_a_slow_logout_answers_it_and_the_requests_behind_it(daemons, service, tmp_path):
    daemons.vz.env.update(traced_env(daemons.vz.env))
    logged_in(daemons)
    held = slow_fsyncs(daemons.running.proc.pid, tmp_path / "fsyncs.log")
    try:
        first = in_background([("POST", "/auth/logout", "http1")])
        wait_for(lambda: "Erasing the tokens" in daemons.log(), "the log-out under way")
        # Behind it in the worker's channel, and waiting to get there.
        behind = in_background([("POST", "/auth/logout", "http2"), ("POST", "/auth/login", "http1", '{"token":"good"}'),
                                ("POST", "/auth/reset", "http2")])
        time.sleep(0.5)
        status, took = stop_and_time(daemons)
        answers = first() + behind()
    finally:
        held.detach()
    assert status == 0, daemons.logs[-1]
    assert took < STOP_BOUND + STOP_ROOM, took
    for answer in answers:
        assert answer is not None and answer[0] != "no reply", answers
        assert "channel closed" not in answer[1], answers
        assert answer in ((200, ""), (503, ONLY_ANSWERED)) or answer[1] in NOT_CARRIED_OUT, answers
    daemons.start(extra_args=())
    if answers[0] == (200, ""):
        expected = ["logged-out"]
    elif answers[0][1] == ONLY_ANSWERED:
        expected = ["logged-out", "static-token"]
    else:
        expected = ["static-token"]
    wait_for(lambda: the_login() in [whole(e) for e in expected], f"the login the answers tell of ({answers})")


def test_telemetry_the_stop_loses_shows_in_the_default_log(daemons, silent_service):
    daemons.start(telemetry_transport=silent_service, log_filter="veltrane_zivi=info")
    assert daemons.stop() == 0
    log = daemons.logs[-1]
    assert any("WARN" in line and "Telemetry events not sent before the stop were dropped" in line
               for line in log.splitlines()), log


def http2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def http2_request_with_no_window(path):
    """An HTTP/2 connection whose peer gives the server no room for a reply
    body (an initial window of 0) and asks for `path`; the socket, kept open."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(API_SOCKET)
    settings = struct.pack(">HI", 0x4, 0)  # SETTINGS_INITIAL_WINDOW_SIZE = 0
    # GET, http, :path and :authority, the first two from HPACK's static table.
    block = b"\x82\x86\x44" + bytes([len(path)]) + path.encode() + b"\x41\x09localhost"
    connection.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(0x4, 0, 0, settings)
                       + http2_frame(0x1, 0x5, 1, block))  # HEADERS with END_STREAM and END_HEADERS
    return connection


@pytest.mark.quiet
def test_a_peer_that_takes_no_reply_holds_the_stop_no_longer_than_its_bound(daemons, service):
    logged_in(daemons)
    seen_before = daemons.log().count("client requested server info")
    held = http2_request_with_no_window("/info")
    try:
        wait_for(lambda: daemons.log().count("client requested server info") > seen_before, "the request read")
        status, took = stop_and_time(daemons)
    finally:
        held.close()
    assert status == 0, daemons.logs[-1]
    assert "Stopping with API replies unwritten" in daemons.logs[-1]
    assert took < STOP_BOUND + STOP_ROOM, took


# curl's exit statuses for a connection the daemon took and then dropped
# without an answer: reset while receiving, an empty reply, a failed send.
UNANSWERED = {56: "reset while receiving", 52: "empty reply", 55: "failed to send"}
# And for one it never took: refused, or no socket there any more.
NOT_TAKEN = 7


def keep_asking(protocol, user, path, outcomes, daemon_ended):
    """Asks `path` over and over as `user` (None: root) until a while after
    `daemon_ended` is set; each curl's exit status goes to `outcomes`."""
    command = ["curl", "-sS", "--unix-socket", API_SOCKET, *PROTOCOLS[protocol], "-o", "/dev/null",
               "--max-time", "20", f"http://localhost{path}"]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    last_round = None
    while last_round is None or time.monotonic() < last_round:
        if last_round is None and daemon_ended.is_set():
            last_round = time.monotonic() + 0.5
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
        outcomes.append((run.returncode, run.stderr.strip()))


@pytest.mark.quiet
def test_connections_the_stop_finds_accepted_are_answered_and_later_ones_refused(daemon):
    # Thirty clients as root and as a user, over both protocols, one
    # connection per request, as the stop comes.
    clients = [(protocol, user, path) for protocol in PROTOCOLS for user in (None, 65534)
               for path in ("/info", "/status", "/events/recent?since=2999-01-01T00:00:00Z")]
    clients = (clients * 3)[:30]
    outcomes = [[] for _ in clients]
    daemon_ended = threading.Event()
    threads = [threading.Thread(target=keep_asking, args=(*client, outcomes[i], daemon_ended))
               for i, client in enumerate(clients)]
    for thread in threads:
        thread.start()
    try:
        wait_for(lambda: all(any(status == 0 for status, _ in o) for o in outcomes), "every client answered once",
                 timeout=120)
        status = daemon.stop()
    finally:
        daemon_ended.set()
        for thread in threads:
            thread.join(timeout=120)
    assert status == 0, daemon.log_summary()
    dropped = [(clients[i], status, message) for i, o in enumerate(outcomes) for status, message in o
               if status in UNANSWERED]
    assert not dropped, dropped
    unexpected = [(clients[i], status, message) for i, o in enumerate(outcomes) for status, message in o
                  if status not in (0, NOT_TAKEN)]
    assert not unexpected, unexpected
