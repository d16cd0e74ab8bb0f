"""Recent events larger than a user's share of what the daemon holds for its
requests: every user still reads them (the reply is sent piece by piece),
and the memory of them is bounded in bytes, not only in number."""

import json
import socket
import subprocess
import time

import pytest

from test_api import LOGGER, PROTOCOLS, curl

API = "/run/veltrane-zivi.socket"
USER = 65534
MIB = 1024 * 1024
# What the daemon keeps of the recent events, at most (the README says so),
# and the largest event sent here.
KEPT_BYTES = 16 * MIB
LINES = 200
OUTPUTS = 2_800  # about 177 KB a line
HASH = "7dnllvzjlvq8rqka328kq3j03lfriqx5"


def many_outputs_line(number):
    outputs = {f"out{n}": {"outPath": f"{HASH}-many-{number}-output-{n:05}", "signatures": []}
               for n in range(OUTPUTS)}
    payload = {"path": {"drvPath": f"{HASH}-many-{number}.drv", "outputs": list(outputs)}, "success": True,
               "status": "Built", "startTime": 1700000000, "stopTime": 1700000042, "builtOutputs": outputs}
    return json.dumps({"action": "result", "id": number, "type": 110, "payload": payload}) + "\n"


def users_recent(path, protocol):
    proc = subprocess.run(["setpriv", "--reuid", str(USER), "--regid", str(USER), "--clear-groups",
                           "curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--max-time", "120", "--unix-socket",
                           API, *PROTOCOLS[protocol], f"http://localhost{path}"],
                          capture_output=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    body, _, status = proc.stdout.rpartition(b"\n")
    return int(status), body


def test_users_read_recent_events_past_their_share_and_the_memory_is_bounded_in_bytes(daemon):
    lines = [many_outputs_line(n) for n in range(LINES)]
    assert sum(map(len, lines)) > 32 * MIB and max(map(len, lines)) > 170_000
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as logger:
        logger.connect(LOGGER)
        for line in lines:
            logger.sendall(line.encode())
    last = f"/nix/store/{HASH}-many-{LINES - 1}.drv"
    deadline = time.monotonic() + 120
    while True:
        status, _, body = curl("http://localhost/events/recent", timeout=120)
        if last in body or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert status == 200
    for protocol in PROTOCOLS:
        for path in ("/events/recent", "/events/recent?since=2001-01-01T00:00:00Z"):
            status, users = users_recent(path, protocol)
            assert status == 200, (protocol, path, users[:200])
            assert users.decode() == body, (protocol, path)
    kept = json.loads(body)
    assert kept[-1]["drv"] == last
    assert len(body) <= KEPT_BYTES, len(body)
    # The newest are kept, in order, up to the bound.
    drvs = [event["drv"] for event in kept]
    first = LINES - len(drvs)
    assert drvs == [f"/nix/store/{HASH}-many-{n}.drv" for n in range(first, LINES)]
    assert first > 0 and len(body) > KEPT_BYTES - 2 * MIB
