"""The daemon ends promptly on SIGTERM in every phase, and its nix-daemon
never outlives it."""

import signal
import socket
import subprocess
import time

import pytest

from conftest import RunningDaemon, running_children
from test_api import EventStream
from test_daemon import wait_for


@pytest.fixture
def closed_port():
    """A loopback address where nothing listens."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return f"http://127.0.0.1:{port}"


def start(vz, api, install):
    vz.env["TARNWICK_API_ADDR"] = api
    return RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug", extra_args=("--install-veltrane-systems-addr", install))


def terminate_and_time(daemon):
    started = time.monotonic()
    daemon.proc.send_signal(signal.SIGTERM)
    try:
        status = daemon.proc.wait(timeout=10)
    finally:
        daemon.shut_down()
    return status, time.monotonic() - started


def no_nix_daemon_left():
    # An orphaned nix-daemon would have become the suite's child.
    return wait_for(lambda: not running_children("nix-daemon"), timeout=2)


# SIGTERM as soon as the log shows a phase.
PHASES = {
    "set-up": "Waiting for the Nix daemon to be available on disk",
    "log-in back-off": "Auth failed (transient error), trying again after",
    "version check in flight": "Spawned nix-daemon",
    "steady state": "Version check failed",
}


@pytest.mark.alone
@pytest.mark.parametrize("phase", PHASES)
def test_sigterm_ends_the_daemon_within_a_second_in_every_phase(vz, silent_service, closed_port, phase):
    daemon = start(vz, closed_port, silent_service)
    try:
        wait_for(lambda: PHASES[phase] in daemon.log(), timeout=30, interval=0.01)
        status, took = terminate_and_time(daemon)
    finally:
        daemon.shut_down()
    log = daemon.log()
    assert status == 0, log
    assert took < 1.0, f"{phase}: took {took:.2f} s\n{log}"
    assert no_nix_daemon_left(), running_children()


@pytest.mark.alone
def test_sigkill_of_the_daemon_ends_its_nix_daemon(vz, closed_port, silent_service):
    daemon = start(vz, closed_port, silent_service)
    try:
        daemon.wait_for_sockets()
        child = wait_for(lambda: subprocess.run(["pgrep", "-P", str(daemon.proc.pid), "-x", "nix-daemon"],
                                                capture_output=True, text=True).stdout.split())[0]
        daemon.proc.kill()
        daemon.proc.wait()
        wait_for(lambda: (int(child), "nix-daemon") not in running_children(), timeout=2)
    finally:
        daemon.shut_down()


def spans_of(log, message):
    """The enclosing spans shown under the first event with `message`."""
    lines = log.splitlines()
    at = next(i for i, line in enumerate(lines) if message in line)
    spans = []
    for line in lines[at + 1:]:
        if line.startswith("    in "):
            spans.append(line[len("    in "):].split()[0])
        elif not line.startswith("    "):
            break
    return spans


def test_the_version_check_failure_shows_only_its_own_spans(vz, closed_port, silent_service):
    daemon = start(vz, closed_port, silent_service)
    try:
        wait_for(lambda: "Version check failed" in daemon.log(), timeout=30)
    finally:
        daemon.shut_down()
    spans = spans_of(daemon.log(), "Version check failed")
    assert "veltrane_zivi::version_check::update" in spans, spans
    foreign = [s for s in spans if not s.startswith(("veltrane_zivi::version_check::",
                                                     "veltrane_zivi::command::start_nix_daemon::",
                                                     "veltrane_zivi::main", "veltrane_zivi::task_cmd"))]
    assert not foreign, spans


@pytest.mark.alone
def test_sigterm_ends_the_daemon_within_a_second_with_event_streams_of_both_protocols_open(vz):
    for run in range(10):
        # The previous run's socket files are still there.
        for path in (RunningDaemon.NIX_SOCKET, RunningDaemon.API_SOCKET):
            path.unlink(missing_ok=True)
        daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
        streams = []
        try:
            daemon.wait_for_sockets()
            streams = [EventStream(protocol, max_time=30) for protocol in ("http1", "http2")]
            status, took = terminate_and_time(daemon)
        finally:
            for stream in streams:
                stream.close()
            daemon.shut_down()
        log = daemon.log()
        assert status == 0, f"run {run}: status {status}\n{log}"
        assert took < 1.0, f"run {run}: took {took:.2f} s\n{log}"
        assert no_nix_daemon_left(), running_children()
