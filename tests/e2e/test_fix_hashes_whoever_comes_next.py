"""`veltrane-zivi fix hashes` when the run after one that did not finish is
not the same: another user, root through sudo or su, another state
directory; a run asked to stop as it writes; many records moved aside at
once; and what the messages say."""

import hashlib
import os
import resource
import signal
import subprocess
from pathlib import Path

import pytest

from test_fix_hashes import (GOT, HELLO, WANTED, ZERO, ZERO_GOT, fix, inject, private_home, records, shared_directory,
                             traced_env)
from test_fix_hashes_unfinished import killed_at, parses, tracee_of, wait_in_call

ROOT_RECORDS = Path("/root/.local/state/veltrane-zivi/fix-hashes")
# ftruncate on x86-64, as /proc/PID/syscall shows it.
FTRUNCATE = 77


def texts(base16):
    """Five base-16 hashes, whose good ones are shorter, and a placeholder,
    whose good hash is longer: the fixed text is shorter by 24 bytes."""
    lines = [f'  h{i} = "{base16}";' for i in range(5)]
    old = "{\n" + "\n".join(lines) + "\n  z = { z = lib.fakeHash; };\n}\n"
    new = old.replace(base16, GOT).replace("lib.fakeHash", f'"{ZERO_GOT}"')
    return old, new


@pytest.fixture
def known(daemon):
    """The daemon knows WANTED→GOT and the placeholder's ZERO→ZERO_GOT; the base-16 form of WANTED."""
    return inject((HELLO, WANTED, GOT), (HELLO, ZERO, ZERO_GOT))[0]["bad"][0]


def as_user(uid, home, groups=None):
    """The command line's prefix and environment for a run as `uid`."""
    prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}"]
    prefix += [f"--groups={','.join(map(str, groups))}"] if groups else ["--clear-groups"]
    return prefix, {"HOME": str(home)}


def run(vz, who, *args, kill=None):
    """`fix hashes ARGS` as `who` (a prefix and environment), killed on entering `kill` when given."""
    prefix, env = who
    traced = []
    if kill:
        traced = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={kill}", "-e",
                  f"inject={kill}:signal=SIGKILL:when=1"]
    return subprocess.run([*traced, *prefix, vz.path, "fix", "hashes", *map(str, args)],
                          env={**(traced_env(vz) if kill else vz.env), **env}, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def mark_of(path):
    proc = subprocess.run(["getfattr", "--absolute-names", "-d", "-m", "-", str(path)], capture_output=True, text=True)
    return proc.stdout


def people(case):
    """Who writes first and who comes next, and where the first keeps its records."""
    user_home = private_home("home-next-1000", 1000)
    if case == "sudo -E, then the user":
        # sudo keeping the user's environment: root's records are in root's own home.
        first = ([], {"SUDO_UID": "1000", "SUDO_GID": "1000", "HOME": str(user_home),
                      "XDG_STATE_HOME": str(user_home / ".local" / "state")})
        return first, as_user(1000, user_home), ROOT_RECORDS
    if case == "another user of a shared project":
        other_home = private_home("home-next-1001", 1001)
        return (as_user(1001, other_home, groups=[1000]), as_user(1000, user_home),
                other_home / ".local" / "state" / "veltrane-zivi" / "fix-hashes")
    state = Path("/run/state-next")
    state.mkdir(exist_ok=True)
    os.chown(state, 1000, 1000)
    first = as_user(1000, user_home)
    first[1]["XDG_STATE_HOME"] = str(state)
    return first, as_user(1000, user_home), state / "veltrane-zivi" / "fix-hashes"


@pytest.mark.parametrize("case", ["sudo -E, then the user", "another user of a shared project",
                                  "another state directory"])
def test_a_torn_file_is_left_and_named_by_whoever_comes_next(known, vz, case):
    """A run killed as it wrote the file, having written only its first
    bytes; the next run is not the one that keeps its record: it leaves the file as it is, names it and
    where its old text is, and ends with status 1, with --json too. The
    first one's next run completes it, and then all is as any other file."""
    first, next_one, kept_in = people(case)
    project = shared_directory("next-project")
    path = project / "a.nix"
    old, new = texts(known)
    path.write_text(old)
    os.chown(path, 1000, 1000)
    os.chmod(path, 0o664)
    killed = run(vz, first, "--auto-apply", path, kill="ftruncate")
    assert killed.returncode != 0, killed
    # As a rewrite that wrote only its first bytes leaves it (the new text
    # with its blanks is completed by whoever may write the file).
    cut = old.index("h1")
    torn = new[:cut] + old[cut:]
    with path.open("r+") as file:
        file.write(torn)
    record = kept_in / f"{path.stat().st_dev}-{path.stat().st_ino}"

    for args in (["--auto-apply"], ["--json"]):
        proc = run(vz, next_one, *args, path)
        assert proc.returncode == 1, proc
        assert "a run that rewrote it did not finish" in proc.stderr and str(record) in proc.stderr, proc
        assert path.read_text() == torn

    proc = run(vz, first, "--auto-apply", path)
    assert (proc.returncode, proc.stderr) == (0, "Completed the rewrite of "
                                                 f"{path} that an earlier run did not finish\n"), proc
    assert path.read_text() == new and parses(path)
    assert mark_of(path) == "", mark_of(path)
    proc = run(vz, next_one, "--auto-apply", path)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert path.read_text() == new


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def stopped_at_the_cut(vz, path, stop, before_start=no_core_dumps):
    """A run over `path` held as it is about to cut the file to its new
    length, and sent `stop` meanwhile: its status, output and errors."""
    strace = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
                               "inject=ftruncate:delay_enter=2000000:when=1", vz.path, "fix", "hashes",
                               "--auto-apply", str(path)], env=traced_env(vz), text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=before_start)
    try:
        tracee = tracee_of(strace, vz.path)
        wait_in_call(tracee, FTRUNCATE)
        os.kill(tracee, stop)
        out, err = strace.communicate(timeout=120)
    finally:
        if strace.poll() is None:
            strace.kill()
            strace.wait()
    return strace.returncode, out, err


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                                  signal.SIGUSR2, signal.SIGALRM, signal.SIGPROF, signal.SIGRTMIN + 3])
def test_a_run_asked_to_stop_as_it_writes_finishes_the_write_first(known, vz, tmp_path, stop):
    """The run is held as it is about to cut the file to its new length, and
    asked to stop meanwhile by any signal that would end it: it finishes that
    file first, says that it changed it, then stops as it was asked, and
    nothing of the rewrite is left."""
    path = tmp_path / "a.nix"
    old, new = texts(known)
    path.write_text(old)
    status, out, err = stopped_at_the_cut(vz, path, stop)
    assert status == -stop, (status, out, err)
    assert out.startswith(f"In {path}:\n* on line 2: changed"), (out, err)
    assert path.read_text() == new and parses(path)
    assert mark_of(path) == ""
    assert not any(records(vz).glob("*"))


def test_a_signal_the_run_was_started_ignoring_stops_nothing(known, vz, tmp_path):
    """Under nohup, SIGHUP during the write is ignored as it would be at any
    other moment: the run goes on and ends as usual."""
    path = tmp_path / "a.nix"
    old, new = texts(known)
    path.write_text(old)

    def ignoring_hangups():
        no_core_dumps()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    status, out, err = stopped_at_the_cut(vz, path, signal.SIGHUP, before_start=ignoring_hangups)
    assert (status, err) == (0, ""), (status, out, err)
    assert out.startswith(f"In {path}:\n"), out
    assert path.read_text() == new


def test_records_named_in_one_run_all_stay(known, vz, tmp_path):
    """Six runs killed as they cut six files, all six edited since: one run
    over them names six records moved aside, and all six are there after
    it; the next run that moves one aside keeps fewer of theirs, and says
    which it removed."""
    old, _ = texts(known)
    projects = [tmp_path / "all" / f"p{i}" for i in range(6)]
    for project in projects:
        project.mkdir(parents=True)
        (project / "a.nix").write_text(old)
        killed_at(vz, project, "ftruncate")
        with (project / "a.nix").open("a") as file:
            file.write("# a line of the user's\n")
    proc = fix(vz, "--auto-apply", tmp_path / "all")
    named = [line.rsplit(" is now in ", 1)[1] for line in proc.stderr.splitlines() if " is now in " in line]
    assert len(named) == 6, proc
    for record in named:
        assert Path(record).exists(), (record, proc)
    assert "Removed" not in proc.stderr, proc

    (projects[0] / "a.nix").write_text(old)
    killed_at(vz, projects[0], "ftruncate")
    with (projects[0] / "a.nix").open("a") as file:
        file.write("# another line\n")
    proc = fix(vz, "--auto-apply", projects[0])
    removed = [line.split(" ")[1].rstrip(",") for line in proc.stderr.splitlines() if line.startswith("Removed ")]
    assert len(removed) == 3, proc
    for record in removed:
        assert record in named and not Path(record).exists(), (record, proc)
    assert len(list(records(vz).glob("*.retired"))) == 4


def test_root_keeping_a_users_home_makes_nothing_there(known, vz):
    """Root with uid 1000's HOME and no SUDO_UID (su -m, su -p) makes no
    directory in that home and says what to set; the user's own run then
    works."""
    home = private_home("home-su-m", 1000)
    project = shared_directory("su-m")
    old, new = texts(known)
    (project / "a.nix").write_text(old)
    os.chown(project / "a.nix", 1000, 1000)
    proc = run(vz, ([], {"HOME": str(home)}), "--auto-apply", project)
    assert proc.returncode == 1, proc
    assert f"{home} is not a directory of this user's (uid 0)" in proc.stderr, proc
    assert "set HOME to your own home, or XDG_STATE_HOME" in proc.stderr, proc
    assert list(home.iterdir()) == []
    assert (project / "a.nix").read_text() == old
    proc = run(vz, as_user(1000, home), "--auto-apply", project)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert (project / "a.nix").read_text() == new


def test_messages_say_what_is_so(known, vz, tmp_path):
    """A run killed before it wrote anything, then the user's edit: the next
    run says nothing of a rewrite that did not finish. Under sudo, a file
    the user who ran sudo may not write is named as such."""
    old, new = texts(known)
    project = tmp_path / "project"
    project.mkdir()
    path = project / "a.nix"
    path.write_text(old)
    # Killed as it marks the file, its record kept.
    killed_at(vz, project, "fsetxattr")
    assert path.read_text() == old and any(records(vz).glob("*"))
    edited = old + "# a line of the user's\n"
    path.write_text(edited)
    proc = fix(vz, "--auto-apply", path)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert path.read_text() == new + "# a line of the user's\n"
    assert not any(records(vz).glob("*"))

    project = shared_directory("sudo-read-only")
    (project / "root.nix").write_text(old)
    os.chmod(project / "root.nix", 0o644)
    proc = fix(vz, "--auto-apply", project, env={"SUDO_UID": "1000", "SUDO_GID": "1000"})
    assert proc.returncode == 1, proc
    assert "Skipping root.nix: it is not writable by the user who ran sudo (uid 1000)\n" in proc.stderr, proc
    assert (project / "root.nix").read_text() == old


def test_a_mark_another_user_plants_only_makes_a_run_leave_the_file(known, vz):
    """uid 1001, who may write a file of uid 1000, puts marks on it: one
    naming a path with terminal controls, one that is no mark at all, one
    whose digests are of the file's own text. The owner's runs leave the
    file as it is for the first two, naming them harmlessly, and fix it for
    the third; nothing is read from where a mark points."""
    project = shared_directory("planted-mark")
    path = project / "a.nix"
    old, new = texts(known)
    planted_record = project / "planted"
    planted_record.write_text("{ planted = true; }\n")
    os.chown(planted_record, 1001, 1001)
    home = private_home("home-planted-mark", 1000)
    digest = hashlib.sha256(b"anything").hexdigest()
    marks = {
        "controls": f"veltrane-zivi fix hashes mark 1\nrecord 9 /x\x1b[31my/\nold 8 {digest}\nnew 8 {digest}\n",
        "no mark": "something else",
        "whole": (f"veltrane-zivi fix hashes mark 1\nrecord {len(str(planted_record))} {planted_record}\n"
                  f"old {len(old)} {hashlib.sha256(old.encode()).hexdigest()}\nnew 8 {digest}\n"),
    }
    for name, mark in marks.items():
        path.write_text(old)
        os.chown(path, 1000, 1000)
        os.chmod(path, 0o666)
        subprocess.run(["setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", "setfattr", "-n",
                        "user.veltrane-zivi.fix-hashes", "-v", mark, str(path)], check=True)
        proc = run(vz, as_user(1000, home), "--auto-apply", path)
        if name == "whole":
            assert (proc.returncode, proc.stderr) == (0, ""), proc
            assert path.read_text() == new and mark_of(path) == ""
            continue
        assert proc.returncode == 1, (name, proc)
        assert path.read_text() == old, name
        assert "\x1b" not in proc.stderr, proc
        if name == "controls":
            # (No record is at the path it names.)
            assert "its old text is left (it was to be in /x\\x1b[31my/)" in proc.stderr, proc
        else:
            assert "it carries the mark of a rewrite that did not finish, which cannot be read" in proc.stderr, proc
    assert planted_record.read_text() == "{ planted = true; }\n"
