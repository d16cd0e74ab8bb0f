"""`veltrane-zivi fix hashes` around what users and their programs do beside
it: a run that did not finish and a daemon that forgot the mismatches since,
an editor saving during a run, locks and links on files that need nothing,
a state directory on a file system without unnamed files, sudo keeping the
user's environment, homes that cannot be used, and records left by runs
whose files were replaced since."""

import json
import os
import shutil
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import RunningDaemon
from test_fix_hashes import (GOT, HELLO, ZERO, ZERO_GOT, changing_calls, fix, fix_as, git, inject,
                             killed_before_its_copy_went, make_repo,
                             mismatches,  # noqa: F401
                             private_home, recent_events, records, record_of, shared_directory, traced_env)

NO_MISMATCHES = "No hash mismatches have been encountered recently.\n"
EMPTY_REPORT = '{"version":"v1","files":[]}\n'
# fsync on x86-64, as /proc/PID/syscall shows it.
FSYNC = 74


def killed_at(vz, project, call, when=1, env=None):
    """A run over `project` killed on entering its `when`-th `call`."""
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                           f"inject={call}:signal=SIGKILL:when={when}", vz.path, "fix", "hashes", "--auto-apply",
                           str(project)], env={**traced_env(vz), **(env or {})}, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


@contextmanager
def restarted(daemon, vz):
    """The daemon stopped and started again: it knows of no mismatch any more."""
    daemon.stop()
    again = RunningDaemon(vz, "/usr/bin", "veltrane_zivi=debug")
    try:
        again.wait_for_sockets()
        deadline = time.monotonic() + 30
        while True:
            try:
                assert recent_events() == []
                break
            except subprocess.CalledProcessError:
                assert time.monotonic() < deadline, "the daemon did not answer after its restart"
                time.sleep(0.05)
        yield again
    finally:
        again.shut_down()


def parses(path):
    return subprocess.run(["nix-instantiate", "--parse", str(path)], capture_output=True).returncode == 0


def test_a_run_that_did_not_finish_is_made_good_after_a_restart(daemon, vz, tmp_path):
    """Killed as it cut the file to its new length, a run leaves the new text
    followed by blanks; after a restart of the daemon the next run completes
    it, or, when the user changed it since, names it."""
    events = inject((HELLO, "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", GOT))
    base16 = events[0]["bad"][0]
    old = f'{{ h = "{base16}"; }}\n' + "# tail\n" * 3
    new = f'{{ h = "{GOT}"; }}\n' + "# tail\n" * 3
    projects = {name: tmp_path / name for name in ("torn", "edited")}
    for project in projects.values():
        project.mkdir()
        (project / "a.nix").write_text(old)
        killed_at(vz, project, "ftruncate")
        torn = (project / "a.nix").read_text()
        assert torn == new + " " * (len(old) - len(new)), torn
    (projects["edited"] / "a.nix").open("a").write("# a line of the user's\n")
    edited = (projects["edited"] / "a.nix").read_text()
    with restarted(daemon, vz):
        proc = fix(vz, "--json", projects["torn"])
        assert (proc.returncode, proc.stdout) == (1, EMPTY_REPORT), proc
        assert "a.nix" in proc.stderr and "did not finish" in proc.stderr, proc
        assert (projects["torn"] / "a.nix").read_text() == torn

        proc = fix(vz, "--auto-apply", projects["torn"])
        assert (proc.returncode, proc.stdout) == (0, NO_MISMATCHES), proc
        assert proc.stderr == "Completed the rewrite of a.nix that an earlier run did not finish\n", proc
        assert (projects["torn"] / "a.nix").read_text() == new and parses(projects["torn"] / "a.nix")

        proc = fix(vz, "--auto-apply", projects["edited"])
        assert (proc.returncode, proc.stdout) == (0, NO_MISMATCHES), proc
        assert proc.stderr.startswith("A run that rewrote a.nix did not finish, and it has changed since; "), proc
        assert (projects["edited"] / "a.nix").read_text() == edited
    assert [p.name for p in records(vz).iterdir() if not p.name.endswith(".retired")] == []


def test_a_run_killed_at_any_call_is_made_good_after_a_restart(daemon, vz, tmp_path):
    """Killed on entering each call that changes a file, one project per
    kill; after a restart of the daemon, the next run in each project leaves
    every file with its old or its new text."""
    events = inject((HELLO, "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", GOT), (HELLO, ZERO, ZERO_GOT))
    base16 = events[0]["bad"][0]
    files = {"shorter.nix": (f'{{ h = "{base16}"; }}\n' + "# tail\n" * 3, f'{{ h = "{GOT}"; }}\n' + "# tail\n" * 3),
             "longer.nix": ("{ h = lib.fakeHash; }\n# tail\n", f'{{ h = "{ZERO_GOT}"; }}\n# tail\n')}

    def project(name):
        path = tmp_path / name
        path.mkdir()
        for file, (old, _) in files.items():
            (path / file).write_text(old)
        return path

    projects = {}
    for call, count in changing_calls(vz, project("counted")).items():
        for when in range(1, count + 1):
            projects[f"{call}-{when}"] = project(f"{call}-{when}")
            killed_at(vz, projects[f"{call}-{when}"], call, when)
    with restarted(daemon, vz):
        for step, path in projects.items():
            proc = fix(vz, "--auto-apply", path)
            assert proc.returncode == 0, (step, proc)
            for file, (old, new) in files.items():
                assert (path / file).read_text() in (old, new), (step, file)
    assert [p.name for p in records(vz).iterdir()] == []


def tracee_of(strace, program):
    """The process strace started, once it runs `program` (strace starts
    short-lived children of its own first)."""
    children = Path(f"/proc/{strace.pid}/task/{strace.pid}/children")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for pid in children.read_text().split():
            try:
                if os.readlink(f"/proc/{pid}/exe") == program:
                    return int(pid)
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError("strace started nothing")


def wait_in_call(pid, number):
    """Waits until a thread of `pid` is held on entering the system call `number`."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                if (task / "syscall").read_text().split()[0] == str(number):
                    return
            except (OSError, IndexError):
                pass
        time.sleep(0.01)
    raise AssertionError(f"the run never made system call {number}")


@pytest.mark.parametrize("save", ["in place", "by rename"])
def test_an_edit_saved_during_a_run_is_never_lost_or_misreported(mismatches, vz, tmp_path, save):
    """The run is held as it flushes what it keeps for the file, after it read
    and decided on the file; meanwhile an editor saves the user's text."""
    project = tmp_path / "project"
    project.mkdir()
    path = project / "a.nix"
    path.write_text(f'{{ h = "{ZERO}"; }}\n')
    users = f'{{ h = "{ZERO}"; other = 1; }}\n'
    strace = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                               "inject=fsync:delay_enter=4000000:when=1", vz.path, "fix", "hashes", "--auto-apply",
                               str(project)], env=traced_env(vz), text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        wait_in_call(tracee_of(strace, vz.path), FSYNC)
        if save == "in place":
            with path.open("r+") as file:
                file.write(users)
        else:
            (project / ".a.nix.swp").write_text(users)
            os.rename(project / ".a.nix.swp", path)
        out, err = strace.communicate(timeout=120)
    finally:
        if strace.poll() is None:
            strace.kill()
            strace.wait()
    assert path.read_text() == users
    assert (strace.returncode, out) == (1, ""), (out, err)
    assert "Skipping a.nix: it changed on disk" in err and "Files that were left as they are: a.nix\n" in err, err


def test_files_that_need_nothing_cost_nothing(mismatches, vz):
    """uid 1001 holds a shared lock on a file of uid 1000 without a wrong
    hash; a tracked link leads to another such file. Neither is waited for,
    named or counted as a failure."""
    project = shared_directory("clean")
    make_repo(project)
    (project / "clean-0.nix").write_text("{ h = 1; }\n")
    (project / "real.nix").write_text("{ inputs = { }; }\n")
    (project / "flake.nix").symlink_to("real.nix")
    (project / "dirty.nix").write_text(f'{{ h = "{ZERO}"; }}\n')
    git(project, "add", "-A")
    for path in project.rglob("*"):
        os.lchown(path, 1000, 1000)
    os.lchown(project, 1000, 1000)
    holder = subprocess.Popen(["setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", "flock", "--no-fork", "-s",
                               str(project / "clean-0.nix"), "sleep", "300"])
    home = private_home("home-clean", 1000)
    try:
        deadline = time.monotonic() + 30
        while subprocess.run(["flock", "-n", "-x", str(project / "clean-0.nix"), "true"]).returncode == 0:
            assert time.monotonic() < deadline, "the lock was not taken"
            time.sleep(0.05)
        proc = fix_as(vz, 1000, "--json", project, home=home)
        assert (proc.returncode, proc.stderr) == (0, ""), proc
        assert "clean-0.nix" not in proc.stdout and "flake.nix" not in proc.stdout, proc
        started = time.monotonic()
        proc = fix_as(vz, 1000, "--auto-apply", project, home=home)
        took = time.monotonic() - started
    finally:
        holder.kill()
        holder.wait()
    assert (proc.returncode, proc.stderr) == (0, ""), (took, proc)
    assert proc.stdout == f"In dirty.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n", proc
    assert (project / "dirty.nix").read_text() == f'{{ h = "{ZERO_GOT}"; }}\n'
    shutil.rmtree(project)


def test_records_on_a_file_system_without_unnamed_files(mismatches, vz, tmp_path):
    """The state directory on a FUSE passthrough (bindfs), which has no
    O_TMPFILE: files are fixed, and a run killed as it wrote is completed."""
    backing, state = tmp_path / "backing", tmp_path / "state"
    backing.mkdir()
    state.mkdir()
    bindfs = subprocess.Popen(["bindfs", "-f", str(backing), str(state)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.ismount(state):
            assert bindfs.poll() is None and time.monotonic() < deadline, "bindfs did not mount"
            time.sleep(0.05)
        env = {"XDG_STATE_HOME": str(state)}
        project = tmp_path / "project"
        project.mkdir()
        text, fixed = f'{{ h = "{ZERO}"; }}\n# tail\n', f'{{ h = "{ZERO_GOT}"; }}\n# tail\n'
        (project / "a.nix").write_text(text)
        proc = fix(vz, "--auto-apply", project, env=env)
        assert (proc.returncode, proc.stderr) == (0, ""), proc
        assert (project / "a.nix").read_text() == fixed

        (project / "a.nix").write_text(text)
        killed_at(vz, project, "ftruncate", env=env)
        assert (project / "a.nix").read_text() != text
        proc = fix(vz, "--auto-apply", project, env=env)
        assert proc.returncode == 0, proc
        assert (project / "a.nix").read_text() == fixed
        assert list((backing / "veltrane-zivi" / "fix-hashes").iterdir()) == []
    finally:
        subprocess.run(["umount", str(state)], check=False)
        try:
            bindfs.wait(timeout=10)
        except subprocess.TimeoutExpired:
            subprocess.run(["umount", "-l", str(state)], check=False)
            bindfs.kill()
            bindfs.wait()


def test_sudo_keeping_the_environment_writes_nothing_in_the_users_home(mismatches, vz):
    """sudo -E keeps HOME and XDG_STATE_HOME of uid 1000: root keeps its
    records in its own home, and the user's own runs go on working."""
    home = private_home("home-sudo-e", 1000)
    project = shared_directory("sudo-e")
    for name in ("a.nix", "b.nix"):
        (project / name).write_text(f'{{ h = "{ZERO}"; }}\n')
        os.chown(project / name, 1000, 1000)
    proc = fix(vz, "--auto-apply", project / "a.nix",
               env={"SUDO_UID": "1000", "SUDO_GID": "1000", "HOME": str(home),
                    "XDG_STATE_HOME": str(home / ".local" / "state")})
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert (project / "a.nix").read_text() == f'{{ h = "{ZERO_GOT}"; }}\n'
    assert list(home.iterdir()) == []
    proc = fix_as(vz, 1000, "--auto-apply", project / "b.nix", home=home)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert (project / "b.nix").read_text() == f'{{ h = "{ZERO_GOT}"; }}\n'
    shutil.rmtree(project)


def test_a_home_that_cannot_hold_records(mismatches, vz):
    """uid 65534 with HOME=/nonexistent is told what to set; a user's own
    state directory open to others is made theirs alone, and used."""
    project = shared_directory("homes")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    for name, owner in (("nobody.nix", 65534), ("user.nix", 1000)):
        (project / name).write_text(text)
        os.chown(project / name, owner, owner)
    proc = fix_as(vz, 65534, "--auto-apply", project / "nobody.nix", home="/nonexistent")
    assert proc.returncode == 1, proc
    assert "XDG_STATE_HOME" in proc.stderr, proc
    assert (project / "nobody.nix").read_text() == text

    home = private_home("home-open", 1000)
    ours = home / ".local" / "state" / "veltrane-zivi"
    ours.mkdir(parents=True)
    for path in (home / ".local", home / ".local" / "state", ours):
        os.chown(path, 1000, 1000)
        os.chmod(path, 0o755)
    proc = fix_as(vz, 1000, "--auto-apply", project / "user.nix", home=home)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert (project / "user.nix").read_text() == fixed
    assert ours.stat().st_mode & 0o777 == 0o700
    shutil.rmtree(project)


def test_records_of_replaced_files_do_not_build_up_or_refuse_files(mismatches, vz, tmp_path):
    """15 rounds of a run killed as it wrote, each followed by an editor's
    save by rename; then a record whose inode a new file got. At most a few
    records remain, and no run refuses a whole file."""
    project = tmp_path / "project"
    project.mkdir()
    path = project / "a.nix"
    text, fixed = f'{{ h = "{ZERO}"; }}\n' + "# tail\n" * 50, f'{{ h = "{ZERO_GOT}"; }}\n' + "# tail\n" * 50
    path.write_text(text)
    for _ in range(15):
        killed_at(vz, project, "ftruncate")
        (project / ".a.nix.swp").write_text(text)
        os.rename(project / ".a.nix.swp", path)
    assert len(list(records(vz).iterdir())) <= 5, sorted(p.name for p in records(vz).iterdir())
    proc = fix(vz, "--auto-apply", project)
    assert proc.returncode == 0, proc
    assert path.read_text() == fixed

    # The record of a file an editor replaced, now named after a new file.
    path.write_text(text)
    killed_at(vz, project, "ftruncate")
    other = tmp_path / "other"
    other.mkdir()
    (other / "b.nix").write_text(text)
    kept = record_of(vz, path)
    (project / ".a.nix.swp").write_text(text)
    os.rename(project / ".a.nix.swp", path)
    # As ext4 gives a freed inode number to the next file.
    reused = record_of(vz, other / "b.nix")
    kept_inode, new_inode = kept.name.split("-")[1], reused.name.split("-")[1]
    reused.write_bytes(kept.read_bytes().replace(f"\ninode {kept_inode}\n".encode(),
                                                 f"\ninode {new_inode}\n".encode(), 1))
    kept.unlink()
    proc = fix(vz, "--auto-apply", other)
    assert proc.returncode == 0, proc
    assert (other / "b.nix").read_text() == fixed


def test_a_file_that_changed_since_its_record_is_fixed_in_the_same_run(mismatches, vz, tmp_path):
    """A run killed with the new text whole keeps its record; a checkout then
    gives the file another text with a wrong hash. The next run names the
    record once, moves it aside, and fixes the file; --json lists it."""
    project = tmp_path / "project"
    project.mkdir()
    path = project / "a.nix"
    path.write_text(f'{{ h = "{ZERO}"; }}\n')
    killed_before_its_copy_went(vz, project)
    kept = record_of(vz, path)
    assert kept.exists()
    text = f'{{ h = "{ZERO}"; other = 1; }}\n'
    path.write_text(text)

    proc = fix(vz, "--json", project)
    assert proc.returncode == 0 and [f["file"] for f in json.loads(proc.stdout)["files"]] == ["a.nix"], proc
    assert kept.exists()

    proc = fix(vz, "--auto-apply", project)
    assert (proc.returncode, proc.stdout) == (0, f"In a.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n"), proc
    assert proc.stderr == (f"A run that rewrote a.nix did not finish, and it has changed since; what that run kept "
                           f"is now in {kept}.retired\n"), proc
    assert path.read_text() == text.replace(ZERO, ZERO_GOT)
    assert not record_of(vz, path).exists()

    path.write_text(text)
    proc = fix(vz, "--auto-apply", project)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert path.read_text() == text.replace(ZERO, ZERO_GOT)
