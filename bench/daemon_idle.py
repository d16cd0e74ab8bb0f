"""Idle CPU time and resident memory over a quiet period: veltrane-zivi daemon
(with its nix-daemon child) side by side with nix-daemon alone under
systemd-socket-activate, both started at once and pinged once.

    tests/e2e/sandbox python3 bench/daemon_idle.py [seconds]
"""

import sys
import time
from pathlib import Path

from daemon_common import cpu_seconds, rss_kib, start_daemon, start_socket_activated, stop, tree, wait_for_ping

BASELINE_SOCKET = "/run/baseline-nix-daemon.socket"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    ours = start_daemon()
    base = start_socket_activated(BASELINE_SOCKET)
    try:
        wait_for_ping("/run/nix-daemon.socket")
        wait_for_ping(BASELINE_SOCKET)
        time.sleep(2)  # let start-up work settle
        procs = {"veltrane-zivi daemon (self)": lambda: [ours.pid],
                 "veltrane-zivi daemon + nix-daemon": lambda: tree(ours.pid),
                 "socket-activated nix-daemon": lambda: tree(base.pid)}
        before = {name: cpu_seconds(pids()) for name, pids in procs.items()}
        time.sleep(seconds)
        for name, pids in procs.items():
            used = cpu_seconds(pids()) - before[name]
            print(f"{name:36s} CPU {used * 1000:7.1f} ms over {seconds:.0f} s ({used / seconds * 100:.3f} %)"
                  f"  RSS {rss_kib(pids()) / 1024:6.1f} MiB")
    finally:
        stop(ours)
        stop(base)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).parent))
    main()
