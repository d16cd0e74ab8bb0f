"""The default-profile migration of `upgrade` stopped half-way, then rerun:
what root or Nix did to the profiles in between stays in use, and the
migration's record is on disk before the step it describes. The upgrade has
nothing to download here (its release is the one running), so that it does
no more than the migration."""

import os
import re
import resource
import signal
import subprocess
from pathlib import Path

import pytest

from test_upgrade import DEFAULT, PER_USER, PROFILES, generations, install_host, make_default_profile, \
    system_bundle, tls  # noqa: F401 (fixtures)

ROOT_ENV = {**os.environ, "HOME": "/root"}
ANNOUNCEMENT = ("Normalizing /nix/var/nix/profiles/default profiles to be linear with "
                "/nix/var/nix/profiles/per-user/root/profile to correct `nix profile` and `nix-env` behavior")


def marked_package(tmp_path, name):
    """A store path holding share/<name>."""
    (tmp_path / name / "share" / name).mkdir(parents=True)
    return subprocess.run(["nix-store", "--add", str(tmp_path / name)], check=True, capture_output=True,
                          text=True).stdout.strip()


def upgrade_command(vz, install_host):
    install_host.version = "3.20.0"
    return [vz.path, "--install-veltrane-systems-addr", install_host.url("/"), "upgrade"]


def upgrade_env(vz, install_host):
    return {**vz.env, "IVS_HOST": install_host.host, "HOME": "/root"}


def upgrade_stopped_at(vz, install_host, syscall, path, signal_name):
    """The upgrade under strace, sent `signal_name` as it first makes the
    call `syscall` on `path`. (The leak check cannot run under a tracer.)"""
    return subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}", "-P", str(path),
         "-e", f"inject={syscall}:signal={signal_name}:when=1", *upgrade_command(vz, install_host)],
        env={**upgrade_env(vz, install_host), "ASAN_OPTIONS": "detect_leaks=0"},
        capture_output=True, text=True, timeout=120)


def rerun(vz, install_host):
    return subprocess.run(upgrade_command(vz, install_host), env=upgrade_env(vz, install_host), capture_output=True,
                          text=True, timeout=120)


def roots_own_generation(tmp_path):
    """A per-user generation of root's before the migration, in use through
    root's .nix-profile."""
    PER_USER.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["nix-env", "--profile", str(PER_USER), "--install", marked_package(tmp_path, "roots-own")],
                   check=True, capture_output=True)
    Path("/root/.nix-profile").symlink_to(PER_USER)


def expect_one_history_in_use(generation):
    assert os.readlink(DEFAULT) == str(PER_USER)
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    assert os.readlink(PER_USER) == f"profile-{generation}-link"


# The upgrade stopped as it re-points `default`, by a kill or by Ctrl-C (the
# migration runs before the upgrade listens for signals): root's per-user
# profile names the copy of `default`'s generation in use and root's
# .nix-profile leads to it. Root then rolls back (or switches to an earlier
# generation). The rerun completes the migration and leaves root's choice in
# use. Ctrl-C comes as the temporary link that re-points `default` is made,
# the kill as it is renamed over `default`.
@pytest.mark.parametrize("own_generation,defaults,admin,stopped_by,at", [
    (False, 2, ["--rollback"], "SIGKILL", "rename"),
    (False, 2, ["--rollback"], "SIGINT", "symlink"),
    (False, 2, ["--switch-generation", "2"], "SIGKILL", "rename"),
    (True, 1, ["--rollback"], "SIGKILL", "rename"),
], ids=["rollback", "rollback-after-ctrl-c", "switch-generation", "rollback-to-roots-own"])
def test_a_rerun_keeps_a_rollback_made_after_the_interruption(vz, daemon, install_host, tmp_path, own_generation,
                                                              defaults, admin, stopped_by, at):
    make_default_profile(tmp_path, "nix-env")
    if own_generation:
        roots_own_generation(tmp_path)
    if defaults == 2:
        subprocess.run(["nix-env", "--profile", str(DEFAULT), "--install", marked_package(tmp_path, "later-default")],
                       check=True, capture_output=True)
    # The generations there were before: 1 only when root had its own.
    earlier = "1" if own_generation else "2"

    stopped = upgrade_stopped_at(vz, install_host, at, PROFILES / "default.next", stopped_by)
    assert stopped.returncode in (-getattr(signal, stopped_by), 128 + getattr(signal, stopped_by)), stopped
    assert stopped.stdout.splitlines() == [ANNOUNCEMENT], stopped
    assert os.readlink(PER_USER) == "profile-3-link"
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert os.readlink(DEFAULT) == f"default-{defaults}-link"

    chosen = subprocess.run(["nix-env", *admin], env=ROOT_ENV, capture_output=True, text=True)
    assert chosen.returncode == 0, chosen
    assert f"switching profile from version 3 to {earlier}" in chosen.stderr, chosen
    in_use = os.path.realpath(PER_USER)

    again = rerun(vz, install_host)

    assert again.returncode == 0, again
    expect_one_history_in_use(earlier)
    assert os.path.realpath(DEFAULT) == in_use
    # Every generation kept: root's own or `default`'s first, and the copy of
    # the one `default` named.
    assert generations(PER_USER) == (["1", "3"] if own_generation else ["2", "3"])


# A kill before the migration placed its first copy, after it recorded the
# number it chose for it (3, leaving 2 free); root then installs through
# .nix-profile, once (taking 2) or twice (taking 2 and 3). The rerun numbers
# the copy anew and leaves root's last install in use.
@pytest.mark.parametrize("installs", [1, 2])
def test_a_number_recorded_but_never_used_stays_nix_s(vz, daemon, install_host, tmp_path, installs):
    make_default_profile(tmp_path, "nix-env")
    roots_own_generation(tmp_path)

    killed = upgrade_stopped_at(vz, install_host, "unlink", PER_USER.with_name("default-generation.next"), "SIGKILL")
    assert killed.returncode == -signal.SIGKILL, killed
    assert generations(PER_USER) == ["1"]

    # Names without a version, so that the second install adds to the first.
    names = ["user-first", "user-second"][:installs]
    packages = [marked_package(tmp_path, name) for name in names]
    for package in packages:
        installed = subprocess.run(["nix-env", "--install", package], env=ROOT_ENV, capture_output=True, text=True)
        assert installed.returncode == 0, installed
    assert os.readlink(PER_USER) == f"profile-{installs + 1}-link"
    in_use = os.path.realpath(PER_USER)

    again = rerun(vz, install_host)

    assert again.returncode == 0, again
    expect_one_history_in_use(installs + 1)
    assert os.path.realpath(DEFAULT) == in_use
    assert all((DEFAULT / "share" / name).is_dir() for name in names)
    # `default`'s generation joined the history after root's installs.
    numbers = [int(n) for n in generations(PER_USER)]
    assert numbers[:-1] == list(range(1, installs + 2)) and numbers[-1] > installs + 1, numbers
    assert (PER_USER.parent / f"profile-{numbers[-1]}-link" / "share/nix-old").is_dir()


def traced_calls(vz, install_host, tmp_path):
    """The upgrade's flushes, renames and removals, with the paths of the
    descriptors."""
    log = tmp_path / "strace.log"
    run = subprocess.run(
        ["strace", "-f", "-qq", "-y", "-o", str(log), "-e",
         "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat", *upgrade_command(vz, install_host)],
        env={**upgrade_env(vz, install_host), "ASAN_OPTIONS": "detect_leaks=0"},
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run
    return log.read_text().splitlines()


def first(calls, pattern):
    """The index of the first call matching `pattern`; none: past the end."""
    return next((i for i, call in enumerate(calls) if re.search(pattern, call)), len(calls))


def flushed(calls, path, after, before):
    return any(re.search(rf"fsync\(\d+<{re.escape(path)}>\)", call) for call in calls[after + 1:before])


# What the migration writes is on disk before the step that relies on it: the
# record of the numbers chosen for the copies (and the directory naming it)
# before the first copy moves to its number, so that a power loss that keeps
# the move keeps the record and a rerun does not number the copies again; the
# copies before the old links go; the removal of the old links before the
# record goes.
def test_what_the_migration_writes_is_on_disk_before_the_step_that_relies_on_it(vz, daemon, install_host,
                                                                               tmp_path):
    make_default_profile(tmp_path, "nix-env")

    calls = traced_calls(vz, install_host, tmp_path)

    log = "\n".join(calls)
    first_move = first(calls, r"renameat2\(.*/per-user/root/profile-\d+-link\"")
    record_flushed = first(calls, r"fsync\(\d+</nix/var/nix/profiles/[^/>]*default\.migration[^/>]*>\)")
    assert record_flushed < first_move and flushed(calls, str(PROFILES), record_flushed, first_move), log
    old_link_removed = first(calls, r"unlink\(\"/nix/var/nix/profiles/default-1-link\"")
    assert flushed(calls, str(PER_USER.parent), first_move, old_link_removed), log
    record_removed = first(calls, r"unlink\(\"/nix/var/nix/profiles/default\.migration\"")
    assert flushed(calls, str(PROFILES), old_link_removed, record_removed), log
    expect_one_history_in_use(2)


# A record that cannot be written whole (here: the file size limit cuts the
# write short, then refuses the rest) stops the migration before anything
# moves, with the operating system's reason, and leaves nothing beside it.
def test_a_record_cut_short_stops_the_migration_with_the_reason(vz, daemon, install_host, tmp_path):
    make_default_profile(tmp_path, "nix-env")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8, 8))

    run = subprocess.run(upgrade_command(vz, install_host), env=upgrade_env(vz, install_host), capture_output=True,
                         text=True, timeout=120, preexec_fn=small_files)

    assert run.returncode == 1, run
    assert "File too large" in run.stderr, run
    assert os.readlink(DEFAULT) == "default-1-link"
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "default-1-link", "per-user"]
    assert not [p.name for p in PER_USER.parent.iterdir()]

    again = rerun(vz, install_host)

    assert again.returncode == 0, again
    expect_one_history_in_use(2)


# A kill as the record's new text is renamed into place: the text written
# aside is left, and goes at the rerun, which ends as a first run does.
def test_a_record_killed_half_written_is_cleared_by_the_rerun(vz, daemon, install_host, tmp_path):
    make_default_profile(tmp_path, "nix-env")

    killed = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:signal=SIGKILL:when=1",
         *upgrade_command(vz, install_host)],
        env={**upgrade_env(vz, install_host), "ASAN_OPTIONS": "detect_leaks=0"}, capture_output=True, text=True,
        timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed
    assert [p.name for p in PROFILES.iterdir() if "default.migration" in p.name][0].startswith(
        ".default.migration.tmp."), list(PROFILES.iterdir())

    again = rerun(vz, install_host)

    assert again.returncode == 0, again
    expect_one_history_in_use(2)
