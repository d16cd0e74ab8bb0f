"""What an unprivileged local user can make the daemon log: the records made
while serving them fill at most a small share of root's log however they
flood it, a line tells how many were dropped, and root is answered meanwhile.
Text a user sends is cut and shown escaped."""

import json
import socket
import subprocess
import sys

import pytest

import held_requests
from conftest import RunningDaemon
from test_auth import api

API = "/run/veltrane-zivi.socket"
FLOODER = 65534
SECONDS = 20
MIB = 1024 * 1024

# As argv[2]: argv[3] connections at once for argv[4] seconds, each POSTing
# the body in the file argv[6] (read before leaving root) to the path argv[5]
# over HTTP/1.1 again and again; prints how many were answered.
FLOOD = r"""
import os, socket, sys, threading, time
api, uid, connections, seconds, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
body = open(sys.argv[6], "rb").read()
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
request = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
deadline = time.monotonic() + seconds
answered = [0] * connections

def loop(i):
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(60)
                sock.connect(api)
                sock.sendall(request)
                if sock.recv(12).startswith(b"HTTP/1.1 "):
                    answered[i] += 1
        except OSError:
            time.sleep(0.05)

threads = [threading.Thread(target=loop, args=(i,)) for i in range(connections)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sum(answered))
"""


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def flood_body(kind):
    """The path and JSON body of one flood: a value of a megabyte (the
    GitHub login: an id-token URL of 200 KB to a closed port)."""
    if kind == "builder":
        return "/admin/experimental/nlb/setup", {"system": "x" * 1_000_000}
    if kind == "directives":
        return "/admin/tracing/directives", {"directives": ["x" * 1_000_000]}
    url = f"http://127.0.0.1:{closed_port()}/{'t' * 200_000}"
    return "/auth/login", {"mechanism": "github-action", "parameters": {"id_token_url": url, "id_token_token": "t"}}


@pytest.mark.alone
@pytest.mark.parametrize("kind", ["builder", "directives", "github"])
def test_one_users_flood_adds_little_to_roots_log(vz, kind):
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    try:
        daemon.wait_for_sockets()
        held_requests.info_seconds(API)
        path, body = flood_body(kind)
        body_file = vz.scratch / "body.json"
        body_file.write_text(json.dumps(body))
        before = daemon.log_path.stat().st_size
        probe = held_requests.RootProbe(API)
        flood = subprocess.run([sys.executable, "-c", FLOOD, API, str(FLOODER), "4", str(SECONDS), path,
                                str(body_file)], capture_output=True, text=True, timeout=SECONDS + 120)
        slowest = probe.stop()
        assert int(flood.stdout) > 0, flood
        added = daemon.log_path.stat().st_size - before
        assert added < 2 * MIB, daemon.log_summary(20)
        assert slowest < 1, slowest
        # The records dropped are told, as the daemon's own.
        log = daemon.log()
        assert "Dropped log records made for a user beyond its share of the log" in log, daemon.log_summary(20)
        assert f"uid: {FLOODER}, dropped: " in log
    finally:
        daemon.shut_down()


def test_text_a_user_sends_is_cut_and_escaped_in_roots_log(vz):
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info")
    try:
        daemon.wait_for_sockets()
        system = "x86_64-linux\u202e\u2028\u2066" + "y" * 100_000
        assert api("POST", "/admin/experimental/nlb/setup", {"system": system}, user=1000)[0] == 400
        log = daemon.log()
        assert 'system: "x86_64-linux\\u{202e}\\u{2028}\\u{2066}yyy' in log, daemon.log_summary(5)
        # The value's debug form: in quotes.
        assert f"(cut, {len(system.encode()) + 2} bytes in all)" in log
        for raw in ("\u202e", "\u2028", "\u2066"):
            assert raw not in log
        assert "y" * 5000 not in log
    finally:
        daemon.shut_down()
