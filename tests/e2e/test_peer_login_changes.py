"""What a local user's logins and log-outs cost the whole machine: a user's
login loop writes nix.conf a handful of times, adds little to the log and
asks the service for few token checks, and the last change still reaches
nix.conf; what a change of nix.conf does to the machine's files, and its
failures, are the daemon's own lines, whatever the user's share of the log."""

import json
import subprocess
import threading

import pytest

from conftest import flood
from test_auth import API_SOCKET, NIX_CONF, api, cache, daemons, nix_conf_setting, service, wait_for  # noqa: F401
from test_peer_log_share import DROPPED, WRITING
from test_peer_nix_daemon_restarts import login_logout_loop

FLOODER = 65534
MIB = 1024 * 1024
FAILED = "failed to write out the new Nix configuration"
BACKED_UP = "was not created by veltrane-zivi. Backing up"


@pytest.mark.alone
def test_a_users_login_loop_costs_the_machine_a_bounded_amount(daemons, service):
    """uid 65534 logs in and out as fast as it can for 20 s."""
    seconds = 20
    daemons.start(log_filter="veltrane_zivi=info")
    logged_out = nix_conf_setting("extra-substituters")
    log_before = daemons.running.log_path.stat().st_size
    writes_before = daemons.log().count(WRITING)
    checks_before = len(service.seen("/token/status"))
    pairs = int(login_logout_loop(FLOODER, seconds).communicate(timeout=seconds + 120)[0])
    # The loop ends logged out: that change reaches nix.conf.
    wait_for(lambda: nix_conf_setting("extra-substituters") == logged_out, "nix.conf of the last change", timeout=30)
    log = daemons.log()
    writes = log.count(WRITING) - writes_before
    added = daemons.running.log_path.stat().st_size - log_before
    checks = len(service.seen("/token/status")) - checks_before
    print(f"{pairs} log-in/log-out pairs; {writes} nix.conf writes; {added} log bytes; {checks} token checks")
    assert pairs >= 10, pairs
    assert 1 <= writes <= 12, writes
    assert added < 2 * MIB, daemons.running.log_summary(20)
    # No line carries the debug form of the service's addresses.
    assert "ServiceEndpoints {" not in log[log_before:], daemons.running.log_summary(5)
    # Logins of a user beyond a burst wait for their turn: a few a second.
    assert checks <= 2 * (10 + seconds + 10), checks
    assert daemons.stop() == 0


def remount_etc_nix(mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", str(NIX_CONF.parent)], check=True)


@pytest.mark.parametrize("surprise", ["read-only", "hand-written"])
def test_a_users_change_of_nix_conf_is_logged_as_the_daemons_beyond_the_users_share(daemons, surprise):
    """uid 65534 spends its share of the log, then logs in: nix.conf cannot be
    written, or root wrote it by hand and it is kept under another name."""
    daemons.start(log_filter="veltrane_zivi=info")
    # The user keeps its share spent (refusals of about 5 KB of warning each)
    # while its login changes nix.conf.
    refused = json.dumps({"directives": ["x" * 5000]}).encode()
    spending = threading.Thread(target=flood, args=(API_SOCKET, "/admin/tracing/directives", 15),
                                kwargs={"connections": 8, "user": FLOODER, "body": refused})
    spending.start()
    try:
        wait_for(lambda: f"{DROPPED}, uid: {FLOODER}, dropped: " in daemons.log(), "the user's share to be spent",
                 timeout=60)
        if surprise == "read-only":
            remount_etc_nix("ro")
        else:
            NIX_CONF.unlink()
            NIX_CONF.write_text("# root's own settings\n")
        try:
            assert api("POST", "/auth/login", {"token": "good"}, user=FLOODER) == (200, "")
            what = FAILED if surprise == "read-only" else BACKED_UP
            wait_for(lambda: what in daemons.log(), "the change's line", timeout=30)
        finally:
            if surprise == "read-only":
                remount_etc_nix("rw")
    finally:
        spending.join()
    log = daemons.log()
    if surprise == "read-only":
        assert f"{FAILED}, e: failed to update a veltrane nix.conf.new with latest config" in log, \
            daemons.running.log_summary(5)
    else:
        backups = [p for p in NIX_CONF.parent.glob("nix.conf.*") if not p.name.startswith("nix.conf.new")]
        assert len(backups) == 1, backups
        assert backups[0].read_text() == "# root's own settings\n"
        assert f'Backing up "{NIX_CONF}" to "{backups[0]}"' in log, daemons.running.log_summary(5)
    assert daemons.stop() == 0
