#!/usr/bin/python3
"""The API server's memory while unprivileged local users hold requests that
never end, or replies they never take, and after they leave.

The server remembers 10,000 events, so that GET /events/recent is answered
with about 4 MB. For each attack of tests/e2e/held_requests.py (unfinished
HTTP/2 heads with a 60,000-byte :path, HTTP/1.1 bodies and HTTP/2 bodies held
one byte short of their end: four users, uids 65534, 1000, 1001, 1002; HTTP/2
streams with a window of 0 and HTTP/1.1 connections asking /events/recent and
never reading the reply: two users, 65534 and 1000) the users attack the
server one after the other with CONNECTIONS connections each. Reports the
server's resident set size (VmRSS) idle, with every attacker holding, and one
and 60 seconds after they all left; and the slowest of root's GET /info
meanwhile.

Usage (as root; the attackers run as other users):

    bench/api_memory_attack.py <build dir with VZ_BENCH=ON> [CONNECTIONS [ATTACK...]]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import held_requests  # noqa: E402

USERS = (65534, 1000, 1001, 1002)
REPLY_USERS = USERS[:2]
REMEMBERED = 10_000


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
    raise KeyError("VmRSS")


def run(server_bin, kind, connections):
    work = Path(tempfile.mkdtemp(prefix="vz-api-memory-"))
    server = subprocess.Popen([server_bin, work, str(REMEMBERED), "0"], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        api = work / "api.socket"
        os.chmod(work, 0o755)
        os.chmod(api, 0o666)
        probe = held_requests.RootProbe(api)
        time.sleep(1)
        idle = rss_mib(server.pid)
        peers = []
        for uid in REPLY_USERS if kind.endswith("-replies") else USERS:
            peers.append(held_requests.start(api, uid, kind, connections))
        held = rss_mib(server.pid)
        slowest = probe.stop()
        held_requests.stop(peers)
        time.sleep(1)
        after_1s = rss_mib(server.pid)
        time.sleep(59)
        after_60s = rss_mib(server.pid)
        print(f"{kind:10} idle {idle:5} MiB  held {held:5} MiB  after 1 s {after_1s:5} MiB  "
              f"after 60 s {after_60s:5} MiB  root's slowest /info {slowest:.3f} s", flush=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work)


def main():
    if len(sys.argv) < 2 or os.getuid() != 0:
        raise SystemExit(__doc__)
    connections = int(sys.argv[2]) if len(sys.argv) >= 3 else 128
    kinds = sys.argv[3:] or held_requests.ATTACKS
    server_bin = Path(sys.argv[1]) / "bench" / "api_bench_server"
    for kind in kinds:
        run(server_bin, kind, connections)


if __name__ == "__main__":
    main()
