"""Start to first successful `nix store ping`: veltrane-zivi daemon supervising
nix-daemon, side by side with nix-daemon under systemd-socket-activate.

    tests/e2e/sandbox python3 bench/daemon_startup.py [runs]
"""

import statistics
import subprocess
import sys
from pathlib import Path

from daemon_common import start_daemon, start_socket_activated, stop, wait_for_ping

BASELINE_SOCKET = "/run/baseline-nix-daemon.socket"


def fresh_run_dir():
    subprocess.run(["umount", "-l", "/run"], check=False)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)


def one(start, socket):
    fresh_run_dir()
    proc = start()
    try:
        return wait_for_ping(socket)
    finally:
        stop(proc)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    ours, base = [], []
    for _ in range(runs):
        ours.append(one(start_daemon, "/run/nix-daemon.socket"))
        base.append(one(lambda: start_socket_activated(BASELINE_SOCKET), BASELINE_SOCKET))
    for name, values in (("veltrane-zivi daemon", ours), ("systemd-socket-activate nix-daemon", base)):
        ms = [v * 1000 for v in values]
        print(f"{name:38s} median {statistics.median(ms):7.1f} ms  min {min(ms):7.1f}  max {max(ms):7.1f}  (n={runs})")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    main()
