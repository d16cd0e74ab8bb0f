"""Start to guest exit: `veltrane-zivi builder` booting the test guest with
QEMU (TCG), side by side with the same QEMU command run by hand (no paused
start, no monitor). The builder's set-up request is answered by a minimal
stand-in of the daemon's API socket. Besides the two totals (whose difference
is at the mercy of TCG's boot time), the builder's QEMU runs under a wrapper
that stamps its start and end, so the builder's own time outside QEMU's
lifetime is measured exactly.

    tests/e2e/builder_guest/prepare BUILD_DIR
    tests/e2e/sandbox python3 bench/builder_overhead.py BUILD_DIR [runs]
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

API_SOCKET = "/run/veltrane-zivi.socket"
MEMORY = 256 * 1024 * 1024


class UnixHTTPServer(HTTPServer):
    address_family = socket.AF_UNIX

    def server_bind(self):
        self.socket.bind(self.server_address)

    def get_request(self):
        request, _ = self.socket.accept()
        return request, ("local", 0)


def fake_daemon(packages):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = json.dumps(packages).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    if os.path.exists(API_SOCKET):
        os.unlink(API_SOCKET)
    server = UnixHTTPServer(API_SOCKET, Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def by_hand(kernel, initrd, build):
    """The builder's QEMU command for this build, started running."""
    return ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none", "-machine", "q35",
            "-accel", "tcg", "-cpu", "max", "-m", f"{MEMORY}B", "-smp", "1", "-kernel", str(kernel),
            "-initrd", str(initrd), "-append", "console=hvc0 init=/init rw panic=1 loglevel=0", "-no-reboot",
            "-chardev", "stdio,id=console,signal=off", "-device", "virtio-serial-pci",
            "-device", "virtconsole,chardev=console",
            "-fsdev", f"local,id=share0,path={build},security_model=none",
            "-device", "virtio-9p-pci,fsdev=share0,mount_tag=buildroot",
            "-fsdev", "local,id=share1,path=/nix/store,security_model=none",
            "-device", "virtio-9p-pci,fsdev=share1,mount_tag=nix-store"]


def timed(command):
    start = time.monotonic()
    status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    elapsed = time.monotonic() - start
    if status != 0:
        raise SystemExit(f"{command[0]} exited with {status}")
    return elapsed


def main():
    build_dir = Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    guest = build_dir / "builder-guest"
    kernel, initrd = guest / "vmlinux", guest / "initrd"
    binary = build_dir / "src/main/veltrane-zivi"
    Path("/nix/store").mkdir(parents=True, exist_ok=True)
    server = fake_daemon({"initrd": str(initrd), "kernel": str(kernel)})
    top = Path(tempfile.mkdtemp(prefix="vz-builder-bench-"))
    build = top / "build"
    description = top / "builder.json"
    description.write_text(json.dumps({
        "args": [], "builder": "/bin/sh", "env": {}, "realStoreDir": "/nix/store", "storeDir": "/nix/store",
        "system": "aarch64-linux", "tmpDir": str(build), "tmpDirInSandbox": "/build", "topTmpDir": str(top)}))
    build.mkdir()
    stamps = top / "stamps"
    wrapper_dir = top / "bin"
    wrapper_dir.mkdir()
    wrapper = wrapper_dir / "qemu-system-x86_64"
    wrapper.write_text(f"""#!/bin/sh
echo "$(date +%s%N)" >>{stamps}
/usr/bin/qemu-system-x86_64 "$@"
status=$?
echo "$(date +%s%N)" >>{stamps}
exit $status
""")
    wrapper.chmod(0o755)
    env = dict(os.environ, ORLIMAR_IVS_TELEMETRY="disabled", PATH=f"{wrapper_dir}:{os.environ['PATH']}")
    ours_cmd = [str(binary), "builder", "--memory-size", str(MEMORY), str(description)]
    ours, base, outside = [], [], []
    try:
        for _ in range(runs):
            start = time.monotonic()
            status = subprocess.run(ours_cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
            ours.append(time.monotonic() - start)
            if status != 0:
                raise SystemExit(f"builder exited with {status}")
            qemu_start, qemu_end = (int(x) for x in stamps.read_text().split())
            stamps.unlink()
            outside.append(ours[-1] - (qemu_end - qemu_start) / 1e9)
            base.append(timed(by_hand(kernel, initrd, build)))
    finally:
        server.shutdown()
    for name, values in (("veltrane-zivi builder", ours), ("qemu-system-x86_64 by hand", base)):
        ms = [v * 1000 for v in values]
        print(f"{name:28s} median {statistics.median(ms):8.1f} ms  min {min(ms):8.1f}  max {max(ms):8.1f}  (n={runs})")
    print(f"overhead (median difference) {statistics.median(o - b for o, b in zip(ours, base)) * 1000:8.1f} ms")
    ms = [v * 1000 for v in outside]
    print(f"builder time outside QEMU    median {statistics.median(ms):8.1f} ms  min {min(ms):8.1f}  max {max(ms):8.1f}")


if __name__ == "__main__":
    main()
