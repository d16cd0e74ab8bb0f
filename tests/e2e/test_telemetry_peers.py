"""Telemetry that unprivileged local users cause: bounded per user and in
size, never waited for by a request, and never at the cost of the daemon's
own events or root's."""

import collections
import json
import socket
import subprocess
import sys
import threading
import time

import pytest

import held_requests
from conftest import RunningDaemon, flood
from test_api_stalled_streams import rss_kib
from test_auth import API_SOCKET, FakeHttp, api, cache, daemons, service, timed, wait_for  # noqa: F401

FLAGS = {"parallel-eval-max-cores": {"max_cores": 0}, "provenance": {"enabled": False},
         "native-linux-builder": {"state": "disabled"}}
BUILDER_SETUP = "/admin/experimental/nlb/setup"

# As argv[2]: argv[4] connections at once, each posting the request in the
# file argv[5] again and again for argv[3] seconds; prints the answers.
POSTING = r"""
import os, socket, sys, threading, time
api, uid, seconds, count, request = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
request = open(request, "rb").read()
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
deadline = time.monotonic() + seconds
answered = [0] * count

def loop(i):
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(10)
                sock.connect(api)
                sock.sendall(request)
                reply = b""
                while piece := sock.recv(65536):
                    reply += piece
            answered[i] += reply.startswith(b"HTTP/1.1 ")
        except OSError:
            time.sleep(0.01)

threads = [threading.Thread(target=loop, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(answered))
"""


class Collector(FakeHttp):
    """The telemetry service: check-ins carry the three flags /info asks for;
    batches are refused with 503 until `up` is set."""

    up = False

    def route(self, method, path, headers, body):
        if path == "/check-in":
            return 200, {"options": {name: {"variant": True, "payload": json.dumps(payload)}
                                     for name, payload in FLAGS.items()}}
        return (200, b"") if self.up else (503, b"down")

    def events(self):
        """The events of the batches received whole (a request given up
        half-way delivered nothing)."""
        events = []
        for request in self.seen("/events/batch"):
            try:
                events.extend(json.loads(request["body"])["batch"])
            except ValueError:
                pass
        return events


@pytest.fixture
def collector():
    fake = Collector()
    yield fake
    fake.close()


def test_a_users_flood_during_an_outage_leaves_the_daemons_and_roots_events(vz, collector):
    """uid 65534 asks for /info, which records three flag events each time,
    as fast as it can while the service refuses every batch; once it is back,
    the daemon's start-up events, root's, and its exit are all delivered."""
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info,orlimar_ivs_client=debug",
                           telemetry_transport=collector.url)
    try:
        daemon.wait_for_sockets()
        wait_for(lambda: collector.seen("/check-in") and collector.seen("/events/batch"),
                 "the check-in and the first refused batch")
        assert api("POST", "/auth/refresh") == (200, "{}")
        answered = flood(API_SOCKET, "/info", 20, connections=20, user=65534)
        collector.up = True
        assert daemon.stop() == 0
    finally:
        daemon.shut_down()
    names = [event["name"] for event in collector.events()]
    print(f"{answered} /info answered to the user; {len(names)} events delivered, "
          f"{names.count('$feature_flag_called')} flag events")
    assert names and names[0] == "begin", names[:5]
    assert "Auth refresh triggered" in names
    assert names[-1] == "exit", names[-5:]
    # The drops are told as counts, not one line each.
    drop_lines = [line for line in daemon.log().splitlines()
                  if "orlimar_ivs_client::submitter" in line and "Dropp" in line]
    assert len(drop_lines) <= 5, (len(drop_lines), drop_lines[:5])


def post_builder_setup(uid, seconds, connections, request_file):
    return subprocess.Popen([sys.executable, "-c", POSTING, API_SOCKET, str(uid), str(seconds), str(connections),
                             str(request_file)], stdout=subprocess.PIPE, text=True)


@pytest.mark.alone
@pytest.mark.parametrize("host", ["file", "silent"])
def test_a_users_builder_flood_adds_little_telemetry_and_never_holds_root(vz, silent_service, host):
    """uid 1000 posts 1 MB `system` values to the builder set-up route on four
    connections for 20 s: the telemetry file (or, with a service that never
    answers, the memory) grows by little, root's /info stays quick, and
    SIGTERM ends the daemon at once."""
    # A small quarantine and frequent releases, so that the resident size of
    # a sanitizer build follows what the daemon holds.
    vz.env["ASAN_OPTIONS"] = ":".join(filter(None, [vz.env.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                    "allocator_release_to_os_interval_ms=500"]))
    # Only errors: what the route logs of each request is the log's own bound to keep.
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=error",
                           telemetry_transport=silent_service if host == "silent" else None)
    body = json.dumps({"system": "x" * 1_000_000})
    request_file = vz.scratch / "request"
    request_file.write_text(f"POST {BUILDER_SETUP} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
    try:
        daemon.wait_for_sockets()
        held_requests.info_seconds(API_SOCKET)
        idle_kib = rss_kib(daemon.proc.pid)
        probe = held_requests.RootProbe(API_SOCKET)
        peer = post_builder_setup(1000, 20, 4, request_file)
        answered = int(peer.communicate(timeout=120)[0])
        held_kib = rss_kib(daemon.proc.pid)
        slowest = probe.stop()
        started = time.monotonic()
        status = daemon.stop()
        took = time.monotonic() - started
    finally:
        daemon.shut_down()
    written = daemon.telemetry_file.stat().st_size if daemon.telemetry_file.exists() else 0
    print(f"{host}: {answered} set-ups answered; telemetry file {written} bytes; VmRSS {idle_kib // 1024} MiB "
          f"idle, {held_kib // 1024} MiB after the flood; root's slowest /info {slowest:.2f} s; SIGTERM {took:.2f} s")
    assert answered > 0
    assert status == 0 and took < 2.0, took
    assert slowest < 1.0
    assert written < 2 * 1024 * 1024, written
    # The flood's requests themselves come and go; 1 MB events kept would
    # hold hundreds of MiB.
    assert held_kib - idle_kib < 128 * 1024, (idle_kib, held_kib)


# As the uid argv[2]: argv[4] curl processes at once, each logging in with the
# token argv[5] again and again for argv[3] seconds, with the protocol option
# argv[6]: 25 logins one after the other on one connection, or (argv[7] is
# "hang-up") one login per connection given up after 30 ms. Prints the count
# of each answer's status (000: given up).
LOGIN_LOOP = r"""
import collections, json, os, subprocess, sys, threading, time
api, uid, seconds, count, token, protocol, mode = sys.argv[1:8]
os.setgroups([])
os.setgid(int(uid))
os.setuid(int(uid))
body = json.dumps({"token": token})
logins, max_time = (1, "0.03") if mode == "hang-up" else (25, "10")
deadline = time.monotonic() + float(seconds)
codes = collections.Counter()
lock = threading.Lock()

def loop():
    while time.monotonic() < deadline:
        run = subprocess.run(["curl", "-sS", protocol, "--unix-socket", api, "--max-time", max_time,
                              "-H", "Content-Type: application/json", "--data-binary", body, "-w", "%{http_code}\n"]
                             + ["-o", "/dev/null", "http://localhost/auth/login"] * logins,
                             capture_output=True, text=True)
        with lock:
            codes.update(run.stdout.split())

threads = [threading.Thread(target=loop) for _ in range(int(count))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(codes))
"""


@pytest.mark.parametrize("protocol, mode", [("--http1.1", "answered"), ("--http2-prior-knowledge", "answered"),
                                            ("--http2-prior-knowledge", "hang-up")])
def test_a_users_login_loop_during_an_outage_is_the_users_telemetry(daemons, service, collector, protocol, mode):
    """uid 65534 logs in with a token the service accepts, again and again on
    three connections at once (or hanging up mid-login), while the telemetry
    service refuses every batch: the identity changes and the broker's flag
    lookups its logins cause count against the user's rate, and once the
    service is back the daemon's own start-up events and its exit are
    delivered."""
    seconds = 8
    started = time.monotonic()
    daemons.start(telemetry_transport=collector.url, log_filter="veltrane_zivi=info,orlimar_ivs_client=debug")
    wait_for(lambda: collector.seen("/check-in") and collector.seen("/events/batch"),
             "the check-in and the first refused batch")
    checks_before = len(service.seen("/token/status"))
    # Each login the user's loop made would cause several events: the loop
    # goes on until 30 logins have reached the service, which a loaded
    # machine, whose daemon reads fewer of the logins given up, takes longer for.
    codes = collections.Counter()
    deadline = time.monotonic() + 120
    checks = 0
    while checks < 30 and time.monotonic() < deadline:
        looping = subprocess.run([sys.executable, "-c", LOGIN_LOOP, API_SOCKET, "65534", str(seconds), "3", "good",
                                  protocol, mode], capture_output=True, text=True, check=True, timeout=seconds + 60)
        codes.update(json.loads(looping.stdout))
        checks = len(service.seen("/token/status")) - checks_before
    collector.up = True
    assert daemons.stop() == 0
    took = time.monotonic() - started
    names = [event["name"] for event in collector.events()]
    caused = names.count("$identify") + names.count("$set") + names.count("$feature_flag_called")
    print(f"{protocol} {mode}: logins answered {codes}, {checks} token checks; {len(names)} events delivered, "
          f"{names.count('$identify')} $identify, {names.count('$feature_flag_called')} flag events in {took:.1f} s")
    assert checks >= 30, (checks, codes)
    assert names and names[0] == "begin", names[:5]
    assert names[-1] == "exit", names[-5:]
    # The user's share: a burst of 30 and one a second; the daemon's own
    # start-up reads the three flags a few times.
    assert caused <= 30 + took + 30, (caused, took)


class SilentHost:
    """A telemetry host that accepts every connection, reads the request
    line and never answers: each check-in takes the client's whole time-out.
    `paths` lists the paths asked for, in order."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.paths = []
        self._held = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._held.append(connection)
            threading.Thread(target=self._read_request_line, args=(connection,), daemon=True).start()

    def _read_request_line(self, connection):
        line = b""
        try:
            while b"\r\n" not in line and (piece := connection.recv(4096)):
                line += piece
        except OSError:
            return
        parts = line.split(b" ")
        if len(parts) > 1:
            with self._lock:
                self.paths.append(parts[1].decode(errors="replace"))

    def check_ins(self):
        with self._lock:
            return self.paths.count("/check-in")

    def close(self):
        self._listener.close()
        with self._lock:
            for connection in self._held:
                connection.close()


def users_refreshes_that_hang_up(uid, count):
    """`count` POST /auth/refresh from `uid` at once, each given up after 0.2 s."""
    command = ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups",
               "curl", "-sS", "--unix-socket", API_SOCKET, "--max-time", "0.2", "-X", "POST", "-o", "/dev/null",
               "http://localhost/auth/refresh"]
    curls = [subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]
    for curl in curls:
        curl.wait(timeout=60)


@pytest.mark.alone
def test_roots_refresh_goes_before_users_check_ins_and_those_of_gone_users_are_not_made(daemons):
    """With a telemetry host that never answers, uid 1000 asks for 35
    refreshes and hangs up on each: root's refresh is made next (its own
    check-in's time-out and at most one under way before it), and the
    users' check-ins, whose requesters are gone, are not made."""
    host = SilentHost()
    try:
        daemons.start(telemetry_transport=host.url)
        # The daemon's own check-in at start is under way.
        wait_for(lambda: host.check_ins() >= 1, "the check-in at start")
        users_refreshes_that_hang_up(1000, 35)
        asked_before = host.check_ins()
        answer, took = timed(lambda: api("POST", "/auth/refresh", timeout=300))
        made_for_users = host.check_ins() - asked_before - 1
        print(f"root's /auth/refresh took {took:.1f} s; {made_for_users} check-ins made after the users left")
        assert answer == (200, "{}")
        assert took < 8.0, took
        assert made_for_users <= 1, made_for_users
        time.sleep(4)  # longer than one check-in's time-out
        assert host.check_ins() - asked_before - 1 <= 1, host.paths
        assert daemons.stop() == 0
    finally:
        host.close()
