"""Files the daemon writes and reads: fixed modes whatever the umask, one
writer of nix.conf at a time, nothing special in place of a state file holds
the daemon, and one daemon at a time."""

import os
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import RunningDaemon
from test_api import curl
from test_daemon import wait_for

NIX_CONF = Path("/etc/nix/nix.conf")
STATE_DIR = Path("/nix/var/veltrane")
MARKER = "# VELTRANE NIX CONFIG"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def start_with_umask(vz, mask, *args):
    env = dict(vz.env)
    return subprocess.Popen([vz.path, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, preexec_fn=lambda: os.umask(mask))


@pytest.mark.parametrize("mask", [0o000, 0o077])
def test_files_users_read_are_0644_whatever_the_umask(vz, mask):
    Path("/etc/veltrane/config.json").write_text('{"telemetry":{"sentry":{"endpoint":"https://k@h/1"}}}')
    proc = start_with_umask(vz, mask, "init", "--stop-after", "certificates")
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 0, stderr
    for path in (NIX_CONF, Path("/etc/nix/sentry-endpoint"), Path("/etc/nix/macos-keychain.crt")):
        assert oct(mode(path)) == oct(0o644), path
    assert oct(mode("/etc/nix")) == oct(0o755)


def test_two_inits_at_once_never_lose_nix_conf(vz):
    hand_written = "substituters = https://cache.example\n"
    missing = []
    done = threading.Event()

    def look():
        while not done.is_set():
            if not os.path.lexists(NIX_CONF):
                missing.append(time.monotonic())

    NIX_CONF.write_text(hand_written)
    looker = threading.Thread(target=look)
    looker.start()
    try:
        for round in range(20):
            Path("/etc/nix/hand").write_text(hand_written)
            os.rename("/etc/nix/hand", NIX_CONF)
            procs = [start_with_umask(vz, 0o022, "init", "--stop-after", "nix-configuration") for _ in range(2)]
            for proc in procs:
                _, stderr = proc.communicate(timeout=60)
                assert proc.returncode == 0, (round, stderr)
            assert NIX_CONF.read_text().startswith(MARKER), round
    finally:
        done.set()
        looker.join()
    assert not missing, f"nix.conf missing {len(missing)} times"
    # Each takeover kept the hand-written file, and no temporary was left.
    backups = [p for p in Path("/etc/nix").iterdir() if p.name.startswith("nix.conf.")]
    assert backups and all(p.read_text() == hand_written for p in backups)
    assert not [p for p in backups if p.name.startswith("nix.conf.new")]


def put_fifo(path):
    os.mkfifo(path, 0o600)


def put_dev_zero(path):
    os.symlink("/dev/zero", path)


SPECIAL_FILES = {
    "token FIFO": ("token", put_fifo, "Ignoring the token file"),
    "token link to /dev/zero": ("token", put_dev_zero, "Ignoring the token file"),
    "auth_state.json FIFO": ("auth_state.json", put_fifo, "Ignoring the authentication state file"),
    "auth_state.json link to /dev/zero": ("auth_state.json", put_dev_zero, "Ignoring the authentication state file"),
}


@pytest.mark.alone
@pytest.mark.parametrize("case", SPECIAL_FILES)
def test_a_special_file_in_place_of_a_state_file_never_holds_the_daemon(vz, case):
    name, place, warning = SPECIAL_FILES[case]
    STATE_DIR.mkdir(parents=True, mode=0o755)
    place(STATE_DIR / name)
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        daemon.wait_for_sockets()
        for _ in range(3):
            status, _, body = curl("http://localhost/status")
            assert status == 200, body
        wait_for(lambda: warning in daemon.log())
        warned = daemon.log().count(warning)
        curl("http://localhost/status")
        assert daemon.log().count(warning) == warned, "a status request read the unchanged file again"
        started = time.monotonic()
        daemon.proc.send_signal(signal.SIGTERM)
        status = daemon.proc.wait(timeout=10)
        took = time.monotonic() - started
    finally:
        daemon.shut_down()
    assert status == 0, daemon.log_summary()
    assert took < 1.0, f"took {took:.2f} s\n{daemon.log_summary()}"


def test_a_second_daemon_refuses_to_start_and_leaves_the_first_serving(daemon, vz):
    second = vz.run("--nix-bin", "/usr/bin", "daemon", timeout=60)
    assert second.status == 1, second
    assert "Another veltrane-zivi daemon is running" in second.stderr, second.stderr
    assert daemon.proc.poll() is None
    status, _, _ = curl("http://localhost/status")
    assert status == 200
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as nix:
        nix.connect(str(RunningDaemon.NIX_SOCKET))
