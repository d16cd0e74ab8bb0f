"""The daemon's garbage collector running Debian's real `nix store gc` when
the store's volume runs low."""

import os
import subprocess
from pathlib import Path

from conftest import RunningDaemon
from test_daemon import wait_for


def add_dead_store_paths(vz, count, size):
    """Store paths that nothing roots: the first things a collection removes."""
    paths = []
    for i in range(count):
        source = vz.scratch / f"dead-{i}"
        source.write_bytes(os.urandom(size))
        out = subprocess.run(["nix-store", "--add", str(source)], env=vz.env, capture_output=True, text=True,
                             check=True)
        paths.append(Path(out.stdout.strip()))
    return paths


def fill_until_percent_free(mount, percent):
    st = os.statvfs(mount)
    total, available = st.f_blocks * st.f_frsize, st.f_bavail * st.f_frsize
    filler = available - total * percent // 100
    subprocess.run(["fallocate", "-l", str(filler), f"{mount}/filler"], check=True)


def test_a_nearly_full_store_volume_is_collected_by_real_nix(vz):
    subprocess.run(["mount", "-o", "remount,size=64m", "/nix"], check=True)
    dead = add_dead_store_paths(vz, 3, 1 << 20)
    assert all(p.exists() for p in dead)
    fill_until_percent_free("/nix", 3)  # below the urgent share of 5 %

    daemon = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        daemon.wait_for_sockets()
        wait_for(lambda: not any(p.exists() for p in dead), timeout=60)
        wait_for(lambda: "Rubric called to free more bytes" in daemon.log(), timeout=60)
    finally:
        assert daemon.stop() == 0

    log = daemon.log()
    for amount in (1, 10, 100, 1_000_000_000):
        assert f"Garbage collected {amount} bytes" in log, log
    assert " bytes failed" not in log, log
    events = daemon.events()
    collection = [e for e in events if e["name"] == "garbage_collection"]
    assert collection and collection[0]["properties"]["urgent"] is True, collection
    names = [e["name"] for e in events]
    assert "garbage_collect_complete" in names
    assert "garbage_collect_failed" not in names and "garbage_collect_spawn_failed" not in names
