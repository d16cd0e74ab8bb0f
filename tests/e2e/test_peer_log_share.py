"""What an unprivileged local user can make the daemon log: the records made
while serving them fill at most a small share of root's log however they
flood it, a line tells how many were dropped, and root is answered meanwhile.
Text a user sends is cut and shown escaped."""

import json
import socket
import threading

import pytest

import held_requests
from conftest import RunningDaemon, flood
from test_auth import api, cache, daemons, nix_conf_setting, service, wait_for  # noqa: F401

API = "/run/veltrane-zivi.socket"
FLOODER = 65534
SECONDS = 20
MIB = 1024 * 1024
WRITING = "Writing the Veltrane managed Nix configuration"
SPAWNED = "Spawned nix-daemon"
DROPPED = "Dropped log records made for a user beyond its share of the log"


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def flood_body(kind):
    """The path and JSON body of one flood: a value of a megabyte (the
    GitHub login: an id-token URL of 200 KB to a closed port)."""
    if kind == "builder":
        return "/admin/experimental/nlb/setup", {"system": "x" * 1_000_000}
    if kind == "directives":
        return "/admin/tracing/directives", {"directives": ["x" * 1_000_000]}
    url = f"http://127.0.0.1:{closed_port()}/{'t' * 200_000}"
    return "/auth/login", {"mechanism": "github-action", "parameters": {"id_token_url": url, "id_token_token": "t"}}


@pytest.mark.alone
@pytest.mark.parametrize("kind", ["builder", "directives", "github"])
def test_one_users_flood_adds_little_to_roots_log(vz, kind):
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    try:
        daemon.wait_for_sockets()
        held_requests.info_seconds(API)
        path, body = flood_body(kind)
        before = daemon.log_path.stat().st_size
        probe = held_requests.RootProbe(API)
        answered = flood(API, path, SECONDS, connections=4, user=FLOODER, body=json.dumps(body).encode(), wait=60)
        slowest = probe.stop()
        assert answered > 0
        added = daemon.log_path.stat().st_size - before
        assert added < 2 * MIB, daemon.log_summary(20)
        assert slowest < 1, slowest
    finally:
        daemon.shut_down()


def test_a_users_records_beyond_its_share_are_dropped_and_counted(vz):
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    try:
        daemon.wait_for_sockets()
        refused = json.dumps({"directives": ["x" * 8000]}).encode()
        # Over a hundred refused requests, however long a loaded machine
        # takes to send them (the share lets fewer than a hundred records
        # through in half a minute).
        answered = 0
        for _ in range(6):
            answered += flood(API, "/admin/tracing/directives", 5, connections=8, user=FLOODER, body=refused)
            if answered > 100:
                break
        assert answered > 100
        # Root's records are written whatever a user's share, and another
        # user has a share of its own.
        assert api("POST", "/admin/experimental/nlb/setup", {"system": "root-system"})[0] == 400
        assert api("POST", "/admin/tracing/directives", {"directives": ["x" * 8000]}, user=1000)[0] == 500
        log = daemon.log()
        refusals = log.count("Non-root user attempted to replace daemon's log directives")
        assert 0 < refusals < 100, refusals
        # The drops are told, as the daemon's own, once in a while.
        assert f"Dropped log records made for a user beyond its share of the log, uid: {FLOODER}, dropped: " in log
        assert 'with system: "root-system"' in log, daemon.log_summary(5)
        assert "uid: 1000, gid: 1000" in log, daemon.log_summary(5)
    finally:
        daemon.shut_down()


def test_the_daemons_lines_of_a_machine_wide_change_are_kept_beyond_the_users_share(daemons):
    daemons.start(log_filter="veltrane_zivi=info")
    logged_out = nix_conf_setting("extra-substituters")
    assert api("POST", "/auth/login", {"token": "good"}) == (200, "")
    wait_for(lambda: daemons.restarts() == 1, "the login's restart of nix-daemon")
    wait_for(lambda: daemons.log().count(SPAWNED) == 2, "nix-daemon to start again")
    writes = daemons.log().count(WRITING)
    # The user keeps its share spent (refusals of about 5 KB of warning each)
    # while its log-out changes nix.conf and restarts nix-daemon.
    refused = json.dumps({"directives": ["x" * 5000]}).encode()
    spending = threading.Thread(target=flood, args=(API, "/admin/tracing/directives", 15),
                                kwargs={"connections": 2, "user": FLOODER, "body": refused})
    spending.start()
    try:
        wait_for(lambda: f"{DROPPED}, uid: {FLOODER}, dropped: " in daemons.log(), "the user's share to be spent")
        assert api("POST", "/auth/logout", user=FLOODER) == (200, "")
        wait_for(lambda: nix_conf_setting("extra-substituters") == logged_out, "nix.conf to switch back")
    finally:
        spending.join()
    # The records of the change are the daemon's own, whoever caused it.
    wait_for(lambda: daemons.restarts() == 2, "the log-out's restart to be logged", timeout=5)
    wait_for(lambda: daemons.log().count(SPAWNED) == 3, "nix-daemon's start to be logged", timeout=5)
    assert daemons.log().count(WRITING) == writes + 1, daemons.running.log_summary(20)


def test_text_a_user_sends_is_cut_and_escaped_in_roots_log(vz):
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    try:
        daemon.wait_for_sockets()
        system = "x86_64-linux\u202e\u2028\u2066" + "y" * 100_000
        assert api("POST", "/admin/experimental/nlb/setup", {"system": system}, user=1000)[0] == 400
        log = daemon.log()
        assert 'system: "x86_64-linux\\u{202e}\\u{2028}\\u{2066}yyy' in log, daemon.log_summary(5)
        # The value's debug form: in quotes.
        assert f"(cut, {len(system.encode()) + 2} bytes in all)" in log
        for raw in ("\u202e", "\u2028", "\u2066"):
            assert raw not in log
        assert "y" * 5000 not in log
    finally:
        daemon.shut_down()
