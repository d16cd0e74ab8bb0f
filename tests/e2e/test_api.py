"""The daemon's local API over its Unix socket, with curl as the client, and
the road of one build event from the logger socket to /events and
/events/recent."""

import json
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

API = "/var/run/veltrane-zivi.socket"
API_LINK = "/nix/var/veltrane/veltrane-zivi.socket"
LOGGER = "/var/run/veltrane-zivi-logger.socket"

PROTOCOLS = {"http1": ["--http1.1"], "http2": ["--http2-prior-knowledge"]}

DRV = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1.drv"
OUT = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1"
SHA = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="
OTHER_SHA = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="


def curl(*args, socket_path=API, protocol="http1", timeout=10):
    """curl over the socket; (status, headers, body)."""
    proc = subprocess.run(
        ["curl", "-sS", "-D", "-", "--max-time", str(timeout), "--unix-socket", socket_path,
         *PROTOCOLS[protocol], *args],
        capture_output=True, timeout=timeout + 5)
    assert proc.returncode == 0, (args, proc.returncode, proc.stderr)
    head, _, body = proc.stdout.decode().partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def send_log_lines(*lines):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(LOGGER)
        s.sendall("".join(line + "\n" for line in lines).encode())


def build_result_line(success=True):
    payload = {
        "path": {"drvPath": DRV, "outputs": ["out"]},
        "success": success,
        "status": "Built",
        "startTime": 1700000000,
        "stopTime": 1700000042,
        "builtOutputs": {"out": {"outPath": OUT, "signatures": []}},
    }
    return json.dumps({"action": "result", "id": 7, "type": 110, "payload": payload})


def hash_mismatch_line():
    payload = {"storePath": "/nix/store/" + OUT, "got": OTHER_SHA, "wanted": SHA}
    return json.dumps({"action": "result", "id": 8, "type": 109, "payload": payload})


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_routes_and_standard_rejections(daemon, protocol):
    status, headers, body = curl("http://localhost/info", protocol=protocol)
    assert "content-type" in headers, (status, headers, body)
    assert (status, headers["content-type"]) == (200, "application/json")
    info = json.loads(body)
    assert list(info) == ["supported_features", "enrolled_features", "version", "latest_version"]
    assert info["version"] == "3.20.0" and info["latest_version"] is None
    assert info["enrolled_features"][0] == "lazy-trees"

    # No install host is reachable: a fresh check fails quietly.
    status, _, body = curl("http://localhost/info?fresh=true", protocol=protocol)
    assert status == 200 and json.loads(body)["latest_version"] is None

    status, headers, body = curl("-I", "http://localhost/info", protocol=protocol)
    assert (status, headers["content-type"], body.strip()) == (200, "application/json", "")

    assert curl("http://localhost/events/recent", protocol=protocol)[0::2] == (200, "[]")
    assert curl("http://localhost/nowhere", protocol=protocol)[0::2] == (404, "")
    status, headers, body = curl("-X", "POST", "http://localhost/info", protocol=protocol)
    assert (status, headers["allow"], body) == (405, "GET,HEAD", "")
    assert curl("http://localhost/info?fresh=maybe", protocol=protocol)[0] == 400
    assert curl("http://localhost/events/recent?since=2024-05-01", protocol=protocol)[0] == 400
    assert curl("-X", "POST", "-d", "{}", "http://localhost/auth/bind", protocol=protocol)[0] == 415

    json_post = ["-X", "POST", "-H", "content-type: application/json"]
    # The tests run as root.
    assert curl(*json_post, "-d", '{"directives":["veltrane_zivi=debug"]}',
                "http://localhost/admin/tracing/directives", protocol=protocol)[0::2] == (200, "")
    status, _, body = curl(*json_post, "-d", '{"directives":["veltrane_zivi=loud"]}',
                           "http://localhost/admin/tracing/directives", protocol=protocol)
    assert status == 400 and body
    status, _, body = curl(*json_post, "-d", "{}", "http://localhost/admin/tracing/directives", protocol=protocol)
    assert status == 422 and "missing field `directives`" in body

    status, _, body = curl("http://localhost/status", protocol=protocol)
    assert status == 200 and json.loads(body)["authentication_status"]["state"] == "logged-out"

    assert "ERROR" not in daemon.log()


def test_directives_refuse_a_non_root_peer(daemon):
    proc = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "curl", "-s", "-w", "\n%{http_code}", "--unix-socket", API, "-X", "POST",
         "-H", "content-type: application/json", "-d", '{"directives":["trace"]}',
         "http://localhost/admin/tracing/directives"],
        capture_output=True, text=True, timeout=15)
    assert proc.stdout == ("Something went wrong: Only the root user may replace the daemon's log directives "
                           "at runtime.\n500")
    assert "Non-root user attempted to replace daemon's log directives" in daemon.log()


class EventStream:
    """curl -N on /events in the background; subscribed once its head arrived."""

    def __init__(self, protocol, max_time=20):
        self.proc = subprocess.Popen(
            ["curl", "-s", "-N", "-D", "-", "--max-time", str(max_time), "--unix-socket", API, *PROTOCOLS[protocol],
             "http://localhost/events"],
            stdout=subprocess.PIPE, text=True)
        self.head = []
        for line in self.proc.stdout:
            if line.strip() == "":
                break
            self.head.append(line.strip())

    def next_data(self):
        for line in self.proc.stdout:
            if line.startswith("data: "):
                return line[len("data: "):].rstrip("\n")
        raise AssertionError("the stream ended")

    def next_line(self):
        for line in self.proc.stdout:
            if line.strip():
                return line.rstrip("\n")
        raise AssertionError("the stream ended")

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.mark.quiet
def test_a_quiet_stream_gets_a_keep_alive_comment_after_15_seconds(daemon):
    started = time.monotonic()
    streams = [EventStream(protocol, max_time=40) for protocol in PROTOCOLS]
    try:
        for stream in streams:
            assert stream.next_line() == ":"
            assert time.monotonic() - started >= 14.5
        send_log_lines(build_result_line(True))
        for stream in streams:
            assert json.loads(stream.next_data())["c"] == "BuiltPathResponseEventV1"
    finally:
        for stream in streams:
            stream.close()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_build_event_reaches_the_stream_and_the_memory(daemon, protocol):
    stream = EventStream(protocol)
    try:
        assert stream.head[0].startswith("HTTP/2 200" if protocol == "http2" else "HTTP/1.1 200"), stream.head
        assert "content-type: text/event-stream" in [h.lower() for h in stream.head]
        send_log_lines('{"action":"msg","level":3,"msg":"hello"}', "not json", build_result_line(True),
                       build_result_line(False), hash_mismatch_line())
        built, failed, mismatch = stream.next_data(), stream.next_data(), stream.next_data()
    finally:
        stream.close()

    assert json.loads(built) == {
        "v": "1", "c": "BuiltPathResponseEventV1", "drv": "/nix/store/" + DRV,
        "outputs": ["/nix/store/" + OUT],
        "timing": {"startTime": "2023-11-14T22:13:20Z", "stopTime": "2023-11-14T22:14:02Z", "durationSeconds": 42},
        "provenance": None,
    }
    assert json.loads(failed)["c"] == "BuildFailureResponseEventV1"
    assert "outputs" not in json.loads(failed)
    event = json.loads(mismatch)
    assert (event["c"], event["drv"], event["good"], event["bad"][3]) == (
        "HashMismatchResponseEventV1", "/nix/store/" + OUT, OTHER_SHA, SHA)
    assert [len(b) for b in event["bad"]] == [64, 52, 44, 51]

    for path in (API, API_LINK):
        status, _, body = curl("http://localhost/events/recent", socket_path=path, protocol=protocol)
        assert status == 200
        assert body == "[" + ",".join([built, failed, mismatch]) + "]"
    status, _, body = curl("http://localhost/events/recent?since=2001-01-01T00:00:00%2B02:00", protocol=protocol)
    assert body == "[" + ",".join([built, failed, mismatch]) + "]"
    assert curl("http://localhost/events/recent?since=2200-01-01T00:00:00Z", protocol=protocol)[2] == "[]"
    # A valid time beyond the clock's range is after every event.
    assert curl("http://localhost/events/recent?since=2999-01-01T00:00:00Z", protocol=protocol)[0::2] == (200, "[]")
    assert "Unparsed Nix daemon log line" in daemon.log()
    assert "ERROR" not in daemon.log()


def test_a_burst_of_build_results_is_remembered_whole_and_in_order(daemon):
    count = 10_000
    drvs = [f"7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-{i}.drv" for i in range(count)]
    send_log_lines(*(json.dumps({"action": "result", "id": i, "type": 110,
                                 "payload": {"path": {"drvPath": drv, "outputs": ["out"]}, "success": False,
                                             "status": "Built"}})
                     for i, drv in enumerate(drvs)))
    deadline = time.monotonic() + 60
    while True:
        body = curl("http://localhost/events/recent")[2]
        events = json.loads(body)
        if len(events) == count or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert [e["drv"] for e in events] == ["/nix/store/" + drv for drv in drvs]
    # Over HTTP/2 the same bytes, sent in many frames.
    assert curl("http://localhost/events/recent", protocol="http2")[2] == body
    assert "missed" not in daemon.log()


def test_an_overlong_log_line_ends_only_its_connection(daemon):
    stream = EventStream("http1")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(LOGGER)
            try:
                s.sendall(b"x" * (16 * 1024 * 1024 + 2) + b"\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
        send_log_lines(build_result_line(True))
        assert json.loads(stream.next_data())["c"] == "BuiltPathResponseEventV1"
    finally:
        stream.close()
    assert daemon.proc.poll() is None


def test_a_client_leaving_mid_request_logs_no_error(daemon):
    for partial in (b"", b"GET /info HT", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(API)
            s.sendall(partial)
    assert curl("http://localhost/info")[0] == 200
    time.sleep(0.2)
    assert "ERROR" not in daemon.log()


# As nobody: `count` connections to the API socket, all held open; "holding"
# once they are.
FLOOD = r"""
import os, resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
print("holding", flush=True)
sys.stdin.read()
"""


def open_files_limit(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise AssertionError("no open files limit")


def nix_daemon_of(daemon):
    return subprocess.run(["pgrep", "-P", str(daemon.proc.pid), "-x", "nix-daemon"],
                          capture_output=True, text=True).stdout.split()


def test_an_unprivileged_flood_neither_stops_the_daemon_nor_shuts_out_root(daemon):
    wait_for_nix_daemon = time.monotonic() + 10
    while not nix_daemon_of(daemon) and time.monotonic() < wait_for_nix_daemon:
        time.sleep(0.05)
    nix_daemon = nix_daemon_of(daemon)
    assert nix_daemon
    # More connections than the daemon has descriptors, from two processes of
    # the same user (one may not hold that many).
    each = open_files_limit(daemon.proc.pid) // 2 + 1000
    flooders = [subprocess.Popen([sys.executable, "-c", FLOOD, API, str(each)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        # While the connections pile up the socket's queue is full now and
        # then, and a connection attempt may be turned away by the kernel;
        # once they are held, root is answered.
        assert [flooder.stdout.readline() for flooder in flooders] == ["holding\n"] * 2
        assert daemon.proc.poll() is None
        for _ in range(3):
            assert curl("http://localhost/info", timeout=5)[0] == 200
    finally:
        for flooder in flooders:
            flooder.kill()
            flooder.wait()
    assert curl("http://localhost/info")[0] == 200
    assert daemon.proc.poll() is None and nix_daemon_of(daemon) == nix_daemon
    log = daemon.log()
    assert "Refusing a connection" in log
    assert "uds worker task finished" not in log
