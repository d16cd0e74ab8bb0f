"""nix-daemon restarts a local user causes: however fast an unprivileged
user logs in and out, nix-daemon is restarted at a bounded rate, root's Nix
operations go on meanwhile, and once the loop stops the running nix-daemon
has read the configuration of the last change. A restart loses no client's
connection, and a change that leaves what nix-daemon reads as it was
restarts nothing."""

import hashlib
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import RunningDaemon
from test_auth import API_SOCKET, NETRC, NIX_CONF, cache, daemons, service, wait_for  # noqa: F401

CUSTOM_CONF = Path("/etc/nix/nix.custom.conf")
# Written by the stand-in nix-daemon as it starts: one line per start, and
# per process what nix.conf and nix.custom.conf held when it read them.
SPAWNS = Path("/run/nix-daemon-spawns")
READ_DIR = Path("/run/nix-daemon-read")
# The least time between two restarts the daemon makes.
RESTART_GAP = 5.0

# Records what it starts with, then becomes Debian's nix-daemon (same pid).
STAND_IN = f"""#!/bin/sh
echo "$$" >> {SPAWNS}
mkdir -p {READ_DIR}
{{ sha256sum {NIX_CONF} 2>/dev/null; sha256sum {CUSTOM_CONF} 2>/dev/null; }} > {READ_DIR}/$$
exec /usr/bin/nix-daemon "$@"
"""

# As the uid argv[2]: logs in with the token "good" and out again, one
# request after the other, for argv[3] seconds, pausing argv[4] seconds after
# each pair; prints the pairs made.
LOGIN_LOGOUT = r"""
import http.client, json, os, socket, sys, time
api, uid, seconds, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)

class Connection(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(api)

def post(path, body):
    connection = Connection("localhost")
    connection.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    status = connection.getresponse().status
    connection.close()
    return status

pairs = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    post("/auth/login", {"token": "good"})
    post("/auth/logout", {})
    pairs += 1
    time.sleep(pause)
print(pairs)
"""


def nix_bin_with_stand_in(scratch):
    """A Nix bin directory whose nix-daemon records each start."""
    directory = scratch / "nix-bin"
    directory.mkdir()
    for program in Path("/usr/bin").glob("nix*"):
        if program.name != "nix-daemon":
            (directory / program.name).symlink_to(program)
    stand_in = directory / "nix-daemon"
    stand_in.write_text(STAND_IN)
    stand_in.chmod(0o755)
    return directory


def spawns():
    return SPAWNS.read_text().split() if SPAWNS.exists() else []


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None


def running_nix_daemon(parent):
    out = subprocess.run(["pgrep", "-P", str(parent), "-x", "nix-daemon"], capture_output=True, text=True)
    pids = out.stdout.split()
    return pids[0] if len(pids) == 1 else None


def read_by_running(parent):
    """The digests of nix.conf and nix.custom.conf the running nix-daemon
    read when it started (None for a file that was not there)."""
    pid = running_nix_daemon(parent)
    record = READ_DIR / pid if pid else None
    if not record or not record.exists():
        return None
    read = {}
    for line in record.read_text().splitlines():
        value, name = line.split()
        read[name] = value
    return read.get(str(NIX_CONF)), read.get(str(CUSTOM_CONF))


def has_read_the_last_change(parent):
    return read_by_running(parent) == (digest(NIX_CONF), digest(CUSTOM_CONF))


def start_daemon(daemons, vz):
    running = RunningDaemon(vz, str(nix_bin_with_stand_in(vz.scratch)), "veltrane_zivi=debug")
    daemons.running = running
    running.wait_for_sockets()
    wait_for(NETRC.exists, "the netrc")
    wait_for(spawns, "the first nix-daemon")
    # The worker's own login attempt at start-up (no AWS here) is over first.
    wait_for(lambda: "Logging in with the new authentication mechanism failed" in running.log(),
             "the start-up login attempt")
    return running


def root_adds(vz, n, env):
    """Root adds a fresh file to the store; how long that took."""
    source = vz.scratch / f"added-{n}"
    source.write_bytes(os.urandom(1024))
    started = time.monotonic()
    added = subprocess.run(["nix-store", "--add", str(source)], env={**vz.env, **env}, capture_output=True,
                           text=True, timeout=120)
    took = time.monotonic() - started
    assert added.returncode == 0, added.stderr
    return took


class RootsAdds:
    """Root's `nix-store --add` at the given seconds from now, in a thread;
    `took` lists how long each took."""

    def __init__(self, vz, at, env):
        self.took = []
        self._failure = None
        self._thread = threading.Thread(target=self._run, args=(vz, at, env), daemon=True)
        self._thread.start()

    def _run(self, vz, at, env):
        started = time.monotonic()
        try:
            for n, offset in enumerate(at):
                time.sleep(max(0.0, started + offset - time.monotonic()))
                self.took.append(root_adds(vz, n, env))
        except Exception as failure:  # noqa: BLE001 (handed to the test by join())
            self._failure = failure

    def join(self):
        self._thread.join()
        if self._failure is not None:
            raise AssertionError(f"root's nix-store --add failed: {self._failure!r}") from self._failure
        return self.took


def login_logout_loop(uid, seconds, pause=0.0):
    return subprocess.Popen([sys.executable, "-c", LOGIN_LOGOUT, API_SOCKET, str(uid), str(seconds), str(pause)],
                            stdout=subprocess.PIPE, text=True)


@pytest.mark.alone
@pytest.mark.parametrize("store", ["local", "daemon"])
def test_a_users_login_loop_neither_drives_restarts_nor_holds_roots_nix(daemons, vz, store):
    """uid 65534 logs in and out as fast as it can for 20 s while root adds
    to the store at +2, +6, +10 and +14 s, directly or through nix-daemon."""
    seconds = 20
    daemon = start_daemon(daemons, vz)
    before = len(spawns())
    loop = login_logout_loop(65534, seconds)
    adds = RootsAdds(vz, [2, 6, 10, 14], {"NIX_REMOTE": "daemon"} if store == "daemon" else {})
    pairs = int(loop.communicate(timeout=seconds + 120)[0])
    during = len(spawns()) - before
    took = adds.join()
    print(f"{pairs} log-in/log-out pairs; {during} nix-daemon starts; root's nix-store --add took {took}")
    assert pairs >= 10, pairs
    assert max(took) < 5.0, took
    assert during <= seconds / RESTART_GAP + 2, during
    # The last change is never lost.
    wait_for(lambda: has_read_the_last_change(daemon.proc.pid), "nix-daemon to read the last nix.conf",
             timeout=30)
    assert daemons.stop() == 0


@pytest.mark.alone
def test_a_change_of_the_custom_settings_during_a_users_loop_is_read(daemons, vz):
    """Root changes nix.custom.conf while uid 65534 logs in and out: nix-daemon
    restarts for it at the same bounded rate and ends up reading it."""
    seconds = 12
    daemon = start_daemon(daemons, vz)
    before = len(spawns())
    loop = login_logout_loop(65534, seconds)
    time.sleep(seconds / 2)
    CUSTOM_CONF.write_text("# root's settings\n")
    pairs = int(loop.communicate(timeout=seconds + 120)[0])
    during = len(spawns()) - before
    print(f"{pairs} log-in/log-out pairs; {during} nix-daemon starts")
    assert during <= seconds / RESTART_GAP + 2, during
    wait_for(lambda: has_read_the_last_change(daemon.proc.pid), "nix-daemon to read the last settings",
             timeout=30)
    assert daemons.stop() == 0


class RootsAddLoops:
    """`count` loops of root's `nix-store --add` through nix-daemon, each one
    add after the other until stopped; `failures` holds what each failed one
    said."""

    def __init__(self, vz, count):
        self.adds = 0
        self.failures = []
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._run, args=(vz, k), daemon=True) for k in range(count)]
        for thread in self._threads:
            thread.start()

    def _run(self, vz, k):
        n = 0
        while not self._stop.is_set():
            source = vz.scratch / f"loop-{k}-{n}"
            source.write_bytes(os.urandom(256))
            added = subprocess.run(["nix-store", "--add", str(source)], env={**vz.env, "NIX_REMOTE": "daemon"},
                                   capture_output=True, text=True, timeout=120)
            with self._lock:
                self.adds += 1
                if added.returncode != 0:
                    self.failures.append(added.stderr)
            n += 1

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()


@pytest.mark.alone
def test_no_client_of_nix_daemon_loses_its_connection_to_a_restart(daemons, vz):
    """Root's nix-store --add loops run through nix-daemon while root's
    changes of nix.custom.conf restart it eight times: every add succeeds,
    also one whose connection the replaced nix-daemon had just accepted."""
    restarts = 8
    start_daemon(daemons, vz)
    loops = RootsAddLoops(vz, 4)
    try:
        wait_for(lambda: loops.adds >= 4, "root's first adds", timeout=60)
        for restart in range(restarts):
            before = len(spawns())
            CUSTOM_CONF.write_text(f"# root's settings, change {restart}\n")
            wait_for(lambda: len(spawns()) > before, f"restart {restart + 1}", timeout=60)
            time.sleep(1.0)
    finally:
        loops.stop()
    print(f"{loops.adds} adds across {restarts} restarts; {len(loops.failures)} failed")
    assert loops.failures == [], loops.failures[:3]
    # Every user reaches the socket nix-daemon now listens on, and nothing of
    # the hand-overs is left beside it.
    socket_path = RunningDaemon.NIX_SOCKET
    assert oct(socket_path.stat().st_mode & 0o777) == "0o666"
    assert sorted(p.name for p in socket_path.parent.glob("nix-daemon.socket*")) == ["nix-daemon.socket"]
    assert daemons.stop() == 0


@pytest.mark.alone
def test_a_login_loop_that_leaves_what_nix_daemon_reads_as_it_was_restarts_nothing(daemons, vz):
    """uid 65534 logs in and out, pausing a second after each pair: nix.conf
    and the netrc are as they were after each pair, so nix-daemon, which read
    them as they are, is not restarted."""
    seconds = 30
    daemon = start_daemon(daemons, vz)
    # A first pair leaves the settings as every later one will, once its
    # log-out, which may wait out the gap after the log-in's write, is written.
    login_logout_loop(65534, 0.5).communicate(timeout=60)
    time.sleep(RESTART_GAP + 1)
    wait_for(lambda: has_read_the_last_change(daemon.proc.pid), "nix-daemon to read the first pair's settings",
             timeout=30)
    before = len(spawns())
    settings = (digest(NIX_CONF), digest(NETRC))
    loop = login_logout_loop(65534, seconds, pause=1.0)
    pairs = int(loop.communicate(timeout=seconds + 120)[0])
    # Time for the last pair's log-out, which may wait out the gap after the
    # log-in's write, and for a restart that a last change might still cause.
    time.sleep(2 * RESTART_GAP)
    assert (digest(NIX_CONF), digest(NETRC)) == settings, "each pair leaves the settings as they were"
    during = len(spawns()) - before
    print(f"{pairs} log-in/log-out pairs; {during} nix-daemon starts")
    assert pairs >= 5, pairs
    # Each pair changes nix.conf for as long as a log-in and a log-out take:
    # on a machine so loaded that they take longer than the daemon lets
    # changes settle, one restart might see the middle of a pair. Without
    # the comparison, one every gap.
    assert during <= 1, during
    assert has_read_the_last_change(daemon.proc.pid)
    assert daemons.stop() == 0
