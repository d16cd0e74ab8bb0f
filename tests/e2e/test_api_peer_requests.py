"""How the API server answers what unprivileged peers ask in ways a client
may: a request followed at once by the end of what the peer sends, a body
sent only once the server invites it, a shared fresh version check whose
first caller leaves, many short connections from several users at once."""

import json
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from conftest import RunningDaemon, flood_outcome
from test_api_fresh_checks import PEER_BASICS
from test_auth import FakeHttp

API = "/run/veltrane-zivi.socket"

# As nobody over HTTP/2: GET /info, its end of stream, then shutdown(SHUT_WR);
# prints the status and body the server sent before closing.
HALF_CLOSE = PEER_BASICS + r"""
import json
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.settimeout(10)
sock.connect(sys.argv[1])
sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
             + frame(1, 5, 1, b"\x82\x86" + literal(4, "/info") + literal(1, "localhost")))
sock.shutdown(socket.SHUT_WR)
status, body = None, b""
try:
    while True:
        length, kind, flags, stream = struct.unpack(">IBBI", b"\0" + read(sock, 9))
        payload = read(sock, length)
        if kind == 1 and stream == 1:
            status = payload[:1]
        if kind == 0 and stream == 1:
            body += payload
except (ConnectionError, OSError):
    pass
print(json.dumps({"status": status.hex() if status else None, "body": body.decode()}))
"""

# As nobody over HTTP/1.1: a POST whose head asks to be invited before the
# body; prints the first line the server sends within argv[2] seconds, then
# the body is sent and the final status line printed.
EXPECT_CONTINUE = PEER_BASICS + r"""
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.sendall(b"POST /info HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             b"Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")
sock.settimeout(float(sys.argv[2]))
reply = sock.makefile("rb")
try:
    print(reply.readline().decode().strip())
except socket.timeout:
    print("no interim answer")
    reply = sock.makefile("rb")
sock.settimeout(10)
sock.sendall(b"{}")
line = reply.readline().decode().strip()
while line in ("", "HTTP/1.1 100 Continue"):
    line = reply.readline().decode().strip()
print(line)
"""

# As nobody over HTTP/2: GET /info?fresh=true, then after argv[2] seconds a
# reset of that stream; prints "reset".
LEAVING_LEADER = PEER_BASICS + r"""
import time
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
             + frame(1, 5, 1, b"\x82\x86" + literal(4, "/info?fresh=true") + literal(1, "localhost")))
time.sleep(float(sys.argv[2]))
sock.sendall(frame(3, 0, 1, struct.pack(">I", 8)))
print("reset", flush=True)
sys.stdin.read()
"""


def as_nobody(script, *args):
    return subprocess.run([sys.executable, "-c", script, API, *args], capture_output=True, text=True, timeout=60)


def test_an_http2_peer_that_half_closes_after_its_request_is_answered(daemon):
    run = as_nobody(HALF_CLOSE)
    assert run.returncode == 0, run.stderr
    answer = json.loads(run.stdout)
    # 0x88: the indexed field ":status: 200".
    assert answer["status"] == "88", answer
    assert json.loads(answer["body"])["version"], answer


def test_a_client_that_waits_for_the_invitation_to_send_its_body_gets_it(daemon):
    run = as_nobody(EXPECT_CONTINUE, "5")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["HTTP/1.1 100 Continue", "HTTP/1.1 405 Method Not Allowed"], run.stdout


def test_short_connections_from_several_users_and_root_at_once_are_every_one_answered(daemon):
    # A connection closed just before another is accepted leaves its
    # descriptor number, and the event loop's record of it, to the next one.
    users = (1001, 1002, 0)
    with ThreadPoolExecutor(len(users)) as pool:
        outcomes = dict(zip(users, pool.map(lambda user: flood_outcome(API, "/info", 10, 6, user), users)))
    for user, (answered, unanswered) in outcomes.items():
        assert answered > 0 and unanswered == 0, outcomes
    assert "ERROR" not in daemon.log(), daemon.log_summary()


class SlowInstallHost(FakeHttp):
    """Answers the first version request at once with 1.0.0, every later one
    with 9.9.9 after two seconds."""

    def route(self, method, path, headers, body):
        if len(self.requests) == 1:
            return 200, {"version": "1.0.0"}
        time.sleep(2)
        return 200, {"version": "9.9.9"}


def root_latest_version(fresh):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(30)
        sock.connect(API)
        query = b"?fresh=true" if fresh else b""
        sock.sendall(b"GET /info%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % query)
        reply = b""
        while piece := sock.recv(65536):
            reply += piece
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), reply[:200]
    return json.loads(body)["latest_version"]


def test_a_fresh_check_whose_first_caller_leaves_goes_on_for_root(vz):
    host = SlowInstallHost()
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug",
                           extra_args=["--install-veltrane-systems-addr", host.url])
    leader = None
    try:
        daemon.wait_for_sockets()
        # The check the daemon makes as it starts.
        deadline = time.monotonic() + 30
        while root_latest_version(fresh=False) != "1.0.0" and time.monotonic() < deadline:
            time.sleep(0.2)
        seen = len(host.requests)
        leader = subprocess.Popen([sys.executable, "-c", LEAVING_LEADER, API, "0.5"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        while len(host.requests) == seen:
            time.sleep(0.05)
        # Root's check waits on the one under way, which goes on after its
        # first caller reset its request 0.5 s in.
        assert root_latest_version(fresh=True) == "9.9.9"
        assert leader.stdout.readline() == "reset\n"
    finally:
        if leader:
            leader.kill()
            leader.wait()
        daemon.shut_down()
        host.close()
