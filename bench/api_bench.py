#!/usr/bin/python3
"""Whole-process benchmarks of the local API, each next to its baseline in
one run:

  1. GET /info against nginx serving the same JSON from a static file on a
     Unix socket: per-request latency (p50/p99) from Python's http.client, and
     1,000 sequential keep-alive requests in one curl over HTTP/1.1 and
     requests over HTTP/2 with prior knowledge (wall time, p50/p99 of curl's
     time_total; see curl_run), and the same number on one HTTP/2 connection
     from python3-h2 (see h2_run);
  2. GET /events/recent with 10,000 remembered events against nginx serving
     the same bytes, measured the same ways;
  3. logger ingestion of 1,000,000 realistic Nix log lines (45% msg, 25%
     start, 24% stop, 5% result 101, 1% result 110) until the last event is
     remembered, against socat writing the same file into a plain sink.

Sections 1 and 2 run in ROUNDS side-by-side rounds (5 unless given); the
closing table gives the median over the rounds of each wall-time ratio to
nginx: curl's keep-alive HTTP/1.1 connection and python3-h2's HTTP/2
connection, each against nginx over the same protocol, and the ratio of
http.client's median request time over HTTP/1.1.

With VZ_BENCH_QUICK=1 in the environment the HTTP/2 runs of one curl per
request (slow, and dominated by curl's start-up) are left out.

Usage: bench/api_bench.py <build dir with VZ_BENCH=ON> [ROUNDS]   (a release
build: VZ_BUILD_DIR=build-release scripts/build -DCMAKE_BUILD_TYPE=Release)
"""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h2.config
import h2.connection
import h2.events

REQUESTS = 3000
RECENT_REQUESTS = 200
CURL_REQUESTS = 1000
CURL_RECENT_REQUESTS = 50
LINES = 1_000_000
REMEMBERED = 10_000
QUICK = os.environ.get("VZ_BENCH_QUICK") == "1"


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def wait_for(path, timeout=20):
    deadline = time.monotonic() + timeout
    while not Path(path).exists():
        if time.monotonic() > deadline:
            raise SystemExit(f"{path} did not appear")
        time.sleep(0.01)


def latencies(socket_path, target, count):
    """Per-request latencies in microseconds over one keep-alive connection."""
    conn = UnixConnection(socket_path)
    body = b""
    out = []
    for _ in range(count + 20):
        start = time.perf_counter()
        conn.request("GET", target)
        reply = conn.getresponse()
        body = reply.read()
        out.append((time.perf_counter() - start) * 1e6)
        assert reply.status == 200, reply.status
    conn.close()
    return out[20:], body


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def start_nginx(work, files):
    locations = "".join(
        f"location = {target} {{ default_type application/json; alias {path}; }}\n"
        for target, path in files.items())
    conf = work / "nginx.conf"
    conf.write_text(f"""
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  keepalive_requests 1000000;
  server {{
    listen unix:{work}/nginx.socket;
    {locations}
  }}
  server {{
    listen unix:{work}/nginx-h2.socket http2;
    {locations}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)], stderr=subprocess.DEVNULL)
    wait_for(work / "nginx.socket")
    return proc


def log_lines(path):
    """1,000,000 lines in the proportions of a real build log (per 100 lines:
    45 msg, 25 start, 24 stop, 5 result 101, 1 result 110), the last line a
    build result; returns the number of events."""
    drv = "7dnllvzjlvq8rqka328kq3j03lfriqx5-hello-2.12.1"
    events = 0
    with open(path, "w") as f:
        for i in range(LINES):
            kind = i % 100
            if kind == 99 or i == LINES - 1:
                events += 1
                f.write(json.dumps({
                    "action": "result", "id": i, "type": 110,
                    "payload": {"path": {"drvPath": drv + ".drv", "outputs": ["out"]}, "success": True,
                                "status": "Built", "startTime": 1700000000, "stopTime": 1700000042,
                                "builtOutputs": {"out": {"outPath": drv, "signatures": []}}}},
                    separators=(",", ":")) + "\n")
            elif kind < 45:
                f.write(f'{{"action":"msg","level":3,"msg":"checking for {i}.h... yes (cached in config.cache)"}}\n')
            elif kind < 70:
                f.write(f'{{"action":"start","id":{i},"level":4,"parent":{i - 1},"text":"building \'/nix/store/{drv}.drv\'",'
                        f'"type":105,"fields":["/nix/store/{drv}.drv","",1,1]}}\n')
            elif kind < 94:
                f.write(f'{{"action":"stop","id":{i}}}\n')
            else:
                f.write(f'{{"action":"result","fields":["gcc -O2 -c src/file{i}.c -o file{i}.o"],"id":{i},"type":101}}\n')
    return events


def report(name, ours, baseline, unit):
    print(flush=True, *[f"{name:<44} veltrane-zivi {ours:>10.1f} {unit:<4}  baseline {baseline:>10.1f} {unit:<4}  "
          f"ratio {ours / baseline:6.2f}"])


def curl_run(socket_path, target, count, http2):
    """`count` sequential requests: wall seconds and per-request time_total in
    microseconds. Over HTTP/1.1 one curl sends them all on one keep-alive
    connection. curl 7.88 cannot reuse an HTTP/2 prior-knowledge connection
    over a Unix socket (every request after the first fails with "Error in the
    HTTP2 framing layer", against nginx too), so over HTTP/2 each request is
    one curl with a connection of its own; the wall time then counts curl's
    start-up, time_total does not."""
    args = ["curl", "-s", "--unix-socket", socket_path, "-w", "%{http_code} %{time_total}\\n"]
    start = time.perf_counter()
    if http2:
        out = "".join(subprocess.run([*args, "-o", "/dev/null", "--http2-prior-knowledge", f"http://localhost{target}"],
                                     capture_output=True, text=True).stdout for _ in range(count))
    else:
        config = "".join(f'url = "http://localhost{target}"\noutput = "/dev/null"\n' for _ in range(count))
        out = subprocess.run([*args, "-K", "-"], input=config, capture_output=True, text=True).stdout
    wall = time.perf_counter() - start
    results = [line.split() for line in out.splitlines()]
    assert len(results) == count and all(code == "200" for code, _ in results), out[-500:]
    return wall, [float(t) * 1e6 for _, t in results]


def h2_run(path, target, count):
    """`count` sequential requests on one HTTP/2 prior-knowledge connection
    (python3-h2): wall seconds and per-request microseconds. The same client
    for both servers, since curl cannot reuse such a connection."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.increment_flow_control_window(2**30 - 65535)
    sock.sendall(conn.data_to_send())
    times = []
    start = time.perf_counter()
    for _ in range(count):
        t0 = time.perf_counter()
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", target)], end_stream=True)
        sock.sendall(conn.data_to_send())
        done = False
        status = None
        size = 0
        while not done:
            data = sock.recv(1 << 20)
            if not data:
                raise RuntimeError("closed")
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers)[":status"]
                elif isinstance(ev, h2.events.DataReceived):
                    size += len(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    done = True
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
        assert status == "200", status
        times.append((time.perf_counter() - t0) * 1e6)
    wall = time.perf_counter() - start
    sock.close()
    return wall, times


def report_curl(name, ours, baseline):
    """One line of wall time and one of p50/p99 per request."""
    (ours_wall, ours_each), (base_wall, base_each) = ours, baseline
    report(f"  {name}: wall", ours_wall * 1000, base_wall * 1000, "ms")
    report(f"  {name}: p50", percentile(ours_each, 50), percentile(base_each, 50), "us")
    report(f"  {name}: p99", percentile(ours_each, 99), percentile(base_each, 99), "us")


def curl_pairs(work, target, count):
    """curl over HTTP/1.1 and HTTP/2 against nginx over the same protocol and
    (the goal's baseline) HTTP/2 against nginx over HTTP/1.1. Returns the
    wall-time ratios of one keep-alive connection per protocol."""
    ours = str(work / "api.socket")
    nginx1, nginx2 = str(work / "nginx.socket"), str(work / "nginx-h2.socket")
    print(f"GET {target}, {count} sequential requests with curl")
    h1 = curl_run(ours, target, count, False), curl_run(nginx1, target, count, False)
    report_curl("HTTP/1.1 vs nginx HTTP/1.1", *h1)
    if not QUICK:
        h2 = curl_run(ours, target, count, True), curl_run(nginx2, target, count, True)
        report_curl("HTTP/2   vs nginx HTTP/2", *h2)
        report_curl("HTTP/2   vs nginx HTTP/1.1", h2[0], h1[1])
    one = h2_run(ours, target, count), h2_run(nginx2, target, count)
    report_curl("HTTP/2 one connection (h2) vs nginx HTTP/2", *one)
    report_curl("HTTP/2 one connection (h2) vs nginx HTTP/1.1 (curl)", one[0], h1[1])
    return {"HTTP/1.1": h1[0][0] / h1[1][0], "HTTP/2": one[0][0] / one[1][0]}


def api_round(work, info, recent):
    """One round of sections 1 and 2; the ratios of curl_pairs per target."""
    ours, _ = latencies(str(work / "api.socket"), "/info", REQUESTS)
    base, base_body = latencies(str(work / "nginx.socket"), "/info", REQUESTS)
    assert base_body == info
    print(f"GET /info, {REQUESTS} requests on one keep-alive connection (Python http.client on both)")
    report("  p50", percentile(ours, 50), percentile(base, 50), "us")
    report("  p99", percentile(ours, 99), percentile(base, 99), "us")
    ratios = {"/info": curl_pairs(work, "/info", CURL_REQUESTS)}
    ratios["/info"]["HTTP/1.1 p50"] = percentile(ours, 50) / percentile(base, 50)

    ours, _ = latencies(str(work / "api.socket"), "/events/recent", RECENT_REQUESTS)
    base, base_body = latencies(str(work / "nginx.socket"), "/events/recent", RECENT_REQUESTS)
    assert base_body == recent and len(json.loads(recent)) == REMEMBERED
    print(f"GET /events/recent, {REMEMBERED} events ({len(recent)} bytes), {RECENT_REQUESTS} requests")
    report("  p50", percentile(ours, 50), percentile(base, 50), "us")
    report("  p99", percentile(ours, 99), percentile(base, 99), "us")
    ratios["/events/recent"] = curl_pairs(work, "/events/recent", CURL_RECENT_REQUESTS)
    ratios["/events/recent"]["HTTP/1.1 p50"] = percentile(ours, 50) / percentile(base, 50)
    return ratios


def report_medians(rounds):
    print(f"Median over {len(rounds)} rounds of the ratio to nginx (one keep-alive connection; wall time, "
          "and http.client's p50)")
    for target in ("/info", "/events/recent"):
        cells = "  ".join(f"{protocol} {statistics.median(r[target][protocol] for r in rounds):5.2f}"
                          for protocol in ("HTTP/1.1", "HTTP/2", "HTTP/1.1 p50"))
        print(f"  GET {target:<16} {cells}")


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    round_count = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    server_bin = Path(sys.argv[1]) / "bench" / "api_bench_server"
    work = Path(tempfile.mkdtemp(prefix="vz-api-bench-"))
    work.chmod(0o755)  # nginx's worker reads the files as another user
    procs = []
    try:
        # 1 and 3: one server with 10,000 remembered events, one nginx.
        server = subprocess.Popen([server_bin, work, str(REMEMBERED), "0"], stdout=subprocess.PIPE, text=True)
        procs.append(server)
        assert server.stdout.readline().strip() == "ready"
        _, info = latencies(str(work / "api.socket"), "/info", 1)
        _, recent = latencies(str(work / "api.socket"), "/events/recent", 1)
        (work / "info.json").write_bytes(info)
        (work / "recent.json").write_bytes(recent)
        nginx = start_nginx(work, {"/info": work / "info.json", "/events/recent": work / "recent.json"})
        procs.append(nginx)

        rounds = []
        for i in range(round_count):
            print(f"-- round {i + 1} of {round_count}")
            rounds.append(api_round(work, info, recent))
        report_medians(rounds)
        for p in (server, nginx):
            p.terminate()
            p.wait()
        procs.clear()

        # 2: ingestion.
        lines = work / "lines.jsonl"
        events = log_lines(lines)
        size = lines.stat().st_size
        (work / "ingest").mkdir()
        counter = subprocess.Popen([server_bin, work / "ingest", "0", str(events)], stdout=subprocess.PIPE, text=True)
        procs.append(counter)
        assert counter.stdout.readline().strip() == "ready"
        start = time.perf_counter()
        subprocess.run(["socat", "-u", f"FILE:{lines}", f"UNIX-CONNECT:{work}/ingest/logger.socket"], check=True)
        done = counter.stdout.readline().strip()
        ours = time.perf_counter() - start
        assert done == f"counted {events}", done
        counter.wait()

        sink = subprocess.Popen(["socat", "-u", f"UNIX-LISTEN:{work}/sink.socket", "OPEN:/dev/null"])
        procs.append(sink)
        wait_for(work / "sink.socket")
        start = time.perf_counter()
        subprocess.run(["socat", "-u", f"FILE:{lines}", f"UNIX-CONNECT:{work}/sink.socket"], check=True)
        sink.wait()
        base = time.perf_counter() - start
        print(f"Logger ingestion of {LINES} lines ({size / 1e6:.0f} MB, {events} events) vs socat into a sink")
        report("  wall time", ours * 1000, base * 1000, "ms")
        print(f"  lines per second: veltrane-zivi {LINES / ours:,.0f}, socat sink {LINES / base:,.0f}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
