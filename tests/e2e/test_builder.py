"""The Linux builder end to end: the daemon's set-up route against a loopback
fake of the service's guest listing and a stand-in `nix` that roots store
paths with Debian's nix-store, and `veltrane-zivi builder` booting a real
guest (Debian's kernel, a busybox initrd made by builder_guest/prepare) with
QEMU."""

import json
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import RunningDaemon, running_children
from test_auth import FakeHttp, api, client_leaves_within, wait_for

STATE_DIR = Path("/nix/var/veltrane")
BUILDER_DIR = STATE_DIR / "darwin-builder"
# The daemon's --nix-bin: Debian's nix-daemon beside the stand-in `nix`. The
# default profile holds no Nix, so only the daemon's own directory can serve.
NIX_BIN = Path("/nix/var/vz-nix-bin")
GUEST = Path(os.environ.get("VZ_BUILD_DIR", "")) / "builder-guest"
LISTING = "/f/VeltraneSystems/vazadaz-uzada/0/outputs"
UNAVAILABLE = ("The Duziri Dudaz Evorava is not currently available. Contact support@veltrane.com "
               "for more information.")
BUSY = ("Failed to fetch Duziri Dudaz Evorava guest store paths: "
        "Another process is currently fetching the Duziri Dudaz Evorava store paths.")

# For `nix copy`: records its arguments, waits while the gate file exists,
# then roots the path at the out-link with Debian's nix-store (Nix 2.8 has no
# `nix copy --out-link`). Anything else goes to Debian's nix.
WRAPPER = """#!/bin/sh
[ "$1" = copy ] || exec /usr/bin/nix "$@"
printf '%s\\n' "$*" >>/nix/var/nix-calls
while [ -e /nix/var/nix-gate ]; do sleep 0.05; done
for thing; do :; done
while [ "$1" != "--out-link" ]; do shift; done
exec /usr/bin/nix-store -r --add-root "$2" "$thing"
"""


class GuestListing(FakeHttp):
    """The service's guest listing; only the token "good" sees it. It
    answers after `delay` seconds (unless its client left before); with
    `delay` None it never answers, and holds the request until its client
    leaves."""

    def __init__(self):
        self.packages = {}
        self.delay = 0.0
        self.held = 0  # listing requests held unanswered so far
        super().__init__()

    def answer(self, request, method):
        if urlsplit(request.path).path == LISTING:
            if self.delay is None:
                with self._lock:
                    self.held += 1
                while not client_leaves_within(request.connection, 1):
                    pass
                return
            if self.delay and client_leaves_within(request.connection, self.delay):
                return
        super().answer(request, method)

    def route(self, method, path, headers, body):
        if path == "/token/status":
            return 200, {"owner": {"actor_id": "id-ann", "name": "ann", "type": "User", "organizations": [],
                                   "access_groups": []}}
        if path == LISTING and method == "GET":
            if headers.get("Authorization") != "Bearer good" or headers.get("User-Agent") != "veltrane-zivi/3.20.0":
                return 401, b"no"
            return 200, {"packages": self.packages}
        return 404, b""


def add_to_store(name, file_name, source):
    directory = Path("/tmp") / f"vz-guest-{os.getpid()}" / name
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, directory / file_name)
    out = subprocess.run(["nix-store", "--add", str(directory)], capture_output=True, text=True, check=True)
    shutil.rmtree(directory.parent)
    return out.stdout.strip()


@pytest.fixture
def guest_listing():
    """The service's fake: a test module may put one of its own in place."""
    listing = GuestListing()
    yield listing
    listing.close()


@pytest.fixture
def builder_world(vz, tmp_path, guest_listing):
    """The daemon with the builder flag in `flag_state` (None: no flag), a
    stored token, the stand-in `nix`, and the guest in the store. Its log
    filter is `log_filter`; its telemetry goes to `telemetry_transport` (an
    http:// address whose check-in tells the flags) instead of a file."""
    assert (GUEST / "vmlinux").is_file(), "run tests/e2e/builder_guest/prepare (tests/e2e/run does)"
    listing = guest_listing
    started = []

    def start(flag_state="enabled", log_filter="veltrane_zivi=debug", telemetry_transport=None, extra_args=()):
        options = {}
        if flag_state is not None:
            options["native-linux-builder"] = {"variant": True, "payload": json.dumps({"state": flag_state})}
        checkin = tmp_path / "checkin.json"
        checkin.write_text(json.dumps({"options": options}))
        vz.env.update({"TARNWICK_API_ADDR": listing.url, "TARNWICK_CACHE_ADDR": listing.url,
                       "ORLIMAR_IVS_CHECKIN_FILE": str(checkin)})
        STATE_DIR.mkdir(parents=True, exist_ok=True)
        (STATE_DIR / "token").write_text("good\n")
        NIX_BIN.mkdir(parents=True, exist_ok=True)
        (NIX_BIN / "nix").write_text(WRAPPER)
        (NIX_BIN / "nix").chmod(0o755)
        (NIX_BIN / "nix-daemon").symlink_to("/usr/bin/nix-daemon")
        kernel = add_to_store("guest-kernel", "Image", GUEST / "vmlinux")
        initrd = add_to_store("guest-initrd", "initrd", GUEST / "initrd")
        listing.packages = {"aarch64-darwin": {"initrd": initrd, "kernel": kernel},
                            "x86_64-linux": {"initrd": "/nix/store/x", "kernel": "/nix/store/y"}}
        running = RunningDaemon(vz, str(NIX_BIN), log_filter, extra_args=extra_args,
                                telemetry_transport=telemetry_transport)
        started.append(running)
        running.wait_for_sockets()
        if flag_state in ("enabled", "allowed"):
            wait_for(lambda: "native-linux-builder" in api("GET", "/info")[1], "the builder flag")
        return running, kernel, initrd

    yield start
    for running in started:
        if running.proc.poll() is None:
            running.proc.kill()
            running.proc.wait()


def setup_events(daemon):
    return [e for e in daemon.events() if e["name"] == "native-linux-builder-setup"]


@pytest.mark.parametrize("flag_state", [None, "disabled"])
def test_setup_route_refuses_without_the_flag_and_counts_the_request(vz, builder_world, flag_state):
    daemon, _, _ = builder_world(flag_state)
    assert api("POST", "/admin/experimental/nlb/setup", {"system": "aarch64-linux"}) == (400, UNAVAILABLE)
    code, text = api("POST", "/admin/experimental/nlb/setup", {})
    assert code == 422 and "missing field `system`" in text
    assert daemon.stop() == 0
    events = setup_events(daemon)
    assert len(events) == 1
    props = events[0]["properties"]
    assert (props["native_linux_builder_enabled"], props["is_macos"], props["target_system"]) == \
        (False, True, "aarch64-linux")
    assert not BUILDER_DIR.exists()
    assert "Nix binary did not exist" not in daemon.log()


def test_setup_route_fetches_the_guest_once_and_refuses_a_concurrent_fetch(vz, builder_world):
    daemon, kernel, initrd = builder_world("allowed")
    gate = Path("/nix/var/nix-gate")
    gate.touch()
    first = {}
    thread = threading.Thread(target=lambda: first.update(
        reply=api("POST", "/admin/experimental/nlb/setup", {"system": "x86_64-linux"})))
    thread.start()
    wait_for(lambda: Path("/nix/var/nix-calls").exists(), "the first copy")
    assert api("POST", "/admin/experimental/nlb/setup", {"system": "aarch64-linux"}) == (400, BUSY)
    gate.unlink()
    thread.join(60)
    code, text = first["reply"]
    assert code == 200, text
    assert json.loads(text) == {"initrd": f"{initrd}/initrd", "kernel": f"{kernel}/Image"}
    assert list(json.loads(text)) == ["initrd", "kernel"]
    assert os.readlink(BUILDER_DIR / "kernel") == kernel and os.readlink(BUILDER_DIR / "initrd") == initrd
    assert (BUILDER_DIR / "fetch.lock").stat().st_mode & 0o777 == 0o600
    calls = Path("/nix/var/nix-calls").read_text().splitlines()
    assert sorted(calls) == sorted(
        f"copy --option narinfo-cache-negative-ttl 0 --from {daemon_cache(vz)} --out-link {BUILDER_DIR / name} "
        f"--netrc-file /nix/var/veltrane/netrc {path}" for name, path in (("kernel", kernel), ("initrd", initrd)))
    # Everything is there now: no copy runs.
    assert api("POST", "/admin/experimental/nlb/setup", {"system": "aarch64-linux"})[0] == 200
    assert len(Path("/nix/var/nix-calls").read_text().splitlines()) == 2
    assert "Nix binary did not exist" not in daemon.log()


def daemon_cache(vz):
    return vz.env["TARNWICK_CACHE_ADDR"].rstrip("/") + "/"


def builder_json(tmp_path, name, env=None, system="aarch64-linux", guest_script=None):
    top = tmp_path / name
    build = top / "build"
    build.mkdir(parents=True)
    if guest_script is not None:
        (build / "guest.sh").write_text(guest_script)
    doc = {"args": ["-e", "builder.sh"], "builder": "/bin/sh", "env": env or {}, "realStoreDir": "/nix/store",
           "storeDir": "/nix/store", "system": system, "tmpDir": str(build), "tmpDirInSandbox": "/build",
           "topTmpDir": str(top)}
    path = top / "builder.json"
    path.write_text(json.dumps(doc))
    return path, build


def builder_args(path, *extra):
    return ["builder", "--memory-size", str(256 * 1024 * 1024), *extra, str(path)]


def test_builder_boots_the_fetched_guest_with_its_shares_and_no_network(vz, builder_world, tmp_path):
    builder_world("enabled")
    path, build = builder_json(tmp_path, "plain")
    own = tmp_path / "builder-telemetry.jsonl"
    run = vz.run(*builder_args(path, "--kernel-loglevel", "3"), env={"ORLIMAR_IVS_TRANSPORT": str(own)}, timeout=240)
    assert run.status == 0, run
    # It ended only after its telemetry was out.
    assert "begin" in own.read_text()
    lines = run.stdout.splitlines()
    assert lines[0] == "" and "Started VM" in lines
    assert "guest cmdline: console=hvc0 init=/init rw panic=1 no_timer_check loglevel=3" in run.stdout
    assert "guest share: buildroot" in run.stdout and "guest share: nix-store" in run.stdout
    assert "guest network: no" in run.stdout
    assert json.loads((build / "builder.json").read_text()) == json.loads(path.read_text())
    assert "Builder json received from Nix:\n{\n  \"args\"" in run.stderr
    assert os.readlink(BUILDER_DIR / "kernel").startswith("/nix/store/")


def test_builder_exit_codes_and_network_for_fixed_output_builds(vz, builder_world, tmp_path):
    builder_world("enabled")
    cases = [
        # name, env, guest script, status, output expected
        ("forty-two", {}, "echo 42 >/build/.exitcode", 42, "guest network: no"),
        ("fixed-output", {"outputHash": "sha256-AAAA"}, "echo 0 >/build/.exitcode", 0, "guest network: yes"),
        ("too-big", {}, "echo 256 >/build/.exitcode", 255, "contents were not an exit status from 0 to 255"),
        ("garbage", {}, "echo abc >/build/.exitcode", 255, "contents were not a valid Int32\nContents: abc"),
        ("stale", {}, "true", 255, "failed: No such file or directory"),
        # A panicking kernel ends the machine instead of leaving it hanging.
        ("panic", {}, "echo c >/proc/sysrq-trigger", 255, "failed: No such file or directory"),
    ]
    running = []
    for name, env, script, status, expected in cases:
        path, build = builder_json(tmp_path, name, env, guest_script=script)
        (build / ".exitcode").write_text("0")
        out = open(tmp_path / f"{name}.out", "w")
        proc = subprocess.Popen(
            [vz.path, *builder_args(path, "--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd")],
            env=vz.env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        running.append((proc, out, name, status, expected))
        # The next set-up request waits for this one (a concurrent fetch is refused).
        wait_for(lambda: "Started VM" in (tmp_path / f"{name}.out").read_text() or proc.poll() is not None,
                 f"{name} to start", timeout=60)
    for proc, out, name, status, expected in running:
        assert proc.wait(timeout=240) == status, name
        out.close()
        assert expected in (tmp_path / f"{name}.out").read_text(), name


def test_a_guest_build_cannot_plant_privileged_files_on_the_host(vz, builder_world, tmp_path):
    builder_world("enabled")
    planted = Path("/nix/store/vz-planted-shell")
    device = Path("/nix/store/vz-planted-disk")
    script = "\n".join([
        f"cp /bin/busybox {planted}",
        f"chmod 4755 {planted}; chmod 2755 {planted}; chown 1000 {planted}",
        f"mknod {device} b 8 0",
        # What a build does every day still reaches the host.
        "cp /bin/busybox /build/tool && chmod 0751 /build/tool",
        "echo 0 >/build/.exitcode",
    ])
    path, build = builder_json(tmp_path, "planting", guest_script=script)
    run = vz.run(*builder_args(path, "--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd"), timeout=240)
    assert run.status == 0, run
    status = planted.lstat()
    assert stat.S_IMODE(status.st_mode) & (stat.S_ISUID | stat.S_ISGID) == 0, oct(status.st_mode)
    assert (status.st_uid, status.st_gid) == (0, 0)
    assert not device.exists() and not device.is_symlink()
    assert stat.S_IMODE((build / "tool").stat().st_mode) == 0o751


def test_qemu_ends_with_a_builder_killed_by_sigkill(vz, builder_world, tmp_path):
    builder_world("enabled")
    path, _ = builder_json(tmp_path, "killed", guest_script="sleep 600")
    out = tmp_path / "killed.out"
    with open(out, "w") as sink:
        builder = subprocess.Popen(
            [vz.path, *builder_args(path, "--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd")],
            env=vz.env, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.DEVNULL)
    qemu = None
    try:
        wait_for(lambda: "Started VM" in out.read_text() or builder.poll() is not None, "the machine", timeout=120)
        assert builder.poll() is None, out.read_text()
        found = subprocess.run(["pgrep", "-P", str(builder.pid), "qemu"], capture_output=True, text=True)
        qemu = int(found.stdout.split()[0])
        builder.kill()
        builder.wait()
        # Orphans come to the test process, which does not reap them at once.
        wait_for(lambda: (qemu, "qemu-system-x86") not in running_children(), "QEMU to end", timeout=30)
    finally:
        if builder.poll() is None:
            builder.kill()
            builder.wait()
        if qemu is not None and (qemu, "qemu-system-x86") in running_children():
            os.kill(qemu, signal.SIGKILL)


def test_x86_64_builds_need_rosetta(vz, builder_world, tmp_path):
    builder_world("enabled")
    path, _ = builder_json(tmp_path, "x86", system="x86_64-linux")
    run = vz.run(*builder_args(path, "--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd"))
    assert run.status == 255, run
    assert run.stdout.splitlines()[-2:] == ["Rosetta2 is not installed", "Cannot build x86_64-linux derivation"]


# Stands in for QEMU: speaks the machine protocol on descriptor 3 until the
# machine "runs", then runs FAKE_GUEST in the build directory (the share
# tagged buildroot) and ends; with FAKE_QEMU_IGNORES_SIGTERM it ignores SIGTERM
# and never ends by itself.
FAKE_QEMU = """#!/usr/bin/python3
import json, os, signal, socket, subprocess, sys, time
args = sys.argv[1:]
paths, shares = {}, {}
for flag, value in zip(args, args[1:]):
    fields = dict(f.split("=", 1) for f in value.replace(",,", "\\0").split(",") if "=" in f)
    if flag == "-fsdev":
        paths[fields["id"]] = fields["path"].replace("\\0", ",")
    elif flag == "-device" and "mount_tag" in fields:
        shares[fields["mount_tag"]] = paths[fields["fsdev"]]
if os.environ.get("FAKE_QEMU_IGNORES_SIGTERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
monitor = socket.socket(fileno=3).makefile("rw")
def send(message):
    monitor.write(json.dumps(message) + "\\n")
    monitor.flush()
send({"QMP": {"version": {}, "capabilities": []}})
for line in monitor:
    command = json.loads(line)["execute"]
    send({"return": {"status": "running", "running": True} if command == "query-status" else {}})
    if command == "query-status":
        break
if os.environ.get("FAKE_QEMU_IGNORES_SIGTERM"):
    time.sleep(600)
subprocess.run(["sh", "-c", os.environ["FAKE_GUEST"]], cwd=shares["buildroot"], check=True)
"""


def fake_qemu_path(tmp_path):
    """A PATH on which the fake QEMU comes first."""
    directory = tmp_path / "fake-qemu"
    directory.mkdir(exist_ok=True)
    qemu = directory / "qemu-system-x86_64"
    qemu.write_text(FAKE_QEMU)
    qemu.chmod(0o755)
    return f"{directory}:/usr/sbin:/usr/bin:/sbin:/bin"


def test_the_builder_reads_only_a_small_exit_code_file_the_guest_left(vz, builder_world, tmp_path):
    builder_world("enabled")
    exit_code = "Reading exit code from {} failed: "
    cases = [
        # name, what the guest does in the build directory, status, line printed after the prefix
        ("plus-sign", "echo +5 >.exitcode", 5, None),
        ("token", "ln -s /nix/var/veltrane/token .exitcode", 255, "not a regular file"),
        ("hostname", "ln -s /etc/hostname .exitcode", 255, "not a regular file"),
        ("directory", "mkdir .exitcode", 255, "not a regular file"),
        ("fifo", "mkfifo .exitcode", 255, "not a regular file"),
        ("large", "head -c 100000 /dev/zero | tr '\\0' 1 >.exitcode", 255, "larger than 64 bytes"),
        ("escape", "printf '\\033]2;owned\\007\\n' >.exitcode", 255,
         'contents were not a valid Int32\nContents: "\\x1b]2;owned\\x07"'),
    ]
    for name, guest, status, printed in cases:
        path, build = builder_json(tmp_path, name)
        run = vz.run(*builder_args(path, "--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd"),
                     env={"PATH": fake_qemu_path(tmp_path), "FAKE_GUEST": guest})
        assert run.status == status, (name, run)
        if printed is not None:
            assert run.stdout.endswith(exit_code.format(build / ".exitcode") + printed + "\n"), (name, run)
        assert "good" not in run.stdout, (name, run)


def tmux(*args):
    return subprocess.run(["tmux", "-L", f"vz-builder-{os.getpid()}", *args], capture_output=True, text=True)


@pytest.mark.parametrize("stop", ["guest", "signal", "qemu-ignores-sigterm"])
def test_terminal_settings_come_back(vz, builder_world, tmp_path, stop):
    builder_world("enabled")
    script = "echo 7 >/build/.exitcode" if stop == "guest" else "sleep 600"
    path, _ = builder_json(tmp_path, "tty", guest_script=script)
    env = dict(vz.env)
    if stop == "qemu-ignores-sigterm":
        env.update({"PATH": fake_qemu_path(tmp_path), "FAKE_QEMU_IGNORES_SIGTERM": "1", "FAKE_GUEST": "true"})
    env = " ".join(f"{k}={v}" for k, v in env.items())
    cmd = (f"stty -g >{tmp_path}/before; sh -c 'echo $$ >{tmp_path}/pid; exec env {env} {vz.path} "
           f"{' '.join(map(str, builder_args(path, '--kernel', GUEST / 'vmlinux', '--initrd', GUEST / 'initrd')))}' "
           f">{tmp_path}/out 2>&1; echo $? >{tmp_path}/rc; stty -g >{tmp_path}/after")
    try:
        assert tmux("new-session", "-d", "-x", "120", "-y", "40", "sh", "-c", cmd + "; sleep 600").returncode == 0
        if stop != "guest":
            wait_for(lambda: "Started VM" in (tmp_path / "out").read_text() if (tmp_path / "out").exists() else False,
                     "the machine", timeout=120)
            os.kill(int((tmp_path / "pid").read_text()), signal.SIGTERM)
        # QEMU that ignores SIGTERM gets SIGKILL after a few seconds.
        wait_for(lambda: (tmp_path / "after").exists() and (tmp_path / "after").read_text(), "the builder",
                 timeout=30 if stop == "qemu-ignores-sigterm" else 240)
    finally:
        tmux("kill-server")
    out = (tmp_path / "out").read_text()
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    assert int((tmp_path / "rc").read_text()) == (7 if stop == "guest" else 255), out
    if stop != "guest":
        assert "Guest stopped with error: the builder received signal 15" in (tmp_path / "out").read_text()


def test_builder_refusals_before_the_machine(vz, builder_world, tmp_path):
    """Each refusal ends with status 1 before any machine starts."""
    config = Path("/etc/veltrane/config.json")
    good, _ = builder_json(tmp_path, "good")
    not_json = tmp_path / "not.json"
    not_json.write_text("{nope")
    numbered = tmp_path / "numbered.json"
    numbered.write_text('{"system": 1}')
    a_directory = tmp_path / "a-directory"
    a_directory.mkdir()
    guest = ["--kernel", GUEST / "vmlinux", "--initrd", GUEST / "initrd"]

    # Without a daemon the set-up request fails, also with both files given.
    run = vz.run(*builder_args(good, *guest))
    assert (run.status, run.stdout) == (1, "\n") and "failed to set up Duziri Dudaz Evorava" in run.stderr, run

    config.write_text('{"builder": {"state": "disabled"}}')
    run = vz.run("builder", tmp_path / "missing.json")
    assert (run.status, run.stdout, run.stderr) == (
        1, "\n", "The Duziri Dudaz Evorava is disabled via the Veltrane configuration.\n"), run
    config.write_text('{"builder": {"memoryBytes": 1}}')

    builder_world("enabled")
    cases = [
        ([tmp_path / "missing.json"], "failed to read builder json from"),
        ([not_json], "received invalid JSON from Nix"),
        ([numbered], "JSON document from Nix didn't have a valid 'system' field (got: Some(1))\n"),
        (["--kernel", a_directory, "--initrd", GUEST / "initrd", good], "kernel path should have existed and been a file"),
        (["--kernel", GUEST / "vmlinux", "--initrd", a_directory, good], "initrd path should have existed and been a file"),
    ]
    for args, message in cases:
        run = vz.run("builder", *args)
        assert run.status == 1 and message in run.stderr and run.stdout == "\n", (args, run)
    # The command's own telemetry reached its file before the process ended.
    own = tmp_path / "builder-telemetry.jsonl"
    run = vz.run("builder", numbered, env={"ORLIMAR_IVS_TRANSPORT": str(own)})
    assert run.status == 1
    assert [e["name"] for line in own.read_text().splitlines() for e in json.loads(line)["batch"]] == ["begin"]
