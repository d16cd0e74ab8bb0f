"""`status` against Debian's Nix 2.8 and `version` against the daemon and the
install host."""

import os
from pathlib import Path

import pytest

from user_commands import daemon, cache, install_host, service  # noqa: F401

ERROR = "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m"


def bold(text):
    return f"\x1b[1m{text}\x1b[0m"


@pytest.fixture
def nix_shim(vz):
    """A `nix` whose `config show --json` is Nix 2.8's `show-config --json`."""
    directory = vz.scratch / "nix-shim"
    directory.mkdir()
    shim = directory / "nix"
    shim.write_text('#!/bin/sh\n'
                    'if [ "$1 $2 $3" = "config show --json" ]; then exec /usr/bin/nix show-config --json; fi\n'
                    'exec /usr/bin/nix "$@"\n')
    shim.chmod(0o755)
    return directory


def user_nix_conf(vz, text):
    path = Path(vz.scratch) / ".config" / "nix" / "nix.conf"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


NETRC_FINDING = (
    f"{ERROR}: Nix's `netrc-file` option is set to `{bold('/tmp/my-netrc')}`, but should be set to "
    f"`{bold('/nix/var/veltrane/netrc')}`.\n"
    f"Please unset `{bold('netrc-file')}` from your user's `nix.conf` and `/etc/nix/nix.custom.conf`.\n"
    f"\x1b[32m\x1b[1mTip\x1b[0m\x1b[39m: If you need to merge your own netrc contents into Veltrane Nix's netrc, "
    "see: https://veltrane.link/custom-netrc\n\n")
KEYS_FINDING = (
    f"{ERROR}: Nix's `{bold('trusted-public-keys')}` option is missing Tarnwick Cache keys.\n"
    f"Please edit your user's `nix.conf` and rename the `{bold('trusted-public-keys')} = ...` setting to "
    f"`{bold('extra-trusted-public-keys')} = ...`.\n\n")
SUBSTITUTERS_FINDING = (
    f"{ERROR}: Nix's `{bold('substituters')}` option is missing Tarnwick Cache servers.\n"
    f"Please edit your user's `nix.conf` and rename the `{bold('substituters')} = ...` setting to "
    f"`{bold('extra-substituters')} = ...`.\n\n")


@pytest.mark.parametrize("user_conf, findings", [
    ("", ""),
    ("netrc-file = /tmp/my-netrc\n", NETRC_FINDING),
    ("netrc-file = /nix/var/veltrane//netrc/\n", ""),
    ("trusted-public-keys = cache.nixos.org-1:6NCHdD59X431o0gWypbMrAURkbJ16ZPMQFGspcDShjY=\n", KEYS_FINDING),
    ("substituters = https://cache.nixos.org https://cache.tarnwick.dev/\n", SUBSTITUTERS_FINDING),
    ("extra-substituters = https://cache.nixos.org\n", ""),
])
def test_status_reports_user_overrides_of_the_managed_settings(daemon, nix_shim, user_conf, findings):
    user_nix_conf(daemon.vz, user_conf)
    run = daemon.run("--nix-bin", nix_shim, "status")
    assert (run.status, run.stdout) == (0, "Authentication: logged-out\n"), run
    assert "\x1b[" not in run.stderr.replace(findings, ""), run.stderr
    assert findings in run.stderr


def test_status_without_a_queryable_nix_and_without_a_daemon(daemon, nix_shim):
    # Nix 2.8 has no `nix config show`: every check is only logged.
    run = daemon.run("--nix-bin", "/usr/bin", "status")
    assert (run.status, run.stdout) == (0, "Authentication: logged-out\n"), run
    for setting in ("netrc-file", "trusted-public-keys", "substituters"):
        assert f"Failure testing the {setting} option, please report this as a bug." in run.stderr
    assert ERROR not in run.stderr

    daemon.log_in()
    run = daemon.run("--nix-bin", nix_shim, "status")
    assert run.stdout == "Logged in: true\nAuth mechanism: static-token\nTarnwick user name: ann\n\n", run

    daemon.stop()
    user_nix_conf(daemon.vz, "netrc-file = /tmp/my-netrc\n")
    run = daemon.run("--nix-bin", nix_shim, "status")
    assert run.status == 1 and run.stdout == "", run
    assert run.stderr.index(NETRC_FINDING) < run.stderr.index("Error: "), run.stderr


def test_version_with_the_daemon_and_the_install_host(daemon, install_host):
    # The daemon learns of 3.21.0 from the install host and passes it on.
    run = daemon.run("version")
    assert run.status == 0, run
    assert run.stdout.startswith(
        "Veltrane Zivi daemon version: 3.20.0\nVeltrane Zivi client version: 3.20.0\n"
        "Latest version: 3.21.0\n\nA new version of Veltrane Nix is available. "
        "Please update Veltrane Nix using the command line:\n\n    sudo veltrane-zivi upgrade\n\n"), run.stdout
    assert "Note:" not in run.stdout

    # An install host slower than the fresh check's 1 s: the daemon still counts as running.
    install_host.delay = 3.0
    install_host.version = "3.20.0"
    run = daemon.run("version")
    assert run.status == 0 and run.stdout.startswith("Veltrane Zivi daemon version: 3.20.0\n"), run
    install_host.delay = 0.0

    daemon.stop()
    run = daemon.run("version")
    assert run.status == 0, run
    assert run.stdout == ("Veltrane Zivi daemon version: offline\nVeltrane Zivi client version: 3.20.0\n"
                          "\nYou are running the latest version of Veltrane Nix.\n"), run
    assert "Querying daemon information failed" in run.stderr

    install_host.close()
    run = daemon.run("version")
    assert run.stdout == "Veltrane Zivi daemon version: offline\nVeltrane Zivi client version: 3.20.0\n", run
