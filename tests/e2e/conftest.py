"""The end-to-end harness: runs the real veltrane-zivi binary as root inside
the private mount and network namespace made by tests/e2e/sandbox.

Every test gets fresh, empty tmpfs mounts over /nix, /etc/nix, /etc/veltrane
and /run, a scratch directory, and an environment in which telemetry goes to a
file instead of the network. The stand-ins for macOS programs that root runs
are installed once per sandbox at their fixed path, HELPER_DIR.
"""

import ctypes
import fcntl
import itertools
import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

# Root's home too: the upgrade points its .nix-profile at a profile, and no
# test may see what an earlier one left there.
SANDBOX_DIRS = ("/nix", "/etc/nix", "/etc/veltrane", "/run", "/root")
# Where the binary finds `security`, `veltrane-zivi-open` and
# `veltrane-zivi-launchctl`; the sandbox has a tmpfs of its own there.
HELPER_DIR = Path("/usr/local/libexec/veltrane-zivi")
INSTALL_HELPERS = Path(__file__).resolve().parents[2] / "scripts/install-helpers"


def _only_loopback() -> bool:
    lines = Path("/proc/net/dev").read_text().splitlines()[2:]
    names = {line.split(":", 1)[0].strip() for line in lines}
    return names == {"lo"}


def _private_namespaces() -> bool:
    outer = os.environ.get("VZ_OUTER_NAMESPACES", "").split()
    inner = [os.readlink("/proc/self/ns/mnt"), os.readlink("/proc/self/ns/net")]
    return len(outer) == 2 and all(o != i for o, i in zip(outer, inner))


PR_SET_CHILD_SUBREAPER = 36


def build_dir() -> Path:
    """The build directory of the binary under test."""
    return Path(os.environ.get("VZ_BUILD_DIR") or Path(os.environ["VZ_BIN"]).parents[2])


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: measures elapsed time, so runs with no other test beside it")
    config.addinivalue_line("markers", "quiet: mostly waits (for a time limit, a back-off, a keep-alive), and "
                            "measures elapsed time, if at all, with room to spare: runs beside the `alone` tests, "
                            "whose floods leave the processors mostly idle, instead of holding a place in the busy "
                            "shared runs")
    if os.environ.get("VZ_IN_SANDBOX") != "1" or not _only_loopback() or not _private_namespaces():
        pytest.exit("end-to-end tests run only inside tests/e2e/sandbox (see tests/e2e/run)", 2)
    if not Path(os.environ.get("VZ_BIN", "")).is_file():
        pytest.exit("VZ_BIN must name the built veltrane-zivi binary", 2)
    installed = subprocess.run([INSTALL_HELPERS, build_dir()], capture_output=True, text=True)
    if installed.returncode != 0:
        pytest.exit(f"installing the helpers failed:\n{installed.stdout}{installed.stderr}", 2)
    # Orphans of the processes the suite starts become the suite's children,
    # so that none can be left behind unseen.
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.exit("cannot make the test process a child subreaper", 2)
    # The programs the tests start get SIGINT and SIGQUIT as a terminal's
    # shell gives them. tests/e2e/run starts each run as a background job of
    # a shell without job control, which ignores both, and a program keeps a
    # signal it was started ignoring: a test's Ctrl-C would never arrive.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


# The markers whose tests run in the last pass, each in a run of its own.
LAST_PASS = ("alone", "quiet")


def pytest_collection_modifyitems(config, items):
    """tests/e2e/run starts N runs side by side, each in its own sandbox, with
    VZ_E2E_SHARD=K/N, leaving out the tests marked `alone` or `quiet`. Those
    run last: the `alone` ones, which measure elapsed time, in one run
    (VZ_E2E_SHARD=alone), beside nothing but one more run
    (VZ_E2E_SHARD=quiet) of the `quiet` ones, which mostly wait and leave
    the processors to it. With VZ_E2E_QUEUE (a file the runs share) each run
    takes the next test no run has taken yet, so they end together however
    long the tests are; without it each keeps every N-th test from the K-th."""
    shard = os.environ.get("VZ_E2E_SHARD")
    if not shard:
        return
    if shard in LAST_PASS:
        kept = [item for item in items if item.get_closest_marker(shard)]
    else:
        index, count = map(int, shard.split("/"))
        kept = [item for item in items if not any(item.get_closest_marker(name) for name in LAST_PASS)]
        if not os.environ.get("VZ_E2E_QUEUE"):
            kept = [item for position, item in enumerate(kept) if position % count == index]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


def take_from_queue(queue):
    """The next position in the shared queue, which no other run will get."""
    with open(queue, "a+") as file:
        fcntl.flock(file, fcntl.LOCK_EX)
        file.seek(0)
        position = int(file.read() or 0)
        file.seek(0)
        file.truncate()
        file.write(str(position + 1))
    return position


@pytest.hookimpl(tryfirst=True)
def pytest_runtestloop(session):
    """Runs the tests this run takes from the shared queue, one at a time. The
    next one is taken before a test runs, so that its fixtures are torn down
    exactly as far as the next test needs."""
    queue = os.environ.get("VZ_E2E_QUEUE")
    if not queue or os.environ.get("VZ_E2E_SHARD", "alone") in LAST_PASS or session.config.option.collectonly:
        return None
    if session.testsfailed and not session.config.option.continue_on_collection_errors:
        raise session.Interrupted(f"{session.testsfailed} errors during collection")
    items = session.items
    current = take_from_queue(queue)
    while current < len(items):
        following = take_from_queue(queue)
        nextitem = items[following] if following < len(items) else None
        items[current].config.hook.pytest_runtest_protocol(item=items[current], nextitem=nextitem)
        if session.shouldfail:
            raise session.Failed(session.shouldfail)
        if session.shouldstop:
            raise session.Interrupted(session.shouldstop)
        current = following
    return True


def running_children(name=None):
    """The suite's own child processes still running (zombies left aside)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == os.getpid() and state != "Z" and (name is None or comm == name):
            found.append((int(entry.name), comm))
    return found


@pytest.fixture(scope="session", autouse=True)
def nothing_left_running():
    """At the end of the suite no process it started is still running."""
    yield
    deadline = time.monotonic() + 5
    while running_children() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = running_children()
    assert not left, f"processes left running by the suite: {left}"


@pytest.fixture(autouse=True)
def fresh_machine():
    """Fresh tmpfs over the directories the program owns, for one test."""
    for d in SANDBOX_DIRS:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
    try:
        yield
    finally:
        for d in reversed(SANDBOX_DIRS):
            subprocess.run(["umount", "-l", d], check=False)


class Run:
    """One finished run of the binary."""

    def __init__(self, proc: subprocess.CompletedProcess):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def read_events(telemetry_file: Path):
    """The telemetry events written to one file so far, in order."""
    if not telemetry_file.exists():
        return []
    events = []
    for line in telemetry_file.read_text().splitlines():
        if line.strip():
            events.extend(json.loads(line)["batch"])
    return events


class Program:
    """Runs veltrane-zivi with a controlled environment.

    The file transport truncates its file when it opens it, so no two
    processes that may run at once share one: the command lines of a test,
    which run one after another, write `telemetry_file` (each keeps only its
    own events there), and every daemon gets a file of its own."""

    def __init__(self, scratch: Path):
        self.path = os.environ["VZ_BIN"]
        self.scratch = scratch
        self.telemetry_file = scratch / "telemetry.jsonl"
        self._daemons = itertools.count(1)
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": str(scratch),
            "ORLIMAR_IVS_TRANSPORT": str(self.telemetry_file),
        }
        # A sanitizer build keeps its settings.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def run(self, *args, env=None, stdin=None, timeout=60, stdout=subprocess.PIPE) -> Run:
        """Arguments and environment values may carry bytes that are not
        UTF-8 as surrogate escapes ("\udcff" for the byte 0xff); `stdout` may
        name a file to write to instead of capturing it."""
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        proc = subprocess.run(
            [self.path, *map(str, args)],
            env=full_env,
            input=stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
            errors="surrogateescape",
            timeout=timeout,
        )
        return Run(proc)

    def daemon_telemetry_file(self) -> Path:
        """A telemetry file for one more daemon."""
        return self.scratch / f"daemon-{next(self._daemons)}-telemetry.jsonl"

    def events(self):
        """The telemetry events of the last command line, in order."""
        return read_events(self.telemetry_file)

    def event_names(self):
        return [event["name"] for event in self.events()]


@pytest.fixture
def vz(tmp_path) -> Program:
    return Program(tmp_path)


# The daemons the running test started: their logs go with a failure's report.
_started_daemons = []


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed and report.when == "call":
        for running in _started_daemons:
            report.sections.append((f"daemon log {running.log_path}", running.log_summary()))
    if report.when == "teardown":
        _started_daemons.clear()


class RunningDaemon:
    """`veltrane-zivi daemon` running in the background, its log in a file."""

    NIX_SOCKET = Path("/run/nix-daemon.socket")
    API_SOCKET = Path("/run/veltrane-zivi.socket")

    def __init__(self, program: Program, nix_bin: str, log_filter: str, extra_args=(), telemetry_transport=None):
        self.program = program
        self.log_path = program.scratch / "daemon.log"
        self.telemetry_file = program.daemon_telemetry_file()
        env = dict(program.env)
        env["VELTRANE_NIX_LOG"] = log_filter
        # A test that took the file transport away keeps the default one; one
        # that names a transport (an http:// URL) gets it.
        if telemetry_transport is not None:
            env["ORLIMAR_IVS_TRANSPORT"] = telemetry_transport
        elif "ORLIMAR_IVS_TRANSPORT" in env:
            env["ORLIMAR_IVS_TRANSPORT"] = str(self.telemetry_file)
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [program.path, "--nix-bin", nix_bin, *extra_args, "daemon"],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        _started_daemons.append(self)

    def wait_for_sockets(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon exited with {self.proc.returncode}:\n{self.log()}")
            if self.NIX_SOCKET.is_socket() and self.API_SOCKET.is_socket():
                return
            time.sleep(0.05)
        raise AssertionError(f"daemon sockets did not appear:\n{self.log()}")

    def events(self):
        """The daemon's telemetry events so far, in order."""
        return read_events(self.telemetry_file)

    def log(self) -> str:
        if not self._log.closed:
            self._log.flush()
        return self.log_path.read_text()

    def log_summary(self, lines=200) -> str:
        """The log's last events without their span and source lines."""
        events = [line for line in self.log().splitlines()
                  if line.strip() and not line.startswith(("    in ", "    at "))]
        return "\n".join(events[-lines:])

    def stop(self, sig=signal.SIGTERM, timeout=30.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        self._log.close()
        return status

    def shut_down(self, timeout=10.0):
        """Ends a daemon a test left running: SIGTERM, SIGKILL only after `timeout`."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def daemon(vz):
    """Starts the daemon with Debian's Nix (/usr/bin) and waits for its sockets."""
    running = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        running.wait_for_sockets()
        yield running
    finally:
        running.shut_down()


# The start of a peer script that writes HTTP/2 frames by hand.
HTTP2_FRAMES = r"""
def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload

def integer(value, prefix_bits, first=0):
    # An HPACK integer with a prefix of `prefix_bits` bits.
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = [first | limit], value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])

def literal(index, value):
    # A literal field without indexing, its name from the static table.
    return integer(index, 4) + integer(len(value), 7) + value
"""

FLOOD = HTTP2_FRAMES + r"""
import socket, sys, threading, time
api, path, seconds, count, wait = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
streams = int(sys.argv[6])
body = sys.stdin.buffer.read()
head = f"{'POST' if body else 'GET'} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
if body:
    head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
request = (head + "\r\n").encode() + body
deadline = time.monotonic() + seconds
answered, unanswered = [0] * count, [0] * count

def h2_request(stream):
    block = bytes([0x83 if body else 0x82, 0x86]) + literal(4, path.encode()) + literal(1, b"localhost")
    if not body:
        return frame(1, 5, stream, block)
    pieces = [body[i:i + 16384] for i in range(0, len(body), 16384)]
    return frame(1, 4, stream, block + literal(31, b"application/json")) + b"".join(
        frame(0, 1 if n == len(pieces) - 1 else 0, stream, piece) for n, piece in enumerate(pieces))

def http1(sock):
    reply = b""
    try:
        sock.sendall(request)
        while piece := sock.recv(65536):
            reply += piece
    except OSError:
        pass
    return (1, 0) if reply.startswith(b"HTTP/1.1 ") else (0, 1)

def http2(sock):
    # `streams` requests at once; the connection is left once each has
    # ended (a reply's end, or a reset) or `wait` has passed.
    ids = [1 + 2 * n for n in range(streams)]
    heads, ended, received = set(), set(), b""
    left_at = time.monotonic() + wait
    try:
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + b"".join(map(h2_request, ids)))
        while len(ended) < streams and (left := left_at - time.monotonic()) > 0:
            sock.settimeout(left)
            piece = sock.recv(65536)
            if not piece:
                break
            received += piece
            while len(received) >= 9 and len(received) >= 9 + int.from_bytes(received[:3], "big"):
                length, kind, flags = int.from_bytes(received[:3], "big"), received[3], received[4]
                stream = int.from_bytes(received[5:9], "big") & 0x7fffffff
                received = received[9 + length:]
                if kind == 4 and not flags & 1:
                    sock.sendall(frame(4, 1, 0))
                if kind == 1:
                    heads.add(stream)
                if stream and (kind == 3 or (kind in (0, 1) and flags & 1)):
                    ended.add(stream)
    except OSError:
        pass
    return len(heads), streams - len(heads)

def loop(i):
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(wait)
            try:
                sock.connect(api)
            except OSError:
                time.sleep(0.01)
                continue
            got, missed = http2(sock) if streams else http1(sock)
        answered[i] += got
        unanswered[i] += missed

threads = [threading.Thread(target=loop, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(answered), sum(unanswered))
"""


def flood_outcome(api_socket, path, seconds, connections=20, user=65534, body=b"", wait=10, http2_streams=0):
    """`user` asks for `path` over the API socket, each time on a new
    connection, `connections` at once, for `seconds`; how many of the
    requests it made were answered, and how many ended without an answer.
    With a `body` (JSON) each request POSTs it; a reply is waited for `wait`
    seconds at most, and then the connection is closed (the peer hangs up).
    With `http2_streams` each connection speaks HTTP/2 and sends that many
    requests at once (a body within the initial flow-control window), and is
    closed once each has ended, or `wait` has passed."""
    run = subprocess.run(["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups",
                          "python3", "-c", FLOOD, str(api_socket), path, str(seconds), str(connections), str(wait),
                          str(http2_streams)],
                         input=body, capture_output=True, check=True, timeout=seconds + wait + 60)
    answered, unanswered = map(int, run.stdout.split())
    return answered, unanswered


def flood(api_socket, path, seconds, connections=20, user=65534, body=b"", wait=10, http2_streams=0):
    """The number of answers of flood_outcome."""
    return flood_outcome(api_socket, path, seconds, connections, user, body, wait, http2_streams)[0]


@pytest.fixture
def silent_service():
    """A loopback address that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    listener.close()
