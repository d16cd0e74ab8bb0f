"""`init` and `daemon` at boot, with /nix not a mount point: the store volume
is unlocked with its keychain password and mounted through the stand-ins of
diskutil and mount_apfs, or the step fails with its report."""

import os
from pathlib import Path

import pytest

from conftest import Program, RunningDaemon

VOLUME = "Nix Store"

INFO_PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>DeviceNode</key><string>/dev/disk3s7</string></dict></plist>
"""


def stand_ins(directory: Path, unlock_status: int, mount_status: int):
    """diskutil and mount_apfs as this machine can have them: a successful
    unlock or plain mount puts a tmpfs on the mount point."""
    calls = directory.parent / "calls"
    passphrase = directory.parent / "passphrase"
    directory.mkdir()
    (directory / "diskutil").write_text(f"""#!/bin/sh
echo "diskutil $*" >> {calls}
case "$1" in
apfs)
  cat > {passphrase}
  [ {unlock_status} -eq 0 ] && mount -t tmpfs -o mode=0755 nix-store "$5"
  exit {unlock_status} ;;
info) printf '%s' '{INFO_PLIST}' ;;
esac
""")
    (directory / "mount_apfs").write_text(f"""#!/bin/sh
echo "mount_apfs $*" >> {calls}
[ {mount_status} -eq 0 ] && mount -t tmpfs -o mode=0755 nix-store "$2"
exit {mount_status}
""")
    for name in ("diskutil", "mount_apfs"):
        (directory / name).chmod(0o755)


def unmounted(vz: Program, unlock_status=0, mount_status=0) -> Program:
    """The program run in a mount namespace of its own, where /nix is no mount
    point and the stand-ins sit at diskutil's and mount_apfs's system paths."""
    fakes = vz.scratch / "stand-ins"
    stand_ins(fakes, unlock_status, mount_status)
    wrapper = vz.scratch / "boot"
    wrapper.write_text(f"""#!/bin/sh
exec unshare --mount --propagation private -- /bin/sh -euc '
while mountpoint -q /nix; do umount -l /nix; done
mount -t overlay overlay -o lowerdir={fakes}:/usr/sbin /usr/sbin
exec "$0" "$@"' {vz.path} "$@"
""")
    wrapper.chmod(0o755)
    vz.path = str(wrapper)
    return vz


def store_password(password: str):
    keychain = Path("/etc/veltrane/keychain")
    keychain.mkdir(mode=0o700, exist_ok=True)
    item = keychain / f"{VOLUME.encode().hex()}.{VOLUME.encode().hex()}"
    item.write_text(password)
    item.chmod(0o600)


def calls(vz: Program):
    path = vz.scratch / "calls"
    return path.read_text().splitlines() if path.exists() else []


def assert_no_sanitizer_report(output: str):
    assert "Sanitizer" not in output and "runtime error:" not in output, output


UNLOCK = f"diskutil apfs unlockVolume {VOLUME} -mountpoint /nix -stdinpassphrase"
PLAIN_MOUNT = [UNLOCK, f"diskutil info -plist {VOLUME}", "mount_apfs /dev/disk3s7 /nix"]

# (item in the keychain, unlock status, mount_apfs status) -> (programs run, failure or None)
CASES = {
    "unlocked": (True, 0, 0, [UNLOCK], None),
    "mounted without unlocking": (True, 1, 0, PLAIN_MOUNT, None),
    "mount fails": (True, 1, 32, PLAIN_MOUNT, "Command failed with: exit status: 32"),
    "no keychain item": (False, 0, 0, [], "Keychain error: Not found"),
}


@pytest.mark.parametrize("case", CASES)
def test_init_unlocks_and_mounts_the_store(vz, case):
    present, unlock_status, mount_status, programs, failure = CASES[case]
    if present:
        store_password("pass phrase")
    run = unmounted(vz, unlock_status, mount_status).run("init", "--stop-after", "mount", timeout=60)
    assert_no_sanitizer_report(run.stderr)
    assert calls(vz) == programs, run
    if present:
        assert (vz.scratch / "passphrase").read_text() == "pass phrase\n"
    if failure is None:
        assert run.status == 0, run
        assert "unlocked_mounted" in vz.event_names()
    else:
        assert run.status == 1, run
        assert "Failed to unlock and mount" in run.stderr and failure in run.stderr, run
        assert "unlocked_mounted" not in vz.event_names()


@pytest.mark.parametrize("case", ["unlocked", "no keychain item"])
def test_daemon_boots_with_the_store_unmounted(vz, case):
    present, unlock_status, mount_status, programs, failure = CASES[case]
    if present:
        store_password("pass phrase")
    daemon = RunningDaemon(unmounted(vz, unlock_status, mount_status), "/usr/bin", "veltrane_zivi=debug")
    try:
        if failure is None:
            daemon.wait_for_sockets()
            assert os.path.ismount(f"/proc/{daemon.proc.pid}/root/nix"), daemon.log()
            assert daemon.stop() == 0, daemon.log()
        else:
            assert daemon.proc.wait(timeout=60) == 1, daemon.log()
    finally:
        daemon.shut_down()
    log = daemon.log()
    assert_no_sanitizer_report(log)
    assert calls(vz) == programs, log
    exit_event = [event for event in daemon.events() if event["name"] == "exit"][-1]
    assert exit_event["properties"]["success"] is (failure is None), exit_event
    if failure is not None:
        assert "Failed to unlock and mount" in log and failure in log, log
