"""`veltrane-zivi daemon` supervising Debian's nix-daemon inside the sandbox."""

import os
import signal
import subprocess
import time
from pathlib import Path

NIX = ["/usr/bin/nix", "--extra-experimental-features", "nix-command"]
STORE = "unix:///var/run/nix-daemon.socket"


def store_ping(timeout=30):
    return subprocess.run([*NIX, "store", "ping", "--store", STORE], capture_output=True, text=True, timeout=timeout)


def nix_daemon_children(parent: int):
    out = subprocess.run(["pgrep", "-P", str(parent), "-x", "nix-daemon"], capture_output=True, text=True)
    return [int(pid) for pid in out.stdout.split()]


def wait_for(predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("condition not met in time")


def one_child(daemon):
    return wait_for(lambda: nix_daemon_children(daemon.proc.pid))[0]


def test_nix_works_through_the_supervised_daemon(daemon):
    ping = store_ping()
    assert ping.returncode == 0, ping.stderr + daemon.log()
    child = one_child(daemon)
    environ = Path(f"/proc/{child}/environ").read_bytes().split(b"\0")
    assert f"LISTEN_PID={child}".encode() in environ
    assert b"LISTEN_FDS=1" in environ
    fds = os.listdir(f"/proc/{child}/fd")
    assert {"0", "1", "2", "3"} <= set(fds)
    assert os.readlink(f"/proc/{child}/fd/3").startswith("socket:")
    # Beyond 0-3 only what nix-daemon opens itself (its mount namespace).
    extra = [os.readlink(f"/proc/{child}/fd/{fd}") for fd in fds if int(fd) > 3]
    assert all(target.startswith("mnt:") for target in extra), extra
    assert Path("/nix/var/nix/daemon-socket/socket").resolve() == Path("/run/nix-daemon.socket")
    assert oct(Path("/run/nix-daemon.socket").stat().st_mode & 0o777) == "0o666"
    assert oct(Path("/run/veltrane-zivi-logger.socket").stat().st_mode & 0o777) == "0o600"


def test_a_killed_nix_daemon_is_replaced(daemon):
    first = one_child(daemon)
    os.kill(first, signal.SIGKILL)
    second = wait_for(lambda: [p for p in nix_daemon_children(daemon.proc.pid) if p != first])[0]
    assert second != first
    ping = store_ping()
    assert ping.returncode == 0, ping.stderr + daemon.log()
    assert "nix-daemon exited" in daemon.log()


def test_a_change_of_the_custom_settings_restarts_nix_daemon_once(daemon):
    first = one_child(daemon)
    Path("/etc/nix/nix.custom.conf").write_text("# my settings\n")
    second = wait_for(lambda: [p for p in nix_daemon_children(daemon.proc.pid) if p != first])[0]
    time.sleep(2.5)  # a few more scans of the watcher
    assert daemon.log().count("Restarting the Nix daemon\n") + daemon.log().count("Restarting the Nix daemon ") == 1
    assert nix_daemon_children(daemon.proc.pid) == [second]
    assert store_ping().returncode == 0


def test_sigterm_ends_everything_cleanly(daemon):
    child = one_child(daemon)
    assert daemon.stop(signal.SIGTERM) == 0, daemon.log()
    assert not Path(f"/proc/{child}").exists() or "zombie" in Path(f"/proc/{child}/status").read_text()
    events = {event["name"]: event for event in daemon.events()}
    assert "starting_nix_daemon" in events
    result = events["nix_daemon_result"]["properties"]
    assert (result["signal"], result["error"], result["exit_code"]) == (True, None, None)
    assert events["exit"]["properties"]["success"] is True
    assert "Shutting down on Terminate" in daemon.log()


def test_a_command_line_beside_the_daemon_leaves_its_telemetry_whole(daemon, vz):
    wait_for(lambda: "starting_nix_daemon" in [event["name"] for event in daemon.events()])
    assert vz.run("version").status == 0
    assert daemon.stop() == 0
    names = [event["name"] for event in daemon.events()]
    assert "starting_nix_daemon" in names and names[-1] == "exit", names
    assert "begin" in vz.event_names() and "starting_nix_daemon" not in vz.event_names()
