#!/usr/bin/python3
"""The API server's memory under peers that do not read: one HTTP/2
connection opens 100 /events streams with a flow-control window of 0, then
EVENTS built-path events are fed through the logger socket at about 2,000
a second. Prints the
server's resident set size (VmRSS) before and after, its peak (VmHWM), and
its thread count after.

Usage: bench/api_lag_rss.py <build dir with VZ_BENCH=ON> [EVENTS]
"""

import json
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.settings

STREAMS = 100


def status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) // 1024
    raise KeyError(key)


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    events = int(sys.argv[2]) if len(sys.argv) == 3 else 10_000
    server_bin = Path(sys.argv[1]) / "bench" / "api_bench_server"
    work = Path(tempfile.mkdtemp(prefix="vz-api-lag-"))
    server = subprocess.Popen([server_bin, work, "0", "0"], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(str(work / "api.socket"))
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        conn.initiate_connection()
        for _ in range(STREAMS):
            conn.send_headers(conn.get_next_available_stream_id(),
                              [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/events")],
                              end_stream=True)
        sock.sendall(conn.data_to_send())
        time.sleep(1)
        before = status(server.pid, "VmRSS")
        drv = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1"
        # Fed at about 2,000 events a second, slowly enough that a stream
        # which pulls every event as it comes does not lag.
        logger = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        logger.connect(str(work / "logger.socket"))
        for start in range(0, events, 20):
            logger.sendall("".join(json.dumps({
                "action": "result", "id": i, "type": 110,
                "payload": {"path": {"drvPath": f"{drv}-{i}.drv", "outputs": ["out"]}, "success": True,
                            "status": "Built", "startTime": 1700000000, "stopTime": 1700000042,
                            "builtOutputs": {"out": {"outPath": drv, "signatures": []}}}},
                separators=(",", ":")) + "\n" for i in range(start, min(events, start + 20))).encode())
            time.sleep(0.01)
        logger.close()
        time.sleep(2)
        after = status(server.pid, "VmRSS")
        threads = len(list(Path(f"/proc/{server.pid}/task").iterdir()))
        print(f"{STREAMS} /events streams with window 0, {events} events: "
              f"RSS {before} MB before the events, {after} MB after, peak {status(server.pid, 'VmHWM')} MB, "
              f"{threads} threads")
        sock.close()
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
