"""The commands that own the machine's Nix set-up say that they are root's
when another user runs them, before they touch anything."""

import pytest

from test_user_auth import as_user


@pytest.mark.parametrize("args", [("init",), ("--nix-bin", "/usr/bin", "daemon")])
def test_a_user_is_told_to_run_it_as_root(vz, args):
    run = as_user(vz, 1000, *args)
    assert run.returncode == 1, run
    assert "requires root privileges. Try running again with sudo." in run.stderr, run.stderr
    assert "failed to lock" not in run.stderr, run.stderr
