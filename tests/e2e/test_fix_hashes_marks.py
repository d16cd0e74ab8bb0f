"""`veltrane-zivi fix hashes` and the mark a rewrite puts on a file: a mark
whose record is gone, copies of a marked file, a torn file named with what
to do, and file systems that refuse the mark."""

import json
import os
import shutil
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from test_fix_hashes import fix, records
from test_fix_hashes_unfinished import killed_at, parses
from test_fix_hashes_whoever_comes_next import known, mark_of, texts  # noqa: F401

ATTRIBUTE = "user.veltrane-zivi.fix-hashes"


def project_file(directory, known):
    """`directory`/a.nix with a text to fix; the file, its text and its fixed text."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "a.nix"
    old, new = texts(known)
    path.write_text(old)
    return path, old, new


@pytest.mark.parametrize("gone", ["state removed", "XDG_STATE_HOME moved"])
def test_a_mark_whose_record_is_gone_is_completed_by_the_file_itself(known, vz, tmp_path, gone):
    """A run killed at its cut, then its records gone: --json names the file
    and ends with status 1; the next run completes it from the file itself
    and takes the mark off; a copy taken while it was marked (cp -a, tar
    --xattrs) is completed the same way once the original is."""
    path, _, new = project_file(tmp_path / "project", known)
    env = {"XDG_STATE_HOME": str(tmp_path / "state")} if gone == "XDG_STATE_HOME moved" else {}
    kept_in = Path(env["XDG_STATE_HOME"]) / "veltrane-zivi" / "fix-hashes" if env else records(vz)
    killed_at(vz, path.parent, "ftruncate", env=env)
    torn = path.read_text()
    # The new text and the blanks up to the old length, before the cut.
    assert torn != new and torn.rstrip(" ") == new, torn
    assert any(kept_in.glob("*-*"))
    copies = tmp_path / "copies"
    copies.mkdir()
    subprocess.run(["cp", "-a", str(path), str(copies / "cp.nix")], check=True)
    subprocess.run(["tar", "--xattrs", "--xattrs-include=user.*", "-C", str(path.parent), "-cf",
                    str(tmp_path / "a.tar"), "a.nix"], check=True)
    (copies / "tar").mkdir()
    subprocess.run(["tar", "--xattrs", "--xattrs-include=user.*", "-C", str(copies / "tar"), "-xf",
                    str(tmp_path / "a.tar")], check=True)
    for copy in (copies / "cp.nix", copies / "tar" / "a.nix"):
        assert copy.read_text() == torn and ATTRIBUTE in mark_of(copy), copy
    if gone == "state removed":
        shutil.rmtree(kept_in.parents[1])
    else:
        env = {"XDG_STATE_HOME": str(tmp_path / "elsewhere")}

    proc = fix(vz, "--json", path, env=env)
    assert proc.returncode == 1, proc
    assert json.loads(proc.stdout) == {"version": "v1", "files": []}, proc
    assert "a run without --json completes it" in proc.stderr, proc
    assert path.read_text() == torn

    proc = fix(vz, "--auto-apply", path.parent, env=env)
    assert (proc.returncode, proc.stderr) == (0, "Completed the rewrite of a.nix that an earlier run did not "
                                                 "finish\n"), proc
    assert path.read_text() == new and parses(path)
    assert mark_of(path) == ""
    proc = fix(vz, "--json", path, env=env)
    assert (proc.returncode, proc.stdout) == (0, '{"version":"v1","files":[]}\n'), proc

    proc = fix(vz, "--auto-apply", copies, env=env)
    assert proc.returncode == 0, proc
    for copy in (copies / "cp.nix", copies / "tar" / "a.nix"):
        assert copy.read_text() == new and mark_of(copy) == "", copy


def test_a_torn_file_without_its_record_is_named_with_what_to_do(known, vz, tmp_path):
    """A marked file that holds part of its new text and the rest of its old
    one, its record gone: text and JSON runs name it, say that the mark is an
    extended attribute and how to take it off, and end with status 1; once
    the owner has put its text right and taken the mark off, runs fix it."""
    path, old, new = project_file(tmp_path / "project", known)
    killed_at(vz, path.parent, "ftruncate")
    shutil.rmtree(records(vz).parents[1])
    # As a rewrite that wrote only its first bytes leaves it.
    cut = old.index("h1")
    torn = new[:cut] + old[cut:]
    with path.open("r+") as file:
        file.write(torn)
        file.truncate(len(torn))
    assert path.read_text() == torn and ATTRIBUTE in mark_of(path)
    marked = subprocess.run(["getfattr", "--only-values", "-n", ATTRIBUTE, str(path)], capture_output=True,
                            text=True, check=True).stdout

    for args in (["--auto-apply"], ["--json"]):
        proc = fix(vz, *args, path)
        assert proc.returncode == 1, proc
        assert "a run that rewrote it did not finish, and no record of its old text is left" in proc.stderr, proc
        assert f"extended attribute {ATTRIBUTE}" in proc.stderr, proc
        assert f"`setfattr -x {ATTRIBUTE} '{path}'` lets runs fix it again" in proc.stderr, proc
        assert path.read_text() == torn

    # Edited in place, the file still carries the mark: only taking it off
    # lets runs fix it.
    path.write_text(old + "# a line of the user's\n")
    proc = fix(vz, "--auto-apply", path)
    assert proc.returncode == 1 and path.read_text() == old + "# a line of the user's\n", proc
    subprocess.run(["setfattr", "-x", ATTRIBUTE, str(path)], check=True)
    proc = fix(vz, "--auto-apply", path)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert path.read_text() == new + "# a line of the user's\n"

    # Its old text put back whole: the mark is taken off and the file fixed.
    path.write_text(old)
    subprocess.run(["setfattr", "-n", ATTRIBUTE, "-v", marked, str(path)], check=True)
    proc = fix(vz, "--auto-apply", path)
    assert (proc.returncode, proc.stderr) == (0, ""), proc
    assert path.read_text() == new and mark_of(path) == ""


@contextmanager
def bindfs_without_writable_attributes(tmp_path):
    """A directory on bindfs --xattr-ro: attributes can be read, never set."""
    backing, mounted = tmp_path / "backing", tmp_path / "mounted"
    backing.mkdir()
    mounted.mkdir()
    bindfs = subprocess.Popen(["bindfs", "-f", "--xattr-ro", str(backing), str(mounted)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.ismount(mounted):
            assert bindfs.poll() is None and time.monotonic() < deadline, "bindfs did not mount"
            time.sleep(0.05)
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=False)
        try:
            bindfs.wait(timeout=10)
        except subprocess.TimeoutExpired:
            subprocess.run(["umount", "-l", str(mounted)], check=False)
            bindfs.kill()
            bindfs.wait()


@contextmanager
def ext2_with_full_attribute_blocks(tmp_path):
    """A loop-mounted ext2 image with room for data, whose files' attribute
    block is filled as each is made (filled)."""
    image, mounted = tmp_path / "ext2.img", tmp_path / "ext2"
    subprocess.run(["truncate", "-s", "8M", str(image)], check=True)
    subprocess.run(["mkfs.ext2", "-q", "-b", "1024", "-I", "128", str(image)], check=True,
                   stderr=subprocess.DEVNULL)
    mounted.mkdir()
    subprocess.run(["mount", "-o", "loop", str(image), str(mounted)], check=True)
    try:
        yield mounted
    finally:
        subprocess.run(["umount", str(mounted)], check=False)


def filled(path):
    """Fills the attribute block of `path`, which has no room in its inode."""
    subprocess.run(["setfattr", "-n", "user.fill", "-v", "x" * 900, str(path)], check=True)
    proc = subprocess.run(["setfattr", "-n", "user.more", "-v", "y" * 300, str(path)], capture_output=True, text=True)
    assert "No space left on device" in proc.stderr, proc


@pytest.mark.parametrize("place", ["bindfs --xattr-ro", "ext2 with full attribute blocks"])
def test_a_file_system_that_refuses_the_mark_stops_nothing(known, vz, tmp_path, place):
    """Where the mark cannot be put, every file is fixed as on a file system
    without extended attributes, and the run goes on to the next."""
    mount = bindfs_without_writable_attributes if place.startswith("bindfs") else ext2_with_full_attribute_blocks
    with mount(tmp_path) as directory:
        files = [project_file(directory / name, known) for name in ("one", "two")]
        if place.startswith("ext2"):
            for path, _, _ in files:
                filled(path)
        else:
            proc = subprocess.run(["setfattr", "-n", ATTRIBUTE, "-v", "x", str(files[0][0])], capture_output=True,
                                  text=True)
            assert "Permission denied" in proc.stderr, proc
        proc = fix(vz, "--auto-apply", directory)
        assert (proc.returncode, proc.stderr) == (0, ""), proc
        for path, _, new in files:
            assert path.read_text() == new, path
            assert ATTRIBUTE not in mark_of(path)
        assert not any(records(vz).glob("*"))
