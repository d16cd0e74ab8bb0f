"""The end-to-end harness: runs the real veltrane-zivi binary as root inside
the private mount and network namespace made by tests/e2e/sandbox.

Every test gets fresh, empty tmpfs mounts over /nix, /etc/nix, /etc/veltrane
and /run, a scratch directory, and an environment in which telemetry goes to a
file instead of the network.
"""

import json
import os
import subprocess
from pathlib import Path

import pytest

SANDBOX_DIRS = ("/nix", "/etc/nix", "/etc/veltrane", "/run")


def _only_loopback() -> bool:
    lines = Path("/proc/net/dev").read_text().splitlines()[2:]
    names = {line.split(":", 1)[0].strip() for line in lines}
    return names == {"lo"}


def _private_namespaces() -> bool:
    outer = os.environ.get("VZ_OUTER_NAMESPACES", "").split()
    inner = [os.readlink("/proc/self/ns/mnt"), os.readlink("/proc/self/ns/net")]
    return len(outer) == 2 and all(o != i for o, i in zip(outer, inner))


def pytest_configure(config):
    if os.environ.get("VZ_IN_SANDBOX") != "1" or not _only_loopback() or not _private_namespaces():
        pytest.exit("end-to-end tests run only inside tests/e2e/sandbox (see tests/e2e/run)", 2)
    if not Path(os.environ.get("VZ_BIN", "")).is_file():
        pytest.exit("VZ_BIN must name the built veltrane-zivi binary", 2)


@pytest.fixture(autouse=True)
def fresh_machine():
    """Fresh tmpfs over the directories the program owns, for one test."""
    for d in SANDBOX_DIRS:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
    try:
        yield
    finally:
        for d in reversed(SANDBOX_DIRS):
            subprocess.run(["umount", "-l", d], check=False)


class Run:
    """One finished run of the binary."""

    def __init__(self, proc: subprocess.CompletedProcess):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return f"Run(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Program:
    """Runs veltrane-zivi with a controlled environment."""

    def __init__(self, scratch: Path):
        self.path = os.environ["VZ_BIN"]
        self.scratch = scratch
        self.telemetry_file = scratch / "telemetry.jsonl"
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": str(scratch),
            "ORLIMAR_IVS_TRANSPORT": str(self.telemetry_file),
        }
        # A sanitizer build keeps its settings.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    def run(self, *args, env=None, stdin=None, timeout=60) -> Run:
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        proc = subprocess.run(
            [self.path, *map(str, args)],
            env=full_env,
            input=stdin,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return Run(proc)

    def events(self):
        """The telemetry events written so far, in order."""
        if not self.telemetry_file.exists():
            return []
        events = []
        for line in self.telemetry_file.read_text().splitlines():
            if line.strip():
                record = json.loads(line)
                events.extend(record if isinstance(record, list) else [record])
        return events


@pytest.fixture
def vz(tmp_path) -> Program:
    return Program(tmp_path)
