"""Shared pieces of the whole-process daemon benchmarks (run inside tests/e2e/sandbox)."""

import os
import subprocess
import time
from pathlib import Path

NIX = ["/usr/bin/nix", "--extra-experimental-features", "nix-command"]


def binary() -> str:
    return os.environ.get("VZ_BIN", str(Path(__file__).resolve().parent.parent / "build/src/main/veltrane-zivi"))


def ping(socket: str) -> bool:
    done = subprocess.run([*NIX, "store", "ping", "--store", f"unix://{socket}"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def wait_for_ping(socket: str, timeout=30.0) -> float:
    """Seconds until the first successful `nix store ping` through `socket`."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if Path(socket).is_socket() and ping(socket):
            return time.monotonic() - start
        time.sleep(0.005)
    raise RuntimeError(f"no ping through {socket}")


def start_daemon() -> subprocess.Popen:
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ORLIMAR_IVS_TRANSPORT": "/run/bench-telemetry.jsonl",
           "VELTRANE_NIX_LOG": "warn"}
    return subprocess.Popen([binary(), "--nix-bin", "/usr/bin", "daemon"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_socket_activated(socket: str) -> subprocess.Popen:
    return subprocess.Popen(["systemd-socket-activate", "-l", socket, "/usr/bin/nix-daemon"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc: subprocess.Popen):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def tree(pid: int):
    """`pid` and its descendants."""
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    pids = [pid]
    for child in out:
        pids.extend(tree(int(child)))
    return pids


def cpu_seconds(pids) -> float:
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except FileNotFoundError:
            pass
    return total / tick


def rss_kib(pids) -> int:
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total
