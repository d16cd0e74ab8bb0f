"""What the daemon shares with the machine's unprivileged users (uid 65534):
the locks its writers and its single instance take, the directories it
writes into, the open-files limit it runs with, and a /nix that never
answers."""

import ctypes
import os
import resource
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import RunningDaemon

LOCKS = Path("/var/run/veltrane-zivi")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# As nobody: an exclusive lock on every file and directory under the given
# roots that nobody can open; prints how many it holds, then holds them.
LOCKER = r"""
import fcntl, os, sys, time
held = []
for root in sys.argv[1:]:
    for directory, _, files in os.walk(root):
        for path in [directory] + [os.path.join(directory, name) for name in files]:
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                held.append(fd)
            except OSError:
                pass
print(len(held), flush=True)
time.sleep(600)
"""


@contextmanager
def user_holding_locks(*roots):
    proc = subprocess.Popen([*NOBODY, sys.executable, "-c", LOCKER, *roots], stdout=subprocess.PIPE, text=True)
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("root", ["/etc/nix", "/var/run/"])
def test_a_users_locks_under_etc_nix_and_run_hold_up_neither_init_nor_a_restart(vz, root):
    # A first daemon leaves there all it makes: nix.conf, the lock files.
    first = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        first.wait_for_sockets()
    finally:
        first.shut_down()
    with user_holding_locks(root) as held:
        assert held >= 1, "the user locks at least the directory itself"
        run = vz.run("init", "--stop-after", "nix-configuration", timeout=30)
        assert run.status == 0, run
        # The first daemon's sockets are left: only the second's may count.
        for socket_path in (RunningDaemon.NIX_SOCKET, RunningDaemon.API_SOCKET):
            socket_path.unlink(missing_ok=True)
        second = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
        try:
            second.wait_for_sockets()
        finally:
            second.shut_down()
    # Every lock is in the daemon's own directory, which only root can reach.
    assert LOCKS.stat().st_mode & 0o7777 == 0o700
    assert sorted(p.name for p in LOCKS.iterdir()) == ["certificates.lock", "daemon.lock", "nix-conf.lock"]
    for lock in LOCKS.iterdir():
        assert lock.stat().st_mode & 0o7777 == 0o600, lock
    assert not [p.name for p in Path("/etc/nix").iterdir() if p.name.endswith(".lock")]


def test_what_a_user_put_in_etc_nix_changes_nothing_of_roots(vz):
    victim = Path("/etc/nix/roots-tool")
    victim.write_text("root's")
    victim.chmod(0o755)
    # Where users may link files they do not own: a second name for root's
    # file, with the name a writer's lock once had.
    planted = Path("/etc/nix/.veltrane-zivi.lock")
    os.link(victim, planted)
    run = vz.run("init", "--stop-after", "certificates", timeout=30)
    assert run.status == 0, run
    assert victim.stat().st_mode & 0o7777 == 0o755
    assert victim.read_text() == "root's"
    assert sorted(p.name for p in Path("/etc/nix").iterdir()) == [
        planted.name, "macos-keychain.crt", "nix.conf", victim.name]


def test_a_read_only_etc_nix_whose_nix_conf_is_current_stops_neither_init_nor_the_daemons_nix_conf_step(vz):
    first = vz.run("init", "--stop-after", "nix-configuration", timeout=30)
    assert first.status == 0, first
    subprocess.run(["mount", "-o", "remount,ro", "/etc/nix"], check=True)
    again = vz.run("init", "--stop-after", "nix-configuration", timeout=30)
    assert again.status == 0, again
    # The certificate export that follows writes at every start.
    daemon = vz.run("--nix-bin", "/usr/bin", "daemon", timeout=30,
                    env={"VELTRANE_NIX_LOG": "veltrane_zivi=info",
                         "ORLIMAR_IVS_TRANSPORT": str(vz.daemon_telemetry_file())})
    assert daemon.status != 0, daemon
    log = daemon.stdout + daemon.stderr
    assert "Writing certificates to /etc/nix/macos-keychain.crt" in log, log
    assert "failed to lock" not in log and "nix conf" not in log, log


def open_files_limit(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return tuple(line.split()[3:5])
    raise AssertionError("no open-files limit")


def test_the_daemon_raises_its_open_files_limit_to_the_hard_limit(vz):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        running = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        running.wait_for_sockets()
        assert open_files_limit(running.proc.pid) == (str(hard), str(hard))
    finally:
        running.shut_down()


def test_a_daemon_that_fails_says_so_at_error_and_in_its_exit_status(vz):
    first = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        first.wait_for_sockets()
        second = vz.run("--nix-bin", "/usr/bin", "daemon", timeout=30,
                        env={"VELTRANE_NIX_LOG": "veltrane_zivi=info",
                             "ORLIMAR_IVS_TRANSPORT": str(vz.daemon_telemetry_file())})
        assert second.status != 0, second
        log = second.stdout + second.stderr
        assert any(" ERROR " in line and "Another veltrane-zivi daemon is running" in line
                   for line in log.splitlines()), log
    finally:
        first.shut_down()


MS_NOSUID, MS_NODEV = 2, 4


@contextmanager
def nix_that_never_answers():
    """/nix as a FUSE file system whose server never reads a request: every
    look below it waits until the connection closes."""
    fuse = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={fuse},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"silent", b"/nix", b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
        os.close(fuse)
        raise OSError(ctypes.get_errno(), "mounting the silent /nix")
    try:
        yield
    finally:
        os.close(fuse)
        subprocess.run(["umount", "-l", "/nix"], check=True)


def test_a_nix_that_never_answers_holds_up_no_start(vz):
    with nix_that_never_answers():
        # Left to the default, which the help shows: the look gives up. (The
        # leak check at exit would wait for the thread left looking.) This
        # comes first: a look that another process has under way at the same
        # name holds this one for good, and the daemon's Nix would be one.
        shown = vz.run("--help", timeout=20, env={"ASAN_OPTIONS": "detect_leaks=0"})
        assert shown.status == 0 and "/nix/var/nix/profiles/default/bin" in shown.stdout, shown
        # Nix's directory is given: nothing looks for it before the first line.
        daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
        try:
            deadline = time.monotonic() + 20
            while "Veltrane Zivi, version" not in daemon.log() and time.monotonic() < deadline:
                time.sleep(0.1)
            assert "Veltrane Zivi, version" in daemon.log()
        finally:
            daemon.proc.kill()
    # Only once the file system is gone does every look below it give up, so
    # only then can the daemon be reaped.
    daemon.proc.wait()
