"""Telemetry through the default transport: the service found through DNS SRV
records served by dnsmasq (the sandbox's resolver), reached over TLS with a
test CA installed as the sandbox's system bundle, zstd bodies, the fallback."""

import http.server
import json
import os
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest
from conftest import RunningDaemon

INSTALL_HOST = "install.veltrane.systems"
SRV_NAME = f"_orlimar_ivs._tcp.{INSTALL_HOST}"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CHECKIN_REPLY = {"options": {}, "server_options": {"compression_algorithms": ["zstd", "identity"]}}


def _bind_over(source: Path, target: str):
    """Bind-mounts `source` over `target` (its final path) inside the sandbox;
    returns the path to unmount."""
    real = os.path.realpath(target)
    Path(real).parent.mkdir(parents=True, exist_ok=True)
    if not os.path.exists(real):
        Path(real).touch()
    subprocess.run(["mount", "--bind", str(source), real], check=True)
    return real


class _Service:
    """The telemetry service on loopback TLS ports: stores every request and
    answers 415 to zstd bodies while `refuse_zstd` is set."""

    def __init__(self, scratch: Path, cert: Path, key: Path, ports):
        self.requests = []
        self.refuse_zstd = False
        self.lock = threading.Lock()
        self.scratch = scratch
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                encoding = self.headers.get("Content-Encoding")
                with service.lock:
                    index = len(service.requests)
                    stored = service.scratch / f"body-{index}"
                    stored.write_bytes(body)
                    service.requests.append(
                        {"port": self.server.server_address[1], "path": self.path, "encoding": encoding,
                         "type": self.headers.get("Content-Type"), "host": self.headers.get("Host"),
                         "body": stored})
                    refuse = service.refuse_zstd and encoding == "zstd"
                if refuse:
                    self.send_response(415)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                reply = json.dumps(CHECKIN_REPLY).encode() if self.path == "/check-in" else b""
                self.send_response(200 if reply else 204)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.servers = []
        for port in ports:
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
            server.daemon_threads = True
            server.socket = context.wrap_socket(server.socket, server_side=True)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


def _make_certificates(d: Path):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Telemetry Test CA",
            "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={INSTALL_HOST}",
            "-keyout", str(d / "server.key"), "-out", str(d / "server.csr"))
    (d / "ext").write_text(f"subjectAltName=DNS:{INSTALL_HOST},DNS:*.{INSTALL_HOST}\n")
    openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.crt"), "-CAkey", str(d / "ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", str(d / "ext"), "-out", str(d / "server.crt"))


class _Dns:
    """dnsmasq on 127.0.0.1:53, the sandbox's only resolver."""

    def __init__(self, scratch: Path):
        self.scratch = scratch
        self.log = scratch / "dnsmasq.log"
        self.proc = None

    def start(self, *records, ttl=600):
        self.stop()
        self.log.write_text("")
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root", "--pid-file=",
                f"--local=/{INSTALL_HOST}/", f"--local-ttl={ttl}", "--log-queries",
                f"--log-facility={self.log}", f"--host-record={INSTALL_HOST},127.0.0.1",
                f"--host-record=a.{INSTALL_HOST},127.0.0.1", f"--host-record=b.{INSTALL_HOST},127.0.0.1",
                f"--host-record=c.{INSTALL_HOST},127.0.0.1", *records]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while "started" not in self.log.read_text():
            assert self.proc.poll() is None, self.proc.stderr.read()
            assert time.monotonic() < deadline, "dnsmasq did not start"
            time.sleep(0.05)

    def srv_queries(self):
        return [line for line in self.log.read_text().splitlines() if f"query[SRV] {SRV_NAME}" in line]

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None


@pytest.fixture
def srv_world(tmp_path):
    _make_certificates(tmp_path)
    (tmp_path / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    mounted = [_bind_over(tmp_path / "resolv.conf", "/etc/resolv.conf"),
               _bind_over(tmp_path / "ca.crt", SYSTEM_BUNDLE)]
    service = _Service(tmp_path, tmp_path / "server.crt", tmp_path / "server.key", (443, 8444, 8445))
    dns = _Dns(tmp_path)
    try:
        yield service, dns
    finally:
        dns.stop()
        service.stop()
        for path in reversed(mounted):
            subprocess.run(["umount", path], check=True)


def _srv(target, port, priority, weight):
    return f"--srv-host={SRV_NAME},{target}.{INSTALL_HOST},{port},{priority},{weight}"


def _default_transport(vz, *args):
    return vz.run(*args, env={"ORLIMAR_IVS_TRANSPORT": None, "VELTRANE_NIX_LOG": "orlimar_srv=trace,info"})


def _body(request):
    if request["encoding"] == "zstd":
        return subprocess.run(["zstd", "-d", "-c", str(request["body"])], check=True, capture_output=True).stdout
    return request["body"].read_bytes()


def _batches(requests):
    return [json.loads(_body(r)) for r in requests if r["path"] == "/events/batch"]


def test_batches_go_compressed_to_the_first_srv_target_that_answers(vz, srv_world):
    service, dns = srv_world
    # a (priority 10) refuses connections; b (20) answers, c (30) would too;
    # evil.example (0) lies outside the allowed suffixes.
    dns.start(_srv("a", 8443, 10, 5), _srv("b", 8444, 20, 0), _srv("c", 8445, 30, 0),
              f"--srv-host={SRV_NAME},evil.example,8444,0,1")
    run = _default_transport(vz, "version")
    requests = service.take()
    assert requests, run
    assert {r["port"] for r in requests} == {8444}, (requests, run.stderr[-3000:])
    batches = _batches(requests)
    assert any(e["name"] == "begin" for b in batches for e in b["batch"]), batches
    submitted = [r for r in requests if r["path"] == "/events/batch"]
    assert all(r["encoding"] == "zstd" and r["type"] == "application/json" for r in submitted), submitted
    assert "Rejecting SRV record because it is not allowed by the allowed suffixes" in run.stderr
    # Every exchange of the process came from one lookup.



def _daemon_exchanges(vz, service, dns):
    """Runs the daemon on the default transport until it has checked in, stops
    it (its last batch goes out) and returns what the service received, with
    the SRV queries dnsmasq had seen when the check-in arrived."""
    vz.env.pop("ORLIMAR_IVS_TRANSPORT")
    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=info,orlimar_srv=trace")
    try:
        daemon.wait_for_sockets()
        deadline = time.monotonic() + 30
        while not any(r["path"] == "/check-in" for r in service.requests):
            assert time.monotonic() < deadline, daemon.log_summary()
            time.sleep(0.05)
        answered = dns.srv_queries()
    finally:
        daemon.stop()
    requests = service.take()
    assert {r["path"] for r in requests} == {"/check-in", "/events/batch"}, (requests, daemon.log_summary())
    return requests, answered


@pytest.mark.parametrize("ttl", [600, 0])
def test_one_lookup_serves_every_exchange_until_the_answer_expires(vz, srv_world, ttl):
    service, dns = srv_world
    dns.start(_srv("b", 8444, 10, 1), ttl=ttl)
    requests, answered = _daemon_exchanges(vz, service, dns)
    queries = dns.srv_queries()
    if ttl:
        # The check-in went to the SRV target, so an answer was in by then.
        # Lookups that found the cache empty at the same moment may each have
        # asked (the first check-in and the start-up flush do), but once an
        # answer is stored nothing asks again until it expires: the batches
        # sent later, the last one at the stop, come from the cache.
        assert 1 <= len(answered) <= 2, (answered, requests)
        assert queries == answered, (queries, answered, requests)
    else:
        assert len(queries) == len(requests), (queries, requests)
    # The check-in carries the daemon's snapshot, compressed like the batches.
    checkin = next(r for r in requests if r["path"] == "/check-in")
    assert checkin["encoding"] == "zstd"
    body = json.loads(subprocess.run(["zstd", "-d", "-c", str(checkin["body"])], check=True,
                                     capture_output=True).stdout)
    text = json.dumps(body)
    for key in ("nix_option_eval_cores", "codesign", "process_guid", "thermal_state", "$device_model"):
        assert f'"{key}"' in text, body


def test_a_415_makes_the_batch_go_again_uncompressed(vz, srv_world):
    service, dns = srv_world
    dns.start(_srv("b", 8444, 10, 1))
    service.refuse_zstd = True
    _default_transport(vz, "version")
    requests = service.take()
    # Whichever goes first (the check-in or the batch) is sent compressed and
    # refused, which withdraws zstd; a refused batch is repeated uncompressed
    # with the same content, and the batch arrives uncompressed.
    assert requests and requests[0]["encoding"] == "zstd", requests
    batches = [r for r in requests if r["path"] == "/events/batch"]
    assert batches and batches[-1]["encoding"] is None, requests
    for refused, repeat in zip(batches, batches[1:]):
        if refused["encoding"] == "zstd":
            assert repeat["encoding"] is None, requests
            assert json.loads(_body(repeat)) == json.loads(_body(refused))


@pytest.mark.parametrize("records", [[], [f"--txt-record={SRV_NAME},nothing-here"]], ids=["nxdomain", "empty"])
def test_without_usable_records_the_fallback_host_is_used(vz, srv_world, records):
    service, dns = srv_world
    dns.start(*records)
    run = _default_transport(vz, "version")
    requests = service.take()
    assert requests and {r["port"] for r in requests} == {443}, (requests, run.stderr[-3000:])
    assert any(e["name"] == "begin" for b in _batches(requests) for e in b["batch"])
