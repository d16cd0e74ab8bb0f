"""`veltrane-zivi fix hashes` against the real daemon: hash mismatches are
injected into its logger socket as Nix's type-109 result lines, then the
command reads them back from /events/recent and works on real files, git
repositories and a terminal (tmux)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

LOGGER = "/var/run/veltrane-zivi-logger.socket"
API_LINK = "/nix/var/veltrane/veltrane-zivi.socket"

HELLO = "/nix/store/0123456789abcdfghijklmnpqrsvwxyz-hello-2.12.1.drv"
SRC = "/nix/store/zyxwvsrqpnmlkjihgfdcba9876543210-hello-src.drv"
WANTED = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="
GOT = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
OTHER_GOT = "sha256-LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564="
ZERO = "sha256-" + "A" * 43 + "="
ZERO_GOT = "sha256-RBNvo1WzZ4oRRq0W9+hknpT7T8If536DEMBg9hyq/4o="


def mismatch_line(store_path, wanted, got):
    payload = {"storePath": store_path, "got": got, "wanted": wanted}
    return json.dumps({"action": "result", "id": 8, "type": 109, "payload": payload})


def recent_events():
    proc = subprocess.run(["curl", "-sS", "--unix-socket", API_LINK, "http://localhost/events/recent"],
                          capture_output=True, text=True, timeout=15, check=True)
    return json.loads(proc.stdout)


def inject(*mismatches):
    """Sends (store path, wanted, got) triples; returns the daemon's events once all arrived."""
    before = len(recent_events())
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(LOGGER)
        s.sendall("".join(mismatch_line(*m) + "\n" for m in mismatches).encode())
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        events = recent_events()
        if len(events) >= before + len(mismatches):
            return events
        time.sleep(0.05)
    raise AssertionError("the injected events did not arrive")


@pytest.fixture
def mismatches(daemon):
    """The daemon knows: WANTED→GOT for hello, WANTED→OTHER_GOT for src, ZERO→ZERO_GOT for hello."""
    events = inject((HELLO, WANTED, GOT), (SRC, WANTED, OTHER_GOT), (HELLO, ZERO, ZERO_GOT))
    return events[0]["bad"]  # base-16, Nix base-32, base-64, SRI


def git(repo, *args, check=True):
    return subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True, check=check)


def make_repo(path):
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.email", "t@example.invalid")
    git(path, "config", "user.name", "t")
    return path


def fix(vz, *args, cwd=None, env=None):
    full_env = dict(vz.env)
    full_env.update(env or {})
    proc = subprocess.run([vz.path, "fix", "hashes", *map(str, args)], capture_output=True, text=True,
                          env=full_env, cwd=cwd, timeout=60, stdin=subprocess.DEVNULL)
    return proc


def fix_as(vz, uid, *args, home):
    """`fix hashes` run by the user `uid` (with no other groups) whose home is `home`."""
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", vz.path, "fix", "hashes",
                           *map(str, args)], env={**vz.env, "HOME": str(home)}, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def test_without_mismatches(daemon, vz, tmp_path):
    missing = tmp_path / "missing"
    proc = fix(vz, "--directory", missing)
    assert (proc.returncode, proc.stdout) == (0, "No hash mismatches have been encountered recently.\n"), proc
    proc = fix(vz, "--json", missing)
    assert (proc.returncode, proc.stdout) == (0, '{"version":"v1","files":[]}\n'), proc


def test_without_daemon(vz, tmp_path):
    proc = fix(vz, "--json", tmp_path)
    assert proc.returncode == 1
    assert ("Could not connect to Veltrane Zivi at /nix/var/veltrane/veltrane-zivi.socket; "
            "is the veltrane-zivi service running?") in proc.stderr, proc


def test_bad_since_and_missing_directory(mismatches, vz, tmp_path):
    proc = fix(vz, "--since", "yesterday", tmp_path)
    assert proc.returncode == 1
    assert "Could not parse yesterday as a UTC timestamp or relative time range" in proc.stderr
    assert fix(vz, "--since", "1 hour", "--json", tmp_path).returncode == 0
    proc = fix(vz, "--since=-1", "--json", tmp_path / "missing")
    assert proc.returncode == 1 and "No such file or directory" in proc.stderr, proc


def test_json_over_a_git_work_tree(mismatches, vz, tmp_path):
    base16, nix32, base64, sri = mismatches
    repo = make_repo(tmp_path / "repo")
    (repo / "default.nix").write_text(f'{{ a = "{sri}"; b = ""; }}\n')
    (repo / "sub" / "dir").mkdir(parents=True)
    (repo / "sub" / "dir" / "x.nix").write_text(f"{{\n  h = ''{nix32}'';\n  z = lib.fakeHash;\n}}\n")
    (repo / "sub" / "lock.json").write_text(json.dumps({"hash": base16}) + "\n")
    (repo / "gone.nix").write_text(f'"{sri}"')
    (repo / "link.nix").symlink_to("default.nix")
    (repo / "weird \"name\".toml").write_text(f'h = "{base64}"\n')
    git(repo, "add", "-A")
    (repo / "gone.nix").unlink()
    (repo / "untracked.nix").write_text(f'"{sri}"')

    def report(*args, cwd=None, status=0):
        proc = fix(vz, "--json", *args, cwd=cwd)
        assert proc.returncode == status, proc
        return json.loads(proc.stdout)

    both = {(HELLO, f'"{GOT}"'), (SRC, f'"{OTHER_GOT}"')}
    # The tracked link is not followed, and named as left as it is.
    whole = report("--directory", repo, status=1)
    assert whole["version"] == "v1"
    files = {f["file"]: f["fixes"] for f in whole["files"]}
    assert set(files) == {"default.nix", "sub/dir/x.nix", "sub/lock.json", 'weird "name".toml'}
    [found] = files["default.nix"]
    assert (found["line"], found["found"]) == (1, f'"{sri}"')
    assert {(m["derivation"], m["replacement"]) for m in found["mismatches"]} == both
    # No placeholders in JSON mode.
    assert [(f["line"], f["found"]) for f in files["sub/dir/x.nix"]] == [(2, f"''{nix32}''")]
    assert [f["found"] for f in files["sub/lock.json"]] == [json.dumps(base16)]

    # Below the work tree root: only that directory, paths from the root.
    sub = report(cwd=repo / "sub" / "dir")
    assert [f["file"] for f in sub["files"]] == ["sub/dir/x.nix"]
    single = report(repo / "sub" / "lock.json")
    assert [f["file"] for f in single["files"]] == [str(repo / "sub" / "lock.json")]


def test_unmerged_path_is_handled_once(mismatches, vz, tmp_path):
    sri = mismatches[3]
    repo = make_repo(tmp_path / "repo")
    (repo / "a.nix").write_text("base\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "base")
    git(repo, "checkout", "-qb", "other")
    (repo / "a.nix").write_text(f'"{sri}" # other\n')
    git(repo, "commit", "-qam", "other")
    git(repo, "checkout", "-q", "main")
    (repo / "a.nix").write_text(f'"{sri}" # main\n')
    git(repo, "commit", "-qam", "main")
    assert git(repo, "merge", "other", check=False).returncode != 0
    assert git(repo, "ls-files", "-z").stdout.count("a.nix") == 3
    proc = fix(vz, "--json", repo)
    assert [f["file"] for f in json.loads(proc.stdout)["files"]] == ["a.nix"], proc


def test_repository_with_dubious_ownership(mismatches, vz, tmp_path):
    sri = mismatches[3]
    repo = make_repo(tmp_path / "repo")
    (repo / "a.nix").write_text(f'"{sri}"\n')
    git(repo, "add", "-A")
    (repo / "untracked.nix").write_text(f'"{sri}"\n')
    subprocess.run(["chown", "-R", "65534:65534", str(repo)], check=True)
    # git refuses the repository: the command fails rather than walk it as an unversioned directory.
    for args in (["--json"], ["--auto-apply"]):
        proc = fix(vz, *args, repo)
        assert proc.returncode == 1, proc
        assert "git ls-files exited with code=Some(128) signal=None" in proc.stderr, proc
        assert proc.stdout == "", proc
    assert (repo / "untracked.nix").read_text() == f'"{sri}"\n'
    # Root acting for the owner through sudo may use it.
    proc = fix(vz, "--json", repo, env={"SUDO_UID": "65534"})
    assert [f["file"] for f in json.loads(proc.stdout)["files"]] == ["a.nix"], proc


def test_nothing_outside_the_project(mismatches, vz, tmp_path):
    repo = make_repo(tmp_path / "repo")
    text = f'{{ h = "{ZERO}"; }}\n'
    (repo / "sub").mkdir()
    (repo / "sub" / "x.nix").write_text(text)
    (repo / "a.nix").write_text(text)
    git(repo, "add", "-A")
    outside = tmp_path / "outside2"
    outside.mkdir()
    (outside / "x.nix").write_text(text)
    shutil.rmtree(repo / "sub")
    (repo / "sub").symlink_to("../outside2")
    skipped = "Skipping sub/x.nix: its path goes through a symbolic link\n"
    left = "Files that were left as they are: sub/x.nix"
    proc = fix(vz, "--json", repo)
    assert [f["file"] for f in json.loads(proc.stdout)["files"]] == ["a.nix"], proc
    assert proc.returncode == 1 and proc.stderr.startswith(skipped), proc
    assert "Files that were not searched: sub/x.nix" in proc.stderr, proc
    proc = fix(vz, "--auto-apply", repo)
    assert (proc.returncode, proc.stdout) == (1, f"In a.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n"), proc
    assert proc.stderr.startswith(skipped) and left in proc.stderr, proc
    assert (outside / "x.nix").read_text() == text
    assert sorted(p.name for p in outside.iterdir()) == ["x.nix"]


def test_a_rewrite_keeps_the_file_as_the_user_had_it(mismatches, vz, tmp_path):
    """Root through sudo in a repository of uid 1000: owner, group, mode and
    hard links stay; a file that user cannot write is left alone."""
    repo = make_repo(tmp_path / "repo")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    for name in ("a.nix", "linked.nix", "read-only.nix"):
        (repo / name).write_text(text)
    git(repo, "add", "-A")
    os.link(repo / "linked.nix", tmp_path / "other-link.nix")
    subprocess.run(["chown", "-R", "1000:1000", str(repo)], check=True)
    os.chmod(repo / "a.nix", 0o640)
    os.chmod(repo / "read-only.nix", 0o444)
    proc = fix(vz, "--auto-apply", repo, env={"SUDO_UID": "1000", "SUDO_GID": "1000"})
    assert proc.returncode == 1, proc
    assert "Skipping read-only.nix: it is not writable by the user who ran sudo (uid 1000)\n" in proc.stderr, proc
    assert "Files that were left as they are: read-only.nix" in proc.stderr, proc
    for name, mode in (("a.nix", 0o640), ("linked.nix", 0o644)):
        status = (repo / name).stat()
        assert ((repo / name).read_text(), status.st_uid, status.st_gid, status.st_mode & 0o7777) == (
            fixed, 1000, 1000, mode), name
    assert (tmp_path / "other-link.nix").read_text() == fixed
    assert (repo / "read-only.nix").read_text() == text
    assert sorted(p.name for p in repo.iterdir()) == [".git", "a.nix", "linked.nix", "read-only.nix"]


def test_a_user_fixes_a_file_in_a_directory_they_cannot_write(mismatches, vz):
    project, home = Path("/run/project"), Path("/run/home")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    project.mkdir()
    home.mkdir()
    for name in ("a.nix", "read-only.nix"):
        (project / name).write_text(text)
    os.chmod(project / "read-only.nix", 0o444)
    subprocess.run(["chown", "-R", "1000:1000", str(project), str(home)], check=True)
    os.chmod(project, 0o555)
    inode = (project / "a.nix").stat().st_ino
    proc = fix_as(vz, 1000, "--auto-apply", project, home=home)
    assert (proc.returncode, proc.stdout) == (1, f"In a.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n"), proc
    assert "Skipping read-only.nix: it is not writable\n" in proc.stderr, proc
    assert "Files that were left as they are: read-only.nix\n" in proc.stderr, proc
    assert ((project / "a.nix").read_text(), (project / "a.nix").stat().st_ino) == (fixed, inode)
    assert (project / "read-only.nix").read_text() == text
    assert sorted(p.name for p in project.iterdir()) == ["a.nix", "read-only.nix"]


def test_a_rewrite_keeps_the_access_list_and_extended_attributes(mismatches, vz):
    """uid 1000 fixes its file that uid 1001 may write through an access list:
    afterwards the list, the mask and the file's other attributes are as they were."""
    project, home = Path("/run/acl-project"), Path("/run/acl-home")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    project.mkdir()
    home.mkdir()
    file = project / "a.nix"
    file.write_text(text)
    subprocess.run(["chown", "-R", "1000:1000", str(project), str(home)], check=True)
    subprocess.run(["setfacl", "--set", "user::rw-,user:1001:rw-,group::r--,mask::rw-,other::r--", str(file)],
                   check=True)
    subprocess.run(["setfattr", "-n", "user.note", "-v", "kept", str(file)], check=True)

    def shown():
        return (subprocess.run(["getfacl", "-p", str(file)], capture_output=True, text=True, check=True).stdout,
                subprocess.run(["getfattr", "--absolute-names", "-d", "-m", "-", str(file)], capture_output=True,
                               text=True, check=True).stdout, oct(file.stat().st_mode))

    before, inode = shown(), file.stat().st_ino
    assert "user:1001:rw-" in before[0] and 'user.note="kept"' in before[1], before
    proc = fix_as(vz, 1000, "--auto-apply", project, home=home)
    assert (proc.returncode, proc.stdout) == (0, f"In a.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n"), proc
    assert file.read_text() == fixed
    assert file.stat().st_ino == inode, "the file was replaced, not written in place"
    assert shown() == before
    assert sorted(p.name for p in project.iterdir()) == ["a.nix"]


def test_a_full_disk_leaves_the_file_as_it_was(mismatches, vz, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(small)], check=True)
    try:
        # A whole page, so that the longer fixed text needs one more.
        text = "{ h = lib.fakeHash; }\n".ljust(4095, "#") + "\n"
        for name in ("single.nix", "linked.nix"):
            (small / name).write_text(text)
        os.link(small / "linked.nix", small / "other-link.nix")
        filler = os.open(small / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"x" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        for name in ("single.nix", "linked.nix"):
            proc = fix(vz, "--auto-apply", small / name)
            assert proc.returncode == 1, proc
            assert f"Failed to save updates to {small / name}" in proc.stderr, proc
            assert (small / name).read_text() == text
        assert sorted(p.name for p in small.iterdir()) == ["filler", "linked.nix", "other-link.nix", "single.nix"]
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)


def test_a_file_that_cannot_be_renamed_over_is_written_in_place(mismatches, vz, tmp_path):
    """A name too long for a temporary name beside it, and a file with a mount on it."""
    project, elsewhere = tmp_path / "project", tmp_path / "elsewhere"
    project.mkdir()
    elsewhere.mkdir()
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    names = ["n" * 236 + ".nix", "l" * 251 + ".nix", "bound.nix"]
    for name in names:
        (project / name).write_text(text)
    os.link(project / names[1], elsewhere / "other-link.nix")
    (elsewhere / "bound.nix").write_text(text)
    subprocess.run(["mount", "--bind", str(elsewhere / "bound.nix"), str(project / "bound.nix")], check=True)
    try:
        proc = fix(vz, "--auto-apply", project)
        assert (proc.returncode, proc.stderr) == (0, ""), proc
        for name in names:
            assert (project / name).read_text() == fixed, name
        assert (elsewhere / "other-link.nix").read_text() == fixed
        assert (elsewhere / "bound.nix").read_text() == fixed
        assert sorted(p.name for p in project.iterdir()) == sorted(names)
    finally:
        subprocess.run(["umount", str(project / "bound.nix")], check=False)


# The calls that change files; a kill on entering each of them, one at a
# time, reaches every state a rewrite passes through.
CHANGING_CALLS = ("write", "pwrite64", "ftruncate", "fallocate", "fsync", "fchown", "fchmod", "fsetxattr",
                  "fremovexattr", "rename", "renameat", "renameat2", "unlink", "unlinkat", "linkat", "mkdir",
                  "mkdirat")


def traced_env(vz):
    """The program's environment for a run under strace, where the leak check cannot work."""
    return {**vz.env, "ASAN_OPTIONS": ":".join(filter(None, [vz.env.get("ASAN_OPTIONS"), "detect_leaks=0"]))}


def changing_calls(vz, project):
    """How often the rewrite of `project` makes each of CHANGING_CALLS."""
    log = project.parent / "calls.log"
    proc = subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=" + ",".join(CHANGING_CALLS),
                           vz.path, "fix", "hashes", "--auto-apply", str(project)], env=traced_env(vz),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc
    counts = {}
    for line in log.read_text().splitlines():
        call = line.split(maxsplit=1)[1].split("(", 1)[0]
        if call in CHANGING_CALLS:
            counts[call] = counts.get(call, 0) + 1
    log.unlink()
    return counts


def test_a_rewrite_killed_at_any_step_leaves_no_torn_file_and_nothing_beside(daemon, vz, tmp_path):
    """Killed on entering each call that changes a file, the files hold their
    old or new text, or a copy of the old text is beside them; the next run
    puts that back, fixes the files and leaves nothing else in the project."""
    events = inject((HELLO, WANTED, GOT), (HELLO, ZERO, ZERO_GOT))
    base16 = events[0]["bad"][0]
    project, elsewhere = tmp_path / "project", tmp_path / "elsewhere"
    elsewhere.mkdir()
    # A shorter good hash, and a longer one; the tail shows what a torn write keeps.
    shorter = (f'{{ h = "{base16}"; }}\n' + "# tail\n" * 3, f'{{ h = "{GOT}"; }}\n' + "# tail\n" * 3)
    longer = ("{ h = lib.fakeHash; }\n# tail\n", f'{{ h = "{ZERO_GOT}"; }}\n# tail\n')
    files = {"single-shorter.nix": shorter, "single-longer.nix": longer,
             "linked-shorter.nix": shorter, "linked-longer.nix": longer}

    def prepare():
        shutil.rmtree(project, ignore_errors=True)
        project.mkdir()
        for name, (old, _) in files.items():
            (project / name).write_text(old)
            if name.startswith("linked"):
                (elsewhere / name).unlink(missing_ok=True)
                os.link(project / name, elsewhere / name)

    prepare()
    counts = changing_calls(vz, project)
    assert counts.get("fsync", 0) >= 4, counts
    for call, count in counts.items():
        for when in range(1, count + 1):
            prepare()
            killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                                     f"inject={call}:signal=SIGKILL:when={when}", vz.path, "fix", "hashes",
                                     "--auto-apply", str(project)], env=traced_env(vz), capture_output=True, text=True,
                                    timeout=120, stdin=subprocess.DEVNULL)
            step = f"killed at {call} #{when}"
            for name, (old, new) in files.items():
                now = (project / name).read_text()
                if now not in (old, new):
                    assert record_of(vz, project / name).exists(), (step, name, now, killed)
            proc = fix(vz, "--auto-apply", project)
            assert proc.returncode == 0, (step, proc)
            for name, (_, new) in files.items():
                assert (project / name).read_text() == new, (step, name)
                if name.startswith("linked"):
                    assert (elsewhere / name).read_text() == new, (step, name)
            assert sorted(p.name for p in project.iterdir()) == sorted(files), step
            assert not any(records(vz).glob("*")), step


def shared_directory(name):
    """A fresh sticky directory that anyone may write, as /tmp is."""
    path = Path("/run") / name
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    os.chmod(path, 0o1777)
    return path


def private_home(name, uid):
    home = Path("/run") / name
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    os.chown(home, uid, uid)
    return home


@pytest.mark.parametrize("runner", ["user", "root", "sudo"])
def test_what_another_user_puts_beside_a_file_is_never_read(mismatches, vz, runner):
    """In a sticky directory anyone may write, uid 1001 puts under the names
    that an interrupted run's files once had a text of its own, a file of its
    own, a link and a FIFO; the owner of the files (uid 1000 itself, root,
    or root through sudo for uid 1000) fixes them with their own text."""
    owner = 0 if runner == "root" else 1000
    shared = shared_directory(f"shared-{runner}")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    planted_text = '{ h = "planted by uid 1001"; }\n'
    names = ("planted.nix", "fixing.nix", "link.nix", "fifo.nix")
    for name in names:
        (shared / name).write_text(text)
        os.chown(shared / name, owner, owner)
    inode = {name: (shared / name).stat().st_ino for name in names}
    planted = {f".planted.nix.{inode['planted.nix']}.unfixed": planted_text,
               f".fixing.nix.{inode['fixing.nix']}.fixing": planted_text}
    for name, content in planted.items():
        (shared / name).write_text(content)
    (shared / f".link.nix.{inode['link.nix']}.unfixed").symlink_to("planted.nix")
    os.mkfifo(shared / f".fifo.nix.{inode['fifo.nix']}.unfixed")
    for path in shared.iterdir():
        if path.name.startswith("."):
            os.lchown(path, 1001, 1001)
    before = sorted(p.name for p in shared.iterdir())
    if runner == "user":
        proc = fix_as(vz, 1000, "--auto-apply", shared, home=private_home("home-planted", 1000))
    else:
        proc = fix(vz, "--auto-apply", shared, env={"SUDO_UID": "1000", "SUDO_GID": "1000"} if runner == "sudo" else {})
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert sorted(proc.stdout.splitlines()) == sorted(
        f"In {name} on line 1: changed `{ZERO}` to `{ZERO_GOT}`" for name in names), proc
    for name in names:
        assert ((shared / name).read_text(), (shared / name).stat().st_uid) == (fixed, owner), name
    assert sorted(p.name for p in shared.iterdir()) == before
    for name, content in planted.items():
        assert (shared / name).read_text() == content
    shutil.rmtree(shared)


def records(vz):
    """Where the runs of root in these tests keep what an interrupted rewrite needs."""
    return Path(vz.env["HOME"]) / ".local" / "state" / "veltrane-zivi" / "fix-hashes"


def record_of(vz, path):
    status = path.stat()
    return records(vz) / f"{status.st_dev}-{status.st_ino}"


def killed_before_its_copy_went(vz, project):
    """A run over `project` killed once the new text is whole, before the
    file's mark and what kept the old text were removed."""
    killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fremovexattr", "-e",
                             "inject=fremovexattr:signal=SIGKILL:when=1", vz.path, "fix", "hashes", "--auto-apply",
                             str(project)], env=traced_env(vz), capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    assert killed.returncode != 0, killed


def test_a_copy_older_than_the_file_is_never_put_back(mismatches, vz, tmp_path):
    """After a run was killed with the new text whole, the file changes: the
    user adds a line, or a checkout gives another text the same inode. The
    next run leaves that text alone and names what it kept; a file that is
    as the killed run left it stays so, with nothing kept."""
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    cases = {
        "edited.nix": lambda path: path.open("a").write("# a line of the user's\n"),
        "reused.nix": lambda path: path.write_text("{ other = 1; }\n"),
        "untouched.nix": lambda path: None,
    }
    for name, change in cases.items():
        project = tmp_path / name.removesuffix(".nix")
        project.mkdir()
        (project / name).write_text(text)
        # A second link: a rewrite in place even where a rename could do.
        os.link(project / name, tmp_path / f"link-{name}")
        killed_before_its_copy_went(vz, project)
        assert (project / name).read_text() == fixed, name
        change(project / name)
        after = (project / name).read_text()
        proc = fix(vz, "--auto-apply", project)
        assert (project / name).read_text() == after, (name, proc)
        assert sorted(p.name for p in project.iterdir()) == [name], name
        if name == "untouched.nix":
            assert (proc.returncode, proc.stdout) == (0, ""), proc
            assert not record_of(vz, project / name).exists()
            continue
        assert (proc.returncode, proc.stdout) == (0, ""), (name, proc)
        assert proc.stderr == (f"A run that rewrote {name} did not finish, and it has changed since; what that run "
                               f"kept is now in {record_of(vz, project / name)}.retired\n"), proc
        assert not record_of(vz, project / name).exists()


@pytest.mark.quiet
def test_files_another_user_keeps_locked_are_left_after_a_bounded_wait(mismatches, vz):
    """uid 1001, who may read the files of uid 1000, holds two of them locked
    for good: the run waits a bounded time in all, then leaves and names them
    and fixes the rest."""
    project = shared_directory("locked")
    text, fixed = f'{{ h = "{ZERO}"; }}\n', f'{{ h = "{ZERO_GOT}"; }}\n'
    names = ("held-1.nix", "held-2.nix", "free.nix")
    for name in names:
        (project / name).write_text(text)
        os.chown(project / name, 1000, 1000)
    holders = [subprocess.Popen(["setpriv", "--reuid=1001", "--regid=1001", "--clear-groups", "flock", "--no-fork", "-x",
                                 str(project / name), "sleep", "300"]) for name in names[:2]]
    try:
        for name in names[:2]:
            deadline = time.monotonic() + 30
            while subprocess.run(["flock", "-n", "-x", str(project / name), "true"]).returncode == 0:
                assert time.monotonic() < deadline, "the lock was not taken"
                time.sleep(0.05)
        proc = fix_as(vz, 1000, "--auto-apply", project, home=private_home("home-locked", 1000))
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()
    assert (proc.returncode, proc.stdout) == (1, f"In free.nix on line 1: changed `{ZERO}` to `{ZERO_GOT}`\n"), proc
    for name in names[:2]:
        assert f"Skipping {name}: another program kept it locked\n" in proc.stderr, proc
        assert (project / name).read_text() == text
    assert (project / "free.nix").read_text() == fixed
    shutil.rmtree(project)


def test_two_runs_at_once_take_turns(daemon, vz, tmp_path):
    """20 rounds of two runs at once over four files, two of them hard links
    of one: every file ends fixed, whole and parsing, and each change is
    reported by the one run that made it."""
    events = inject((HELLO, WANTED, GOT), (HELLO, ZERO, ZERO_GOT))
    base16 = events[0]["bad"][0]
    project = tmp_path / "project"
    tail = "".join(f"# line {i} of a long tail\n" for i in range(20000))
    shorter = (f'{{ h = "{base16}"; }}\n' + tail, f'{{ h = "{GOT}"; }}\n' + tail)
    longer = ("{ h = lib.fakeHash; }\n" + tail, f'{{ h = "{ZERO_GOT}"; }}\n' + tail)
    files = {"a.nix": shorter, "b.nix": longer, "c.nix": shorter}
    for round in range(20):
        shutil.rmtree(project, ignore_errors=True)
        project.mkdir()
        for name, (old, _) in files.items():
            (project / name).write_text(old)
        os.link(project / "c.nix", project / "d.nix")
        runs = [subprocess.Popen([vz.path, "fix", "hashes", "--auto-apply", str(project)], env=vz.env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                for _ in range(2)]
        outputs = [run.communicate(timeout=120) for run in runs]
        assert [run.returncode for run in runs] == [0, 0], (round, outputs)
        reported = [line.split()[1].rstrip(":") for out, _ in outputs for line in out.splitlines()
                    if line.startswith("In ")]
        # c.nix and d.nix are one file: one change, reported under one of its names.
        assert sorted(name.replace("d.nix", "c.nix") for name in reported) == ["a.nix", "b.nix", "c.nix"], (
            round, outputs)
        for name, (_, new) in {**files, "d.nix": files["c.nix"]}.items():
            assert (project / name).read_text() == new, (round, name, outputs)
            subprocess.run(["nix-instantiate", "--parse", str(project / name)], check=True, capture_output=True)


def test_placeholders_in_strings_comments_and_data_stay(mismatches, vz, tmp_path):
    base16, nix32, base64, sri = mismatches
    project = tmp_path / "project"
    project.mkdir()
    nix = (f'{{ lib }}: {{\n  hash = lib.fakeHash; # or lib.fakeHash\n'
           f'  meta.description = "Set hash to lib.fakeHash first";\n'
           f"  doc = ''\n    Use lib.fakeHash, then ${{lib.fakeHash}}.\n  '';\n"
           f'  /* lib.fakeHash */ other = "{ZERO}";\n}}\n')
    data = json.dumps({"note": "replace with lib.fakeHash", "hash": ZERO, "old": f"''{ZERO}''"}) + "\n"
    (project / "default.nix").write_text(nix)
    (project / "data.json").write_text(data)
    subprocess.run(["nix-instantiate", "--parse", str(project / "default.nix")], check=True, capture_output=True)
    proc = fix(vz, "--auto-apply", project)
    assert proc.returncode == 0, proc
    good = f'"{ZERO_GOT}"'
    assert (project / "default.nix").read_text() == (
        nix.replace("hash = lib.fakeHash;", f"hash = {good};").replace("${lib.fakeHash}", "${" + good + "}")
        .replace(f'"{ZERO}"', good))
    assert json.loads((project / "data.json").read_text()) == {
        "note": "replace with lib.fakeHash", "hash": ZERO_GOT, "old": f"''{ZERO}''"}
    subprocess.run(["nix-instantiate", "--parse", str(project / "default.nix")], check=True, capture_output=True)


def test_a_long_dotted_name_is_replaced_whole(mismatches, vz, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    fixed = f'{{ h = "{ZERO_GOT}"; }}\n'
    (project / "long.nix").write_text("{ h = " + "a." * 5000 + "lib.fakeHash; }\n")
    (project / "huge.nix").write_text("{ h = " + "a." * 2_000_000 + "lib.fakeHash; }\n")
    (project / "plain.nix").write_text("{ h = lib.fakeHash; }\n")
    proc = fix(vz, "--auto-apply", project)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    for name in ("long.nix", "huge.nix", "plain.nix"):
        assert (project / name).read_text() == fixed, name


def fixes_as_expected(vz, project, cases):
    """Writes each case's text (which Nix parses), applies the fixes and
    checks that each file became the case's expected text, which still parses."""
    for name, (text, _) in cases.items():
        (project / name).write_text(text)
        subprocess.run(["nix-instantiate", "--parse", str(project / name)], check=True, capture_output=True)
    proc = fix(vz, "--auto-apply", project)
    assert proc.returncode == 0, proc
    for name, (_, fixed) in cases.items():
        assert (project / name).read_text() == fixed, name
        subprocess.run(["nix-instantiate", "--parse", str(project / name)], check=True, capture_output=True)


def test_indented_string_escapes_are_not_its_end(mismatches, vz, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    good = f'"{ZERO_GOT}"'
    cases = {
        "closed.nix": (f"{{ x }}: {{ h = ''{ZERO}''; }}\n", f"{{ x }}: {{ h = {good}; }}\n"),
        "dollar.nix": (f"{{ x }}: {{ h = ''{ZERO}''${{x}}''; }}\n",) * 2,
        "quotes.nix": (f"{{ x }}: {{ h = ''{ZERO}''' x''; }}\n",) * 2,
        "backslash.nix": (f"{{ x }}: {{ h = ''{ZERO}''\\n''; }}\n",) * 2,
    }
    fixes_as_expected(vz, project, cases)


@pytest.mark.alone
def test_many_matches_in_one_file_take_linear_time(mismatches, vz, tmp_path):
    """40,000 matches, one per line or all on one line, are rewritten in a
    few times what searching them for the JSON report takes, which is linear."""
    project = tmp_path / "project"
    project.mkdir()
    count = 40_000

    def elapsed(*args):
        start = time.monotonic()
        proc = subprocess.run([vz.path, "fix", "hashes", *args, str(project)], capture_output=True, text=True,
                              env=vz.env, timeout=900, stdin=subprocess.DEVNULL)
        assert proc.returncode == 0, proc
        return time.monotonic() - start

    for separator in ("\n", " "):
        (project / "a.nix").write_text("[\n" + separator.join([f'"{ZERO}"'] * count) + "\n]\n")
        search = elapsed("--json")
        rewrite = elapsed("--auto-apply")
        assert (project / "a.nix").read_text().count(f'"{ZERO_GOT}"') == count
        assert rewrite < 3 * search, (repr(separator), search, rewrite)


def test_placeholders_named_rather_than_used_stay(mismatches, vz, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    good = f'"{ZERO_GOT}"'
    cases = {
        "formals.nix": ("{ lib, fakeHash ? lib.fakeHash }: fakeHash\n",
                        f"{{ lib, fakeHash ? {good} }}: {good}\n"),
        "attributes.nix": (f'lib: {{ fakeHash = "{ZERO}"; other = 1; a.fakeHash = lib.fakeHash; }}\n',
                           f"lib: {{ fakeHash = {good}; other = 1; a.fakeHash = {good}; }}\n"),
        "inherit.nix": ("lib: let inherit (lib) fakeHash; in { inherit fakeHash; h = fakeHash; }\n",
                        f"lib: let inherit (lib) fakeHash; in {{ inherit fakeHash; h = {good}; }}\n"),
        "let.nix": ('let fakeHash = "x"; in fakeHash\n', f'let fakeHash = "x"; in {good}\n'),
        "update.nix": ("lib: h: h//lib.fakeHash\n", f"lib: h: h//{good}\n"),
        "selected.nix": ("lib: x: [ (x ? fakeHash) lib.fakeHash.x (lib.fakeHash or null) ]\n",) * 2,
    }
    fixes_as_expected(vz, project, cases)


def test_auto_apply_keeps_every_other_byte(mismatches, vz, tmp_path):
    base16, nix32, base64, sri = mismatches
    project = tmp_path / "project"  # outside any repository
    project.mkdir()
    files = {
        "crlf.nix": f'{{\r\n  a = "{sri}";\r\n  b = \'\'{nix32}\'\';\r\n}}\r\n',
        "nofinal.nix": f"{{ h = lib.fakeHash; my-fakeHash = 1; }}",
        "ambiguous.nix": f'{{ a = "{base64}"; }}\n',
        "data.toml": f'hash = "{sri}"\n',
    }
    for name, text in files.items():
        (project / name).write_bytes(text.encode())
    os.chmod(project / "crlf.nix", 0o640)
    proc = fix(vz, "--auto-apply", "--directory", project)
    assert proc.returncode == 0, proc
    # WANTED has two good hashes (hello and src): ambiguous, skipped; ZERO has one.
    assert (project / "crlf.nix").read_bytes() == files["crlf.nix"].encode()
    assert (project / "ambiguous.nix").read_bytes() == files["ambiguous.nix"].encode()
    assert (project / "nofinal.nix").read_bytes() == f'{{ h = "{ZERO_GOT}"; my-fakeHash = 1; }}'.encode()
    assert "In nofinal.nix on line 1: changed `lib.fakeHash` to `" + ZERO_GOT + "`\n" == proc.stdout, proc
    assert "Skipping automatic fix due to ambiguous replacements" in proc.stderr
    subprocess.run(["nix-instantiate", "--parse", str(project / "nofinal.nix")], check=True, capture_output=True)


def test_auto_apply_with_one_good_hash(daemon, vz, tmp_path):
    events = inject((HELLO, WANTED, GOT))
    base16, nix32, base64, sri = events[0]["bad"]
    project = make_repo(tmp_path / "repo")
    files = {
        "crlf.nix": f'{{\r\n  a = "{sri}";\r\n  b = \'\'{nix32}\'\'; c = "{base16}";\r\n}}\r\n',
        "nofinal.nix": f'{{ a = "{base64}"; }}',
    }
    for name, text in files.items():
        (project / name).write_bytes(text.encode())
    os.chmod(project / "crlf.nix", 0o640)
    git(project, "add", "-A")
    proc = fix(vz, "--auto-apply", cwd=project)
    assert proc.returncode == 0, proc
    crlf = files["crlf.nix"]
    for old in (f'"{sri}"', f"''{nix32}''", f'"{base16}"'):
        crlf = crlf.replace(old, f'"{GOT}"')
    assert (project / "crlf.nix").read_bytes() == crlf.encode()
    assert oct((project / "crlf.nix").stat().st_mode & 0o777) == "0o640"
    assert (project / "nofinal.nix").read_bytes() == f'{{ a = "{GOT}"; }}'.encode()
    assert proc.stdout == (
        f"In crlf.nix:\n* on line 2: changed `{sri}` to `{GOT}`\n* on line 3: changed `{nix32}` to `{GOT}`\n"
        f"* on line 3: changed `{base16}` to `{GOT}`\n"
        f"In nofinal.nix on line 1: changed `{base64}` to `{GOT}`\n")
    for name in files:
        subprocess.run(["nix-instantiate", "--parse", str(project / name)], check=True, capture_output=True)


def test_manual_needs_a_terminal(mismatches, vz, tmp_path):
    (tmp_path / "a.nix").write_text(f'"{mismatches[3]}"\n')
    proc = fix(vz, tmp_path)
    assert proc.returncode == 1
    assert "Cannot suggest hash fixes when not connected to a terminal" in proc.stderr
    assert (tmp_path / "a.nix").read_text() == f'"{mismatches[3]}"\n'


class Tmux:
    """The command in a detached tmux session, driven by keys."""

    def __init__(self, tmp_path, command):
        self.socket = str(tmp_path / "tmux.sock")
        self.done = tmp_path / "done"
        script = tmp_path / "run.sh"
        script.write_text(f"#!/bin/sh\n{command}\necho $? > {self.done}\nsleep 600\n")
        script.chmod(0o755)
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "200", "-y", "50", str(script)],
                       check=True)

    def screen(self):
        return subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p", "-S", "-200"],
                              capture_output=True, text=True).stdout

    def wait_for(self, text, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.screen().count(text) >= count:
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} did not appear:\n{self.screen()}")

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", *keys], check=True)

    def status(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.done.exists() and self.done.read_text().strip():
                return int(self.done.read_text())
            time.sleep(0.05)
        raise AssertionError(f"the command did not end:\n{self.screen()}")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


def test_manual_answers_on_the_terminal(mismatches, vz, tmp_path):
    base16, nix32, base64, sri = mismatches
    project = tmp_path / "project"
    project.mkdir()
    (project / "a.nix").write_text(f'{{ lib }}: {{\n  a = "{sri}";\n  z = lib.fakeHash;\n  y = lib.fakeHash;\n}}\n')
    env = " ".join(f"{k}='{v}'" for k, v in vz.env.items())
    session = Tmux(tmp_path, f"env -i {env} {vz.path} fix hashes -B 1 -A 1 {project} 2>{tmp_path / 'err'}")
    try:
        # The wrong hash has two good hashes: a list, Enter keeps "Ignore".
        session.wait_for("Select a replacement for this expression")
        screen = session.screen()
        assert "In a.nix on line 2:" in screen
        assert f'  a = "{sri}";\n' + " " * 6 + "^" * (len(sri) + 2) in screen
        assert "Ignore" in screen and "hello-2.12.1" in screen and "hello-src" in screen
        session.keys("Enter")
        # The placeholder has one: a yes/no question; Enter says yes, n says no.
        session.wait_for(f'Change this to "{ZERO_GOT}" (for the derivation hello-2.12.1)?')
        session.keys("Enter")
        session.wait_for("In a.nix on line 4:")
        session.wait_for(f'Change this to "{ZERO_GOT}"', count=2)
        session.keys("n")
        assert session.status() == 0, (tmp_path / "err").read_text()
    finally:
        session.close()
    assert (project / "a.nix").read_text() == (
        f'{{ lib }}: {{\n  a = "{sri}";\n  z = "{ZERO_GOT}";\n  y = lib.fakeHash;\n}}\n')
    subprocess.run(["nix-instantiate", "--parse", str(project / "a.nix")], check=True, capture_output=True)


def test_manual_interrupted_leaves_the_file_and_the_terminal(mismatches, vz, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    text = "{ z = lib.fakeHash; }\n"
    (project / "a.nix").write_text(text)
    env = " ".join(f"{k}='{v}'" for k, v in vz.env.items())
    session = Tmux(tmp_path, f"env -i {env} {vz.path} fix hashes {project} 2>{tmp_path / 'err'}; stty -a > {tmp_path / 'stty'}")
    try:
        session.wait_for("Change this to")
        session.keys("C-c")
        session.status()
    finally:
        session.close()
    assert (project / "a.nix").read_text() == text
    stty = (tmp_path / "stty").read_text()
    assert " icanon" in stty and "-icanon" not in stty, stty


@contextmanager
def unwritable_output(kind):
    """Standard output whose reader has gone, or on a full disk."""
    if kind == "reader gone":
        reader, writer = os.pipe()
        os.close(reader)
        try:
            yield writer
        finally:
            os.close(writer)
    else:
        with open("/dev/full", "w") as full:
            yield full


@pytest.mark.parametrize("output", ["reader gone", "full disk"])
def test_output_that_cannot_be_written_ends_every_command_alike(mismatches, vz, tmp_path, output):
    """Every command's output through the one writer: a reader that has gone
    ends the command as by the broken pipe's signal, without a word; a full
    disk is an error that says why. A file rewritten stays rewritten."""
    project = tmp_path / "project"
    project.mkdir()
    text, fixed = f'{{ b = "{ZERO}"; }}\n', f'{{ b = "{ZERO_GOT}"; }}\n'
    commands = [["fix", "hashes", "--json", project], ["fix", "hashes", "--auto-apply", project],
                ["status"], ["version"]]
    for args in commands:
        (project / "a.nix").write_text(text)
        with unwritable_output(output) as stdout:
            run = vz.run(*args, stdout=stdout)
        if output == "reader gone":
            assert run.status == -signal.SIGPIPE, (args, run)
            assert "Error" not in run.stderr and "Broken pipe" not in run.stderr, (args, run)
        else:
            assert run.status == 1, (args, run)
            assert "Error: failed to write to standard output: No space left on device" in run.stderr, (args, run)
        if "--auto-apply" in args:
            assert (project / "a.nix").read_text() == fixed
