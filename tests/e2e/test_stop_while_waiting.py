"""A stop while the daemon waits for nix-daemon to appear is a clean stop."""

import signal

import pytest

from conftest import RunningDaemon
from test_daemon import wait_for


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_while_waiting_for_nix_daemon_ends_cleanly(vz, sig):
    empty = vz.scratch / "nix-bin"
    empty.mkdir()
    daemon = RunningDaemon(vz, str(empty), "veltrane_zivi=trace")
    try:
        wait_for(lambda: "waiting for a kevent" in daemon.log(), timeout=30, interval=0.05)
        status = daemon.stop(sig)
    finally:
        daemon.shut_down()
    log = daemon.log()
    assert status == 0, log
    assert "ERROR" not in log, log
    assert not (vz.scratch / "nix-bin" / "nix-daemon").exists()
    events = daemon.events()
    assert "starting_nix_daemon" not in [event["name"] for event in events]
    exit_event = [event for event in events if event["name"] == "exit"][-1]
    assert exit_event["properties"]["success"] is True, exit_event
