"""The command line: help, refusals and exit statuses, option placement,
service-address fallbacks, and how a failing command ends."""

import json
import os
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import Run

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
    assert f"Usage: veltrane-zivi {' '.join(args)} " in run.stderr, run


@pytest.mark.parametrize("args", [
    ["login", "token", "--token-file", ""],
    ["auth", "login", "token", "--token-file="],
    ["bug", "T", "--attach", ""],
    ["bug", "T", "--attach=", "x"],
    ["fix", "hashes", "--directory", ""],
])
def test_an_empty_path_is_refused_when_parsed(vz, args):
    run = vz.run(*args, stdin="")
    assert run.status == 2, run
    assert run.stderr.startswith("error: ") and "a value is required" in run.stderr, run
    assert vz.events() == []


@pytest.mark.parametrize("args, named", [
    (["--config-file", "a", "--config-file=b", "status"], "--config-file <CONFIG_FILE>"),
    (["auth", "token", "device", "create", "-o", "a", "-d", "x", "--description", "y"], "--description <DESCRIPTION>"),
    (["fix", "hashes", "--auto-apply", "--auto-apply"], "--auto-apply"),
    (["upgrade", "--daemon", "1", "--daemon", "2"], "--daemon <DAEMON_VERSION>"),
])
def test_a_repeated_option_is_named(vz, args, named):
    run = vz.run(*args)
    assert run.status == 2, run
    assert run.stderr.startswith(f"error: the argument '{named}' cannot be used multiple times\n"), run


@pytest.mark.parametrize("args, named", [
    (["status", "one", "two", "three"], "arguments were not expected: one two three"),
    (["version", "--nix-bin", "a", "--nix-bin=b"], "arguments were not expected: --nix-bin a --nix-bin=b"),
    (["auth", "logout", "x"], "argument was not expected: x"),
])
def test_unexpected_arguments_are_named_in_the_order_given(vz, args, named):
    run = vz.run(*args)
    assert run.status == 2, run
    assert run.stderr.startswith(f"error: The following {named}\n"), run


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


@pytest.mark.parametrize("args, shown, not_shown", [
    (["help"], ["Veltrane Zivi", "completion", "--nix-bin"], []),
    (["help", "status"], ["Display your current Tarnwick login status"], ["Print this message"]),
    (["help", "fix"], ["Automatically fix issues in Nix expressions", "hashes"], ["Print this message"]),
    (["help", "fix", "hashes"], ["Correct hash mismatch errors in fixed-output derivations", "--before-context"],
     ["Print this message"]),
    (["help", "login", "token"], ["To generate a token:", "--token-file"], ["Print this message"]),
])
def test_help_shows_the_named_command(vz, args, shown, not_shown):
    run = vz.run(*args)
    assert run.status == 0, run
    for text in shown:
        assert text in run.stdout, run
    for text in not_shown:
        assert text not in run.stdout, run


def test_help_of_an_unknown_command_is_refused(vz):
    run = vz.run("help", "bogus")
    assert run.status == 2 and "bogus" in run.stderr, run


@pytest.mark.parametrize("args, usage", [
    (["--help"], "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"),
    (["help"], "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n"),
    (["auth", "token", "-h"], "Usage: veltrane-zivi auth token [OPTIONS] <COMMAND>\n"),
    (["login", "--help"], "Usage: veltrane-zivi login [OPTIONS] [COMMAND]\n"),
])
def test_the_usage_line_tells_a_needed_command_from_an_optional_one(vz, args, usage):
    run = vz.run(*args)
    assert run.status == 0 and usage in run.stdout and "SUBCOMMAND" not in run.stdout, run
    refused = vz.run("help", "bogus")
    assert "Usage: veltrane-zivi [OPTIONS] <COMMAND>\n" in refused.stderr, refused


def test_the_token_id_is_marked_required_like_the_org(vz):
    for flag in ("-h", "--help"):
        run = vz.run("auth", "token", "device", "revoke", flag)
        assert "--org ORG REQUIRED" in run.stdout and "--token-id TOKEN_ID REQUIRED" in run.stdout, run


# (command, text only the long help (--help) shows, text both show)
LONG_HELP = [
    (["login", "token"], "To generate a token:", "Log in to Tarnwick using a Tarnwick token generated"),
    (["auth", "login", "aws"], "For more info:", "Log in to Tarnwick using AWS STS credentials"),
    (["login", "gitlab-pipeline"], "Place the GitLab pipeline JWT", "Log in to Tarnwick using a GitLab"),
    (["auth", "token", "device", "list"], "This operation is restricted to admins", "--limit"),
    (["auth", "token", "device", "revoke"], "This operation is restricted to admins", "--token-id"),
    (["bug"], "* /etc/veltrane/config.json * /nix/receipt.json", "--attach"),
    (["fix", "hashes"], "* integer UNIX timestamps (in UTC).", "--since"),
]


@pytest.mark.parametrize("command, long_only, both", LONG_HELP)
def test_short_and_long_help(vz, command, long_only, both):
    short = vz.run(*command, "-h")
    assert short.status == 0 and both in short.stdout and long_only not in short.stdout, short
    full = vz.run(*command, "--help")
    assert full.status == 0 and both in full.stdout and long_only in full.stdout, full


def test_the_token_id_alias_is_hidden(vz):
    for flag in ("-h", "--help"):
        run = vz.run("auth", "token", "device", "revoke", flag)
        assert "--token-id" in run.stdout and "--id" not in run.stdout.replace("--token-id", ""), run
    for shell in ("bash", "zsh", "fish", "elvish", "powershell"):
        script = vz.run("completion", shell).stdout
        assert "--token-id" in script and "--id" not in script.replace("--token-id", ""), shell


@pytest.mark.parametrize("args", [
    ["--attribution", "a\udcffb", "version"],
    ["bug", "Title\udcff"],
    ["auth", "bind", "a\udcffb"],
    ["login", "gcp", "--trn", "\udcfe"],
])
def test_text_that_is_not_utf8_is_refused_before_anything_runs(vz, args):
    run = vz.run(*args)
    assert run.status == 2 and run.stderr.startswith("error: "), run
    assert "UTF-8" in run.stderr and "json" not in run.stderr, run
    assert vz.events() == []


@pytest.mark.parametrize("args, option, bound", [
    (["fix", "hashes", "-B", "0x10"], "--before-context", "18446744073709551615"),
    (["auth", "token", "device", "list", "-o", "o", "--limit", "-1"], "--limit", "18446744073709551615"),
    (["builder", "b.json", "--memory-size", "9223372036854775808"], "--memory-size", "9223372036854775807"),
    (["builder", "b.json", "--cpu-count=-9223372036854775809"], "--cpu-count", "-9223372036854775808"),
    (["builder", "b.json", "--kernel-loglevel", "256"], "--kernel-loglevel", "255"),
])
def test_numbers_out_of_range_name_the_option_and_range(vz, args, option, bound):
    run = vz.run(*args)
    assert run.status == 2, run
    assert option in run.stderr and bound in run.stderr, run
    assert len(run.stderr) < 400, run


def test_an_invalid_address_names_its_option(vz):
    run = vz.run("--tarnwick-api-addr", "HTTP://Exa mple.com", "status")
    assert run.status == 2 and "--tarnwick-api-addr" in run.stderr, run


@pytest.mark.parametrize("args", [
    ["bug", "Title", "daemon"],
    ["fix", "hashes", "init"],
    ["bug", "Title", "body", "status"],
    ["fix", "hashes", "dir", "version"],
])
def test_a_command_name_in_a_positional_slot_runs_no_other_command(vz, args):
    run = vz.run(*args, timeout=30)
    assert not os.path.exists("/etc/nix/nix.conf")
    assert "daemon version" not in run.stdout and "Veltrane Zivi client version" not in run.stdout, run
    if len(args) == 4:
        assert run.status == 2 and run.stderr.startswith("error: "), run


@pytest.mark.parametrize("args", [
    ["version"], ["completion", "bash"], ["--help"], ["help", "status"],
])
def test_output_that_cannot_be_written_is_an_error(vz, args):
    with open("/dev/full", "w") as full:
        run = vz.run(*args, stdout=full)
    assert run.status == 1, run
    assert "Error: failed to write to standard output: No space left on device" in run.stderr, run


def place_nix():
    """A `nix` where the command line looks for it, so that nothing is logged
    about its absence."""
    bin_dir = Path("/nix/var/nix/profiles/default/bin")
    bin_dir.mkdir(parents=True)
    (bin_dir / "nix").write_text("")


@pytest.mark.parametrize("args", [
    ["version"], ["completion", "bash"], ["--help"], ["help", "status"],
])
def test_output_whose_reader_has_gone_ends_the_command_quietly(vz, args):
    """`… | head` having read what it wanted: the command ends as by the
    broken pipe's signal, as command-line tools do, with no error report."""
    place_nix()
    reader, writer = os.pipe()
    os.close(reader)
    try:
        run = vz.run(*args, stdout=writer)
    finally:
        os.close(writer)
    assert run.status == -signal.SIGPIPE, run
    # (`version` warns that no daemon answered: nothing of the output.)
    assert "Error" not in run.stderr and "Broken pipe" not in run.stderr, run


def test_a_pipeline_into_head_never_fails_by_how_fast_head_reads(vz):
    """However early `head` goes, nothing is reported and only the signal's
    status, never an error's, comes back from the command."""
    place_nix()
    script = '"$@" completion bash | head -n 1 >/dev/null; echo "${PIPESTATUS[0]}"'
    for _ in range(40):
        proc = subprocess.run(["bash", "-c", script, "bash", vz.path], env=vz.env, capture_output=True,
                              text=True, timeout=60)
        assert proc.returncode == 0 and proc.stderr == "", proc
        assert proc.stdout.strip() in ("0", str(128 + signal.SIGPIPE)), proc


def test_fix_hashes_with_an_empty_since_gives_its_own_error(vz):
    run = vz.run("fix", "hashes", "--since=")
    assert "SINCE" not in run.stderr and "required" not in run.stderr, run
    assert run.status == 1 and run.stderr.startswith("Error: "), run


def run_closed(vz, redirect, *args, env=None, umask=None):
    """The binary run by bash with `redirect` (`>&-`, `2>&-`) closing a standard stream."""
    full_env = {k: v for k, v in dict(vz.env, **(env or {})).items() if v is not None}
    script = f'{"umask %s; " % umask if umask else ""}"$@" {redirect}'
    proc = subprocess.run(["bash", "-c", script, "bash", vz.path, *args], env=full_env, capture_output=True,
                          text=True, errors="surrogateescape", timeout=60)
    return Run(proc)


def telemetry_lines(vz):
    """Every line of the telemetry file, each of which must be a JSON batch."""
    lines = vz.telemetry_file.read_text(errors="surrogateescape").splitlines()
    for line in lines:
        assert isinstance(json.loads(line), dict), line
    return lines


@pytest.mark.parametrize("redirect, args, status", [
    (">&-", ["completion", "bash"], 1),
    (">&-", ["bug", "Title"], 1),
    (">&-", ["help", "status"], 1),
    ("2>&-", ["version"], 0),
    ("2>&-", ["bogus"], 2),
    ("<&- >&-", ["--help"], 1),
])
def test_a_closed_standard_stream_receives_nothing_else(vz, redirect, args, status):
    run = run_closed(vz, redirect, *args, env={"VELTRANE_NIX_LOG": "veltrane_zivi=debug"})
    assert run.status == status, run
    text = "\n".join(telemetry_lines(vz)) if vz.telemetry_file.exists() else ""
    for written in ("complete -F", "Bug report ID", "Veltrane Zivi", "Usage"):
        assert written not in text


def test_a_closed_standard_output_is_an_error_without_a_telemetry_file(vz):
    run = run_closed(vz, ">&-", "completion", "bash", env={"ORLIMAR_IVS_TRANSPORT": None,
                                                           "ORLIMAR_IVS_TELEMETRY": "disabled"})
    assert run.status == 1, run
    assert "Error: failed to write to standard output: Bad file descriptor" in run.stderr, run


@pytest.mark.parametrize("existing", [False, True])
def test_the_telemetry_file_is_readable_by_its_owner_only(vz, existing):
    if existing:
        vz.telemetry_file.write_text("old\n")
        vz.telemetry_file.chmod(0o666)
    run = run_closed(vz, "", "version", umask="000")
    assert run.status == 0, run
    assert stat.S_IMODE(vz.telemetry_file.stat().st_mode) == 0o600
    assert "old" not in telemetry_lines(vz)
