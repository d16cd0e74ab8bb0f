"""The command line: help, refusals and exit statuses, option placement,
service-address fallbacks, and how a failing command ends."""

import pytest

HIDDEN = ("--attribution", "--tarnwick-api-addr", "--tarnwick-frontend-addr",
          "--tarnwick-cache-addr", "--install-veltrane-systems-addr")


def test_no_arguments_prints_help_on_stderr_with_status_2(vz):
    run = vz.run()
    assert run.status == 2
    assert run.stdout == ""
    assert "Veltrane Zivi" in run.stderr and "status" in run.stderr


def test_help_lists_visible_commands_and_options_only(vz):
    run = vz.run("--help")
    assert run.status == 0, run
    for visible in ("auth", "status", "init", "upgrade", "bug", "login", "fix", "completion",
                    "version", "--nix-bin", "--config-file"):
        assert visible in run.stdout
    for hidden in HIDDEN + ("nix-daemon", "builder"):
        assert hidden not in run.stdout
    assert vz.events() == []


@pytest.mark.parametrize("args", [
    ["status", "--help"], ["auth", "--help"], ["auth", "login", "--help"], ["fix", "hashes", "--help"],
    ["init", "--help"], ["bug", "--help"], ["upgrade", "--help"], ["completion", "--help"],
    ["version", "--help"], ["help"], ["help", "fix", "hashes"],
])
def test_every_help_request_succeeds_on_stdout(vz, args):
    run = vz.run(*args)
    assert run.status == 0, run
    assert "Usage" in run.stdout or "USAGE" in run.stdout.upper()


@pytest.mark.parametrize("args", [
    ["bogus"],
    ["status", "--nix-bin", "/opt/nix/bin"],          # global options stand before the subcommand
    ["--nix-bin", "a", "--nix-bin", "b", "status"],   # given twice
    ["--nix-bin=", "status"],                          # empty path
    ["--tarnwick-api-addr", "not a url", "status"],
    ["bug"],                                           # title missing
    ["init", "--stop-after", "Mount"],                 # values are case-sensitive
    ["builder", "/tmp/b.json", "--kernel-loglevel", "256"],
    ["builder", "/tmp/b.json", "--kernel", "/k"],      # --kernel needs --initrd
    ["completion"],
    ["completion", "tcsh"],
    ["fix", "hashes", "-B", "-1"],
    ["fix", "hashes", "--json", "--json"],
    ["auth", "token", "device", "list"],               # --org required
])
def test_refused_command_lines_exit_2_without_telemetry(vz, args):
    run = vz.run(*args)
    assert run.status == 2, run
    assert run.stderr.startswith("error: "), run
    assert vz.events() == []


@pytest.mark.parametrize("args", [["fix"], ["auth"], ["auth", "token"], ["auth", "token", "device"]])
def test_commands_needing_a_subcommand_show_their_help_on_stderr(vz, args):
    run = vz.run(*args)
    assert run.status == 2, run
    assert "Usage" in run.stderr


def test_bad_address_in_environment_fails_any_subcommand_but_not_help(vz):
    env = {"TARNWICK_CACHE_ADDR": "::not-a-url::"}
    assert vz.run("version", env=env).status == 2
    assert vz.run("--help", env=env).status == 0


def test_command_line_address_wins_over_environment(vz):
    run = vz.run("--tarnwick-api-addr", "https://cli.example", "version",
                 env={"TARNWICK_API_ADDR": "https://env.example", "VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    assert "cli.example" in run.stderr
    assert "env.example" not in run.stderr
    run = vz.run("version", env={"TARNWICK_API_ADDR": "https://env.example",
                                 "VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    assert "env.example" in run.stderr


def test_startup_event_shows_args_at_debug_for_client_commands(vz):
    quiet = vz.run("--attribution", "secret-attribution", "version")
    assert "Veltrane Zivi" not in quiet.stderr
    loud = vz.run("--attribution", "secret-attribution", "version",
                  env={"VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    assert "Veltrane Zivi" in loud.stderr
    assert "Args { command: Version" in loud.stderr
    assert "secret-attribution" not in loud.stderr   # attribution is not part of the debug form


def test_invalid_log_directives_are_reported_and_skipped(vz):
    run = vz.run("version", env={"VELTRANE_NIX_LOG": "veltrane_zivi=debug,=bogus=,"})
    assert run.stderr.count("ignoring `") == 1
    assert "Veltrane Zivi" in run.stderr


def test_log_filter_naming_another_target_hides_our_events(vz):
    run = vz.run("version", env={"VELTRANE_NIX_LOG": "somebody_else=trace"})
    assert "Veltrane Zivi" not in run.stderr


def test_no_colour_when_stderr_is_not_a_terminal(vz):
    run = vz.run("version", env={"VELTRANE_NIX_LOG": "trace"})
    assert "\x1b[" not in run.stderr
