"""`login`, `auth` and the device tokens, run as a user would run them
against the real daemon (or a stand-in daemon socket) and the loopback
service."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from test_auth import BIND_REFUSAL, BINDING, OWNER, RESET_REFUSAL, TOKEN, status, wait_for
from user_commands import (ORG_TOKEN, daemon, cache, install_host, login_events, service,  # noqa: F401
                           device_token, stand_in)

LOGGED_IN = "Logged in: true\nAuth mechanism: static-token\nTarnwick user name: ann\n\n"


def as_user(vz, uid, *args):
    """The client run by a non-root user (no supplementary groups)."""
    home = Path(f"/run/home-{uid}")
    home.mkdir(exist_ok=True)
    os.chown(home, uid, uid)
    env = dict(vz.env, HOME=str(home), ORLIMAR_IVS_TRANSPORT=str(home / "telemetry.jsonl"))
    return subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", vz.path, *args],
                          env=env, capture_output=True, text=True, timeout=60)


def test_login_then_bind_logout_and_reset_show_the_status(daemon, service):
    token_file = daemon.vz.scratch / "token-file"
    token_file.write_text("  good \n")
    run = daemon.run("--nix-bin", "/nonexistent", "auth", "login", "token", "--token-file", token_file)
    assert (run.status, run.stdout) == (0, LOGGED_IN), run
    assert TOKEN.read_text() == "good"
    assert login_events(daemon.vz) == [("login:zivi:success", None)]

    run = daemon.run("auth", "bind", "Acme")
    assert run.status == 0, run
    assert run.stdout == LOGGED_IN + "Installation is bound to Tarnwick customer: Acme\n"
    assert daemon.run("status").stdout == run.stdout

    # Only root may reset or bind; the daemon's refusal comes back after the prefix.
    refused = as_user(daemon.vz, 1000, "auth", "reset")
    assert refused.returncode == 1, refused
    assert "Error: failed to logout via veltrane-zivi: " + RESET_REFUSAL + "\n" in refused.stderr, refused.stderr
    refused = as_user(daemon.vz, 1000, "auth", "bind", "Acme")
    assert refused.returncode == 1, refused
    assert "Error: failed to bind via veltrane-zivi: " + BIND_REFUSAL + "\n" in refused.stderr, refused.stderr

    run = daemon.run("auth", "logout")
    assert run.status == 0, run
    assert run.stdout.lower() == "authentication: logged-out\ninstallation is bound to tarnwick customer: acme\n"
    assert daemon.run("status").stdout == run.stdout
    run = daemon.run("auth", "reset")
    assert (run.status, run.stdout) == (0, "Authentication: logged-out\n"), run


def test_a_customer_name_holding_control_characters_is_refused(daemon):
    # The name would reach every user's terminal through `status`.
    for name in ("acme\n\x1b]0;owned\x07", "ac\nme", "a\x1b[2Jb"):
        run = daemon.run("auth", "bind", name)
        assert run.status == 1, run
        assert ("Error: failed to bind via veltrane-zivi: Something went wrong: the requested binding is invalid: "
                "customer name contains control characters\n") in run.stderr, run
    assert not BINDING.exists()
    run = daemon.run("status")
    assert run.status == 0 and "\x1b" not in run.stdout and "bound" not in run.stdout, run


def test_a_customer_name_the_binding_cannot_hold_is_refused(daemon):
    run = daemon.run("auth", "bind", "a" * 5000)
    assert run.status == 1, run
    assert ("Error: failed to bind via veltrane-zivi: Something went wrong: customer name is 5000 bytes long, "
            "longer than the 4096 bytes a binding holds\n") in run.stderr, run
    assert not BINDING.exists()
    # The longest name that fits is bound and read back.
    run = daemon.run("auth", "bind", "b" * 4096)
    assert run.status == 0, run
    assert status()["binding"] == "b" * 4096


def test_refused_logins_record_their_failure_mode(daemon, service):
    token_file = daemon.vz.scratch / "token-file"
    token_file.write_text("bad")
    run = daemon.run("login", "token", "--token-file", token_file)
    assert run.status == 1
    assert "Error: failed to update netrc via veltrane-zivi: Authentication failed" in run.stderr, run
    assert login_events(daemon.vz) == [("login:zivi:failure", "response")]
    assert status()["state"] == "logged-out"

    daemon.stop()
    run = daemon.run("login", "aws")
    assert run.status == 1
    assert "Error: failed to send login request: " in run.stderr, run
    assert "failed to send login request" in run.stderr.split("Error:")[0]  # the warning line
    assert login_events(daemon.vz)[-1] == ("login:zivi:failure", "request")


@pytest.mark.quiet
def test_an_aws_setting_that_is_refused_is_named_to_whoever_logs_in(daemon):
    daemon.stop()
    config = daemon.vz.scratch / "aws-config"
    config.write_text("[default]\ncredential_process = /bin/echo x\n")
    daemon.vz.env.update({"AWS_CONFIG_FILE": str(config), "AWS_REGION": "eu-west-1"})
    daemon.start()
    run = daemon.run("login", "aws", timeout=120)
    assert run.status == 1, run
    assert ('AWS profile "default" sets credential_process, which is not supported: credentials that come from '
            "running a program are not used") in run.stderr, run
    assert status()["state"] == "logged-out"


@pytest.mark.parametrize("args, env, message", [
    (("login", "gitlab-pipeline", "--jwt-env-var", "NO_SUCH_JWT"), {},
     "Error: gitlab login failed: could not read gitlab-jwt-env-var (NO_SUCH_JWT): environment variable not found"),
    (("login", "github-action"), {"ACTIONS_ID_TOKEN_REQUEST_TOKEN": "t"},
     "Error: Loading the ACTIONS_ID_TOKEN_REQUEST_URL environment variable"),
    (("login", "github-action"), {"ACTIONS_ID_TOKEN_REQUEST_URL": "relative/path"},
     "Error: Parsing ACTIONS_ID_TOKEN_REQUEST_URL as a URL"),
    (("login", "token", "--token-file", "/nonexistent/token"), {}, "Error: Reading the provided token file"),
    (("login",), {}, "Error: stdin was not a terminal, cannot prompt for token"),
    (("auth", "login", "gcp"), {}, "--trn"),
])
def test_logins_that_fail_before_the_request_send_nothing(vz, stand_in, args, env, message):
    fake = stand_in((200, b""))
    run = vz.run(*args, env=env, stdin="")
    assert run.status != 0
    assert message in run.stderr, run
    assert fake.posts() == [] and login_events(vz) == []


@pytest.mark.parametrize("args, env", [
    (("login", "gitlab-pipeline", "--jwt-env-var", "JWT"), {"JWT": "eyJhbGciOi.secretpayload.sig\udcff"}),
    (("login", "github-action"), {"ACTIONS_ID_TOKEN_REQUEST_URL": "https://runner.example/idtoken",
                                  "ACTIONS_ID_TOKEN_REQUEST_TOKEN": "eyJhbGciOi.secretpayload.sig\udcff"}),
])
def test_a_credential_that_is_not_unicode_is_named_never_shown(vz, stand_in, args, env):
    fake = stand_in((200, b""))
    run = vz.run(*args, env=env)
    assert run.status == 1, run
    assert "secretpayload" not in run.stderr and "eyJ" not in run.stderr, run
    assert f"environment variable {list(env)[-1]} was not valid unicode" in run.stderr, run
    assert fake.posts() == [] and login_events(vz) == []


@pytest.mark.parametrize("args, env, body", [
    (("login", "aws"), {}, b'{"mechanism":"aws","parameters":{}}'),
    (("login", "gcp", "--trn", "trn:tarnwick:gcp-delegated:c::r"), {},
     b'{"mechanism":"gcp","parameters":{"trn":"trn:tarnwick:gcp-delegated:c::r"}}'),
    (("login", "gitlab-pipeline", "--jwt-env-var", "JWT"), {"JWT": ""},
     b'{"mechanism":"gitlab-pipeline","parameters":{"jwt":""}}'),
    (("login", "github-action"), {"ACTIONS_ID_TOKEN_REQUEST_URL": "HTTP://Runner.Example/idtoken?a=1",
                                  "ACTIONS_ID_TOKEN_REQUEST_TOKEN": "tok"},
     b'{"mechanism":"github-action","parameters":{"id_token_url":"http://runner.example/idtoken?a=1",'
     b'"id_token_token":"tok"}}'),
])
def test_each_method_posts_its_request_body(vz, stand_in, args, env, body):
    fake = stand_in((200, b"ignored"))
    run = vz.run(*args, env=env)
    assert (run.status, run.stdout) == (0, ""), run
    assert fake.posts() == [("POST /login HTTP/1.1", body)]
    assert login_events(vz) == [("login:zivi:success", None)]


def test_a_token_file_may_be_a_pipe(vz, stand_in, tmp_path):
    fake = stand_in((200, b"ignored"))
    sent = [b'{"mechanism":"tarnwick-token","parameters":{"token":"piped"}}']
    run = vz.run("login", "token", "--token-file", "/dev/stdin", stdin=" piped\n")
    assert (run.status, run.stdout) == (0, ""), run
    # A shell's process substitution, and a FIFO whose writer comes later.
    substituted = subprocess.run(["bash", "-c", f"exec {vz.path} login token --token-file <(echo piped)"],
                                 env=vz.env, capture_output=True, text=True, timeout=60)
    assert substituted.returncode == 0, substituted
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen([vz.path, "login", "token", "--token-file", fifo], env=vz.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with open(fifo, "w") as writer:
            writer.write("piped")
        assert reader.wait(timeout=60) == 0, reader.stderr.read()
    finally:
        reader.kill()
        reader.wait()
    assert [body for _, body in fake.posts()] == sent * 3


@pytest.mark.parametrize("source, message", [
    ("/dev/null", "/dev/null is not a regular file"),
    ("/run", "Is a directory"),
    ("too-large", "the file is larger than 65536 bytes"),
])
def test_a_token_file_is_a_regular_file_or_a_pipe_within_the_limit(vz, stand_in, source, message):
    fake = stand_in((200, b"ignored"))
    stdin = None
    if source == "too-large":
        source, stdin = "/dev/stdin", "x" * (64 * 1024 + 1)
    run = vz.run("login", "token", "--token-file", source, stdin=stdin)
    assert run.status == 1, run
    assert run.stderr.startswith(f"Error: Reading the provided token file\n\nCaused by:\n    {message}\n"), run
    assert fake.posts() == []


def test_other_replies_fail_with_the_daemons_text(vz, stand_in):
    stand_in((204, b""))
    run = vz.run("login", "aws")
    assert run.status == 1 and "Error: failed to update netrc via veltrane-zivi: \n" in run.stderr, run
    assert login_events(vz) == [("login:zivi:failure", "response")]

    stand_in((500, b"no \xff good"))
    run = vz.run("auth", "bind", "X")
    assert run.status == 1 and "Error: failed to bind via veltrane-zivi: no \ufffd good" in run.stderr, run
    for command in ("logout", "reset"):
        run = vz.run("auth", command)
        assert "Error: failed to logout via veltrane-zivi: no \ufffd good" in run.stderr, run


def test_device_tokens_list_create_and_revoke(daemon, service):
    for args in (("list", "-o", "acme"), ("create", "-o", "acme", "-d", "ci"),
                 ("revoke", "-o", "acme", "--id", "0190a5b4-0000-7000-8000-000000000001")):
        run = daemon.run("auth", "token", "device", *args)
        assert run.status == 1 and "Error: a Tarnwick token was expected but none was found" in run.stderr, run
    assert service.seen("/orgs/acme/device_tokens") == []

    daemon.log_in()
    run = daemon.run("auth", "token", "device", "list", "--org", "acme")
    assert run.status == 0, run
    rows = run.stdout.splitlines()
    assert rows[1] == "│ ID                                   │ Description │ Expires │ Issued               │ Type   │"
    assert rows[3] == "│ 0190a5b4-0000-7000-8000-000000000000 │ runner 0    │ never   │ 2025-03-04 03:06 UTC │ coarse │"
    assert len(rows) == 3 + 10 + 1 + 1 and rows[-1] == ""
    assert run.stderr.endswith("\nShowing 10 of 12 tokens (2 not shown). Use --limit <N> or -n <N> to see more.\n")
    request = service.seen("/orgs/acme/device_tokens")[-1]
    assert request["target"] == "/orgs/acme/device_tokens"
    assert request["headers"]["Authorization"] == "Bearer good"
    assert request["headers"]["Accept"] == "application/json"
    assert request["headers"]["User-Agent"] == "veltrane-zivi/3.20.0"

    # An organisation name is one segment, its "/" and "%" sent as text.
    for org, segment in (("a/b", "a%2Fb"), ("%41", "%2541"), ("%2e%2e", "%252e%252e")):
        run = daemon.run("auth", "token", "device", "list", "-o", org, "-n", "20")
        assert run.status == 0 and "2030-01-01 00:00 UTC" in run.stdout and "Showing" not in run.stderr, run
        assert service.seen(f"/orgs/{segment}/device_tokens"), org

    run = daemon.run("auth", "token", "device", "create", "-o", "acme", "-d", "CI runner")
    assert (run.status, run.stdout) == (0, ORG_TOKEN + "\n"), run
    assert json.loads(service.seen("/orgs/acme/device_token")[-1]["body"]) == {"description": "CI runner"}

    run = daemon.run("auth", "token", "device", "revoke", "-o", "acme", "--token-id",
                     "{0190A5B4-0000-7000-8000-00000000000A}")
    assert (run.status, run.stdout) == (
        0, "Token for acme with ID 0190a5b4-0000-7000-8000-00000000000a successfully revoked\n"), run

    # A redirect revoked nothing.
    run = daemon.run("auth", "token", "device", "revoke", "-o", "acme", "--id", "0190a5b4-0000-7000-8000-000000000302")
    assert run.status == 1 and "successfully" not in run.stdout, run
    assert "302 Found" in run.stderr

    run = daemon.run("auth", "token", "device", "list", "-o", "nope")
    assert run.status == 1, run
    assert "Error: only administrators of nope may do that" in run.stderr
    assert "403 Forbidden" in run.stderr and f"{service.url}/orgs/nope/device_tokens" in run.stderr

    # The token file is root's: another user cannot use it.
    run = as_user(daemon.vz, 1000, "auth", "token", "device", "list", "-o", "acme")
    assert run.returncode == 1 and "Permission denied" in run.stderr, run


def test_results_that_cannot_be_written_are_errors(daemon, service):
    daemon.log_in()
    for args in (("auth", "token", "device", "list", "-o", "acme"),
                 ("auth", "token", "device", "create", "-o", "acme", "-d", "x"),
                 ("auth", "token", "device", "revoke", "-o", "acme", "--id", "0190a5b4-0000-7000-8000-000000000001"),
                 ("status",)):
        with open("/dev/full", "w") as full:
            run = daemon.run(*args, stdout=full)
        assert run.status == 1, (args, run)
        assert "Error: failed to write to standard output: No space left on device" in run.stderr, (args, run)


def test_dates_beyond_any_clock_are_listed(daemon, service):
    daemon.log_in()
    service.tokens = [device_token(1, "9999-12-31T23:59:59Z"), device_token(2, "1600-01-01T00:00:00Z"),
                      device_token(3, "2262-04-12T00:00:00+01:00")]
    run = daemon.run("auth", "token", "device", "list", "-o", "acme")
    assert run.status == 0, run
    for shown in ("9999-12-31 23:59 UTC", "1600-01-01 00:00 UTC", "2262-04-11 23:00 UTC"):
        assert shown in run.stdout, run


def test_a_new_token_is_never_written_anywhere_but_standard_output(daemon, service):
    daemon.log_in()
    env = {k: v for k, v in daemon.vz.env.items() if v is not None}
    run = subprocess.run(["bash", "-c", '"$@" >&-', "bash", daemon.vz.path, *daemon.install_args, "auth", "token",
                          "device", "create", "-o", "acme", "-d", "runner"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1, run
    assert "Error: failed to write to standard output: Bad file descriptor" in run.stderr, run
    assert ORG_TOKEN not in daemon.vz.telemetry_file.read_text()


@pytest.mark.quiet
def test_a_daemon_that_never_answers_times_the_login_out(vz, stand_in):
    fake = stand_in(None)
    run = vz.run("login", "aws", timeout=180)
    assert run.status == 1 and "Error: login request timed out" in run.stderr, run
    assert "login request timed out" in run.stderr.split("Error:")[0]  # the warning line
    assert fake.posts() == [("POST /login HTTP/1.1", b'{"mechanism":"aws","parameters":{}}')]
    assert login_events(vz) == [("login:zivi:failure", "timeout")]
