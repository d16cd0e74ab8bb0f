#!/usr/bin/env python3
"""GET /status against the daemon compared with the service request it makes.

Runs inside the end-to-end sandbox (private mount and network namespace):

    tests/e2e/sandbox /usr/bin/python3 bench/auth_status.py <build dir>

1. Logged in with a static token, the mean time of GET /status over the API
   socket next to a direct GET of the loopback fake service's /token/status
   with the same token (both measured by curl's own time_total), so the
   difference is the daemon's own overhead.
2. With the fake service answering /token/status after 2 s, the wall time of
   50 concurrent GET /status requests (expected: about 2 s, not 50 x 2 s).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import Program, RunningDaemon  # noqa: E402
from test_auth import API_SOCKET, OWNER, NETRC, FakeCache, FakeService, api, wait_for  # noqa: E402

ROUNDS = 200
CONCURRENT = 50
SLOW_SERVICE_S = 2.0


def curl_time(*args):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}", *args],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


def summary(samples):
    samples = sorted(samples)
    return (f"mean {statistics.mean(samples) * 1000:7.3f} ms  median {statistics.median(samples) * 1000:7.3f} ms  "
            f"p95 {samples[int(len(samples) * 0.95)] * 1000:7.3f} ms")


def main():
    build_dir = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    os.environ.setdefault("VZ_BIN", str(build_dir / "src/main/veltrane-zivi"))
    service, cache = FakeService(), FakeCache()
    service.accepted = {"good": OWNER}
    scratch = Path(tempfile.mkdtemp())
    program = Program(scratch)
    program.env.update({"TARNWICK_API_ADDR": service.url, "TARNWICK_CACHE_ADDR": cache.url,
                        "AWS_EC2_METADATA_DISABLED": "true"})
    daemon = RunningDaemon(program, "/usr/bin", "veltrane_zivi=warn")
    try:
        daemon.wait_for_sockets()
        wait_for(NETRC.exists, "the netrc")
        assert api("POST", "/auth/login", {"token": "good"}) == (200, "")

        status_url = "http://localhost/status"
        direct_url = f"{service.url}/token/status"
        for _ in range(10):  # warm-up
            curl_time("--unix-socket", API_SOCKET, status_url)
            curl_time("-H", "Authorization: Bearer good", direct_url)
        via_daemon, direct = [], []
        for _ in range(ROUNDS):
            via_daemon.append(curl_time("--unix-socket", API_SOCKET, status_url))
            direct.append(curl_time("-H", "Authorization: Bearer good", direct_url))
        print(f"GET /status via the daemon ({ROUNDS} rounds):      {summary(via_daemon)}")
        print(f"GET /token/status direct ({ROUNDS} rounds):        {summary(direct)}")
        print(f"daemon overhead (mean difference):            "
              f"{(statistics.mean(via_daemon) - statistics.mean(direct)) * 1000:7.3f} ms")

        service.status_delay = SLOW_SERVICE_S
        start = time.monotonic()
        with ThreadPoolExecutor(CONCURRENT) as pool:
            results = list(pool.map(lambda _: api("GET", "/status", timeout=30), range(CONCURRENT)))
        wall = time.monotonic() - start
        assert all(code == 200 and '"logged-in"' in text for code, text in results), results[:3]
        print(f"{CONCURRENT} concurrent GET /status, service slow by {SLOW_SERVICE_S:.0f} s: wall {wall:.3f} s")
    finally:
        daemon.stop()
        service.close()
        cache.close()


if __name__ == "__main__":
    main()
