"""The stand-ins for macOS programs that root runs (`security`, `open`,
`launchctl`): the binary names them only by their installed paths, never by
a path in the build tree, and there they are root's alone."""

import re
import subprocess
from pathlib import Path

from conftest import HELPER_DIR, build_dir

HELPERS = ("security", "veltrane-zivi-open", "veltrane-zivi-launchctl")
PRINTABLE = rb"[\x21-\x7e]"


def paths_named(binary: bytes, names):
    """The absolute paths in the binary's printable strings that end in one of `names`."""
    alternatives = b"|".join(re.escape(name.encode()) for name in names)
    pattern = rb"(?<!%s)/%s*/(?:%s)(?!%s)" % (PRINTABLE, PRINTABLE, alternatives, PRINTABLE)
    return {found.decode() for found in re.findall(pattern, binary)}


def test_the_binary_names_the_helpers_only_by_their_installed_paths(vz):
    named = paths_named(Path(vz.path).read_bytes(), HELPERS)
    assert not [path for path in named if path.startswith(str(build_dir()))], named
    assert named == {str(HELPER_DIR / name) for name in HELPERS}


def test_the_installed_helpers_are_roots_alone_and_run_from_there():
    for path in (HELPER_DIR, *(HELPER_DIR / name for name in HELPERS)):
        status = path.stat()
        assert (status.st_uid, status.st_mode & 0o022) == (0, 0), (path, oct(status.st_mode))
    for name in HELPERS:
        # Without arguments each prints its usage and exits with status 2.
        run = subprocess.run([HELPER_DIR / name], capture_output=True, text=True, timeout=30)
        assert (run.returncode, run.stderr.startswith("usage: ")) == (2, True), (name, run)
