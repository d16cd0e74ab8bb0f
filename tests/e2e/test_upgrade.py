"""`veltrane-zivi upgrade` against real peers: a loopback HTTPS install host
whose test CA is the sandbox's system bundle, the daemon for /status and
/info, Debian's Nix for the profile (with a recording `nix` wrapper for what
Nix 2.8 lacks), and a recording stand-in for the service restart."""

import fcntl
import http.server
import os
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from test_auth import wait_for

INSTALLED = Path("/usr/local/bin/veltrane-zivi")
PROFILES = Path("/nix/var/nix/profiles")
DEFAULT = PROFILES / "default"
PER_USER = PROFILES / "per-user/root/profile"
NIX_CALLS = Path("/run/vz-test-nix-calls")
NIX_GATE = Path("/run/vz-test-nix-gate")
NIX_BUILD_GATE = Path("/run/vz-test-nix-build-gate")
NIX_SWITCH_GATE = Path("/run/vz-test-nix-switch-gate")
NIX_SWITCH_REACHED = Path("/run/vz-test-nix-switch-reached")
RESTARTS = Path("/run/vz-test-restarts")
CA_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
ELF_BINARY = Path("/bin/true").read_bytes()

# The profile's `nix`: records each call, emulates what Nix 2.8 lacks --
# `nix copy --out-link` (copying from nowhere: a path valid in the store is
# linked, any other fails) and `nix profile list --json` (elements named by
# their index) -- and hands everything else to Debian's Nix. A copy waits while
# the gate file exists, a build while the build gate does.
NIX_WRAPPER = f"""#!/bin/sh
printf '%s\\n' "$*" >> {NIX_CALLS}
case "$*" in *" build --expr "*) while [ -e {NIX_BUILD_GATE} ]; do sleep 0.05; done ;; esac
if [ "$7" = copy ]; then
  while [ -e {NIX_GATE} ]; do sleep 0.05; done
  /usr/bin/nix-store --check-validity "${{13}}" 2>/dev/null || exit 1
  ln -sfn "${{13}}" "${{15}}"
  exit 0
fi
if [ "$7 $8 ${{11}}" = "profile list --json" ]; then
  /usr/bin/nix profile list --profile "${{10}}" | awk '
    BEGIN {{ printf "{{\\"elements\\":{{" }}
    {{ if (NR > 1) printf ","; printf "\\"%s\\":{{\\"storePaths\\":[", $1
      for (i = 4; i <= NF; i++) {{ if (i > 4) printf ","; printf "\\"%s\\"", $i }}
      printf "]}}" }}
    END {{ print "}}}}" }}'
  exit
fi
exec /usr/bin/nix "$@"
"""

# The profile's `nix-env`: Debian's, but a switch of root's per-user profile
# says it has been reached and waits while the switch gate exists.
NIX_ENV_WRAPPER = f"""#!/bin/sh
case "$*" in *" --profile {PROFILES}/per-user/root/profile --set "*)
  if [ -e {NIX_SWITCH_GATE} ]; then
    : > {NIX_SWITCH_REACHED}
    while [ -e {NIX_SWITCH_GATE} ]; do sleep 0.05; done
  fi ;;
esac
exec /usr/bin/nix-env "$@"
"""


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=veltrane-zivi test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return d


@pytest.fixture
def system_bundle(tls):
    """The test CA as the system's certificate bundle (this mount namespace only)."""
    subprocess.run(["mount", "--bind", str(tls / "ca.pem"), str(CA_BUNDLE)], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", str(CA_BUNDLE)], check=False)


class Zeros:
    """An answer of zeros streamed until the client goes away, announced as
    `length` bytes."""

    def __init__(self, length):
        self.length = length
        self.sent = 0


class Stall:
    """An answer that sends its headers and the first half of `body`, then
    nothing more until the client goes away."""

    def __init__(self, body):
        self.body = body


class InstallHost:
    """HTTPS on 127.0.0.1: answers per path from `routes` (path → (status,
    headers, body, declared length or None), or Zeros); the version document
    answers requests that accept JSON."""

    def __init__(self, tls):
        self.routes = {}
        self.version = "3.21.0"
        self.seen = []
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                host.seen.append((self.path, self.headers.get("Accept")))
                if self.headers.get("Accept") == "application/json":
                    answer = (200, {}, f'{{"version": "v{host.version}"}}'.encode(), None)
                else:
                    answer = host.routes.get(self.path, (404, {}, b"not found", None))
                if isinstance(answer, Zeros):
                    return self.stream_zeros(answer)
                if isinstance(answer, Stall):
                    return self.stall(answer)
                status, headers, body, length = answer
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def stream_zeros(self, zeros):
                self.send_response(200)
                self.send_header("Content-Length", str(zeros.length))
                self.end_headers()
                chunk = bytes(1 << 20)
                try:
                    while True:
                        self.wfile.write(chunk)
                        zeros.sent += len(chunk)
                except OSError:
                    pass

            def stall(self, stall):
                self.send_response(200)
                self.send_header("Content-Length", str(len(stall.body)))
                self.end_headers()
                self.wfile.write(stall.body[:len(stall.body) // 2])
                self.wfile.flush()
                self.rfile.read(1)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls / "server.pem", tls / "server.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def url(self, path):
        return f"https://{self.host}{path}"

    def daemon_paths(self):
        return [path for path, accept in self.seen if path.startswith("/veltrane-zivi/") and accept != "application/json"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def install_host(tls, system_bundle):
    host = InstallHost(tls)
    try:
        yield host
    finally:
        host.close()


def nix_package(tmp_path, name):
    """A store path holding the recording `nix`, the gated `nix-env` and a marker."""
    d = tmp_path / name
    (d / "bin").mkdir(parents=True)
    (d / "bin/nix").write_text(NIX_WRAPPER)
    (d / "bin/nix").chmod(0o755)
    (d / "bin/nix-env").write_text(NIX_ENV_WRAPPER)
    (d / "bin/nix-env").chmod(0o755)
    (d / "share" / name).mkdir(parents=True)
    out = subprocess.run(["nix-store", "--add", str(d)], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def make_default_profile(tmp_path, kind):
    """The default profile holding an old Nix, made by nix-env or by
    `nix profile`; returns (old store path, new store path)."""
    Path("/etc/nix/nix.custom.conf").write_text("build-users-group =\nsandbox = false\n")
    old = nix_package(tmp_path, "nix-old")
    new = nix_package(tmp_path, "nix-new")
    install = (["nix-env", "--profile", str(DEFAULT), "--install", old] if kind == "nix-env"
               else ["nix", "profile", "install", "--profile", str(DEFAULT), old])
    subprocess.run(install, check=True, capture_output=True)
    assert os.readlink(DEFAULT) == "default-1-link"
    NIX_CALLS.unlink(missing_ok=True)
    return old, new


@pytest.fixture
def nix_profile(daemon, tmp_path):
    return make_default_profile(tmp_path, "nix-env")


@pytest.fixture
def recording_systemd(tmp_path):
    """systemd "runs", and /usr/bin/systemctl records its arguments."""
    Path("/run/systemd/system").mkdir(parents=True)
    fake = tmp_path / "systemctl"
    fake.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {RESTARTS}\n")
    fake.chmod(0o755)
    subprocess.run(["mount", "--bind", str(fake), "/usr/bin/systemctl"], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "/usr/bin/systemctl"], check=False)


def generations(profile):
    out = subprocess.run(["nix-env", "--profile", str(profile), "--list-generations"], check=True,
                         capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def serve_release(host, new_nix, tag="stable", binary=ELF_BINARY):
    host.routes[f"/veltrane-zivi/{tag}/macOS"] = (200, {}, binary, None)
    document = f'{{ "aarch64-darwin" = "{new_nix}"; "x86_64-linux" = "/nix/store/elsewhere"; }}'
    host.routes[f"/veltrane-nix/{tag}/fallback-paths.nix"] = (200, {}, document.encode(), None)


def temporary_files():
    """What is left beside the executable."""
    return [p.name for p in INSTALLED.parent.iterdir() if p.name != INSTALLED.name]


@pytest.mark.parametrize("systemd", [True, False], ids=["restarted", "no-service-manager"])
def test_upgrades_daemon_and_nix_migrates_the_profile_and_restarts(vz, install_host, nix_profile, tmp_path, request,
                                                                   systemd):
    if systemd:
        request.getfixturevalue("recording_systemd")
    old, new = nix_profile
    serve_release(install_host, new)
    # HOME as sudo leaves it: owned by another user, so root's own home is used.
    other_home = tmp_path / "someone"
    other_home.mkdir()
    os.chown(other_home, 65534, 65534)

    run = vz.run("upgrade", env={"IVS_HOST": install_host.host, "HOME": str(other_home)},
                 timeout=120)

    assert run.status == 0, run
    assert run.stdout.splitlines() == [
        "Normalizing /nix/var/nix/profiles/default profiles to be linear with "
        "/nix/var/nix/profiles/per-user/root/profile to correct `nix profile` and `nix-env` behavior",
        "Upgrading Veltrane Zivi...",
        "Upgrading Veltrane Nix...",
        f'Upgrading Nix to "{new}"',
        "Restarting Veltrane Zivi...",
    ]
    assert INSTALLED.read_bytes() == ELF_BINARY
    assert stat.S_IMODE(INSTALLED.stat().st_mode) == 0o555
    assert temporary_files() == []

    # One history: the old default generation moved (number 1 is left free
    # for a Nix command in flight), the upgrade added one.
    assert os.readlink(DEFAULT) == str(PER_USER)
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert not (other_home / ".nix-profile").exists()
    assert generations(PER_USER) == ["2", "3"]
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    assert (DEFAULT / "share/nix-new").is_dir() and not (DEFAULT / "share/nix-old").exists()

    calls = NIX_CALLS.read_text().splitlines()
    assert any(call.startswith("eval --option pure-eval true --option allow-import-from-derivation false --expr")
               for call in calls)
    assert f"--option substitute false --option post-build-hook  store verify --option narinfo-cache-negative-ttl 0 --recursive {new}" in calls
    assert not any(" copy " in call for call in calls)

    events = vz.events()
    names = [e["name"] for e in events]
    assert names[names.index("upgrade_start"):] == ["upgrade_start", "upgrade_auth_state", "upgrade_exit"]
    start = events[names.index("upgrade_start")]["properties"]
    assert start["profile"] == str(DEFAULT)
    assert start["daemon_url"] == install_host.url("/veltrane-zivi/stable/macOS")
    assert start["tools_url"] == install_host.url("/veltrane-nix/stable/fallback-paths.nix")
    assert events[names.index("upgrade_auth_state")]["properties"]["state"] == "logged-out"

    notice = ("Upgraded Veltrane Nix and Veltrane Zivi but system/systems.veltrane.nix-daemon did not restart. "
              "Please restart system/systems.veltrane.nix-daemon.\n")
    if systemd:
        assert RESTARTS.read_text() == "restart systems.veltrane.nix-daemon.service\n"
        assert notice not in run.stderr
    else:
        assert run.stderr.count(notice) == 1


def test_a_nix_profile_generation_is_upgraded_through_nix_profile(vz, daemon, install_host, tmp_path):
    old, new = make_default_profile(tmp_path, "nix profile")
    assert (DEFAULT / "manifest.json").is_file()
    serve_release(install_host, new)

    run = vz.run("upgrade", env={"IVS_HOST": install_host.host}, timeout=120)

    assert run.status == 0, run
    assert (DEFAULT / "manifest.json").is_file()
    assert (DEFAULT / "share/nix-new").is_dir() and not (DEFAULT / "share/nix-old").exists()
    assert generations(PER_USER) == ["2", "3"]
    calls = NIX_CALLS.read_text().splitlines()
    listing = [c for c in calls if " profile list --profile " in c]
    assert len(listing) == 1 and listing[0].endswith(" --json")
    assert any(" profile remove --profile " in c and c.endswith(" 0") for c in calls)
    assert any(" profile install --profile " in c and c.endswith(new) for c in calls)


def test_already_running_the_latest_release_downloads_nothing(vz, daemon, install_host):
    install_host.version = "3.20.0"
    run = vz.run("--install-veltrane-systems-addr", install_host.url("/"), "upgrade",
                 env={"IVS_HOST": install_host.host})
    assert run.status == 0, run
    assert run.stdout == "You are already running the latest version of Veltrane Nix (3.20.0).\n"
    assert install_host.daemon_paths() == []
    assert "upgrade_start" not in vz.event_names()


BAD_ANSWERS = {
    "missing": (404, {}, b"no such release", None),
    "empty": (200, {}, b"", None),
    "truncated": (200, {}, ELF_BINARY[:1000], len(ELF_BINARY)),
    # Complete as far as the server says, but cut short: the header is intact.
    "cut-short": (200, {}, ELF_BINARY[:4096], None),
    "script": (200, {}, b"#!/bin/sh\necho owned\n", None),
    "to-plain-http": (302, {"Location": "http://install.example/veltrane-zivi/stable/macOS"}, b"", None),
    "redirect-loop": (302, {"Location": "/veltrane-zivi/tag/vredirect-loop/macOS"}, b"", None),
}


@pytest.mark.parametrize("answer", BAD_ANSWERS, ids=list(BAD_ANSWERS))
def test_a_bad_daemon_download_leaves_the_installed_executable(vz, daemon, install_host, answer):
    install_host.routes[f"/veltrane-zivi/tag/v{answer}/macOS"] = BAD_ANSWERS[answer]
    INSTALLED.write_bytes(b"the old daemon")
    INSTALLED.chmod(0o555)

    run = vz.run("upgrade", "--version", answer, env={"IVS_HOST": install_host.host})

    assert run.status == 1, run
    assert run.stderr.startswith("Error: "), run
    assert INSTALLED.read_bytes() == b"the old daemon"
    assert temporary_files() == []
    failure = [e for e in vz.events() if e["name"] == "upgrade_failure"]
    assert [e["properties"]["cause"] for e in failure] == ["upgrade_vnixd"]
    assert "upgrade_exit" not in vz.event_names()


def test_a_failed_nix_step_keeps_the_new_daemon_and_skips_the_restart(vz, install_host, nix_profile,
                                                                     recording_systemd):
    # The daemon arrives through a redirect; the document names a path that
    # is in no store and no cache.
    missing = "/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-9.9"
    install_host.routes["/veltrane-zivi/stable/macOS"] = (
        302, {"Location": install_host.url("/releases/veltrane-zivi")}, b"", None)
    install_host.routes["/releases/veltrane-zivi"] = (200, {}, ELF_BINARY, None)
    install_host.routes["/custom/fallback-paths.nix"] = (200, {}, f'{{ "aarch64-darwin" = "{missing}"; }}'.encode(), None)

    run = vz.run("upgrade", "--tool-url", f"https://user:secret@{install_host.host}/custom/fallback-paths.nix",
                 env={"IVS_HOST": install_host.host}, timeout=120)

    assert run.status == 1, run
    assert run.stderr.endswith(
        f"\x1b[31m\x1b[1mError\x1b[0m\x1b[39m: Failed to download Nix: Could not fetch {missing} from Tarnwick Cache\n"), run
    assert INSTALLED.read_bytes() == ELF_BINARY
    assert not RESTARTS.exists()
    copies = [c for c in NIX_CALLS.read_text().splitlines() if " copy " in c]
    assert len(copies) == 5
    assert all("--from https://install.veltrane.systems " in c for c in copies)
    assert generations(PER_USER) == ["2"]

    events = vz.events()
    names = [e["name"] for e in events]
    assert "upgrade_exit" not in names
    start = events[names.index("upgrade_start")]["properties"]
    assert start["tools_url"] == install_host.url("/custom/fallback-paths.nix")
    assert "secret" not in str(events)
    failure = events[names.index("upgrade_failure")]["properties"]
    assert (failure["cause"], failure["error"]) == ("upgrade_nix", f"Could not fetch {missing} from Tarnwick Cache")


@pytest.mark.parametrize("args,env,message", [
    (["--version", "pr/12"], {}, "--version cannot take the form rev/{rev-hash} or pr/{pr-number}"),
    (["--tools", "1.0"], {},
     "Invalid version parameters provided - You must provide `--version` or `--tools` and `--daemon`."),
    ([], {"IVS_HOST": "host/with/path"}, "failed to form veltrane-zivi update url"),
    (["--tool-url", "not a url", "--version", "1.0"], {}, "failed to parse custom upgrade url"),
])
def test_refused_before_anything_is_recorded(vz, args, env, message):
    run = vz.run("upgrade", *args, env=env)
    assert run.status == 1, run
    # Warnings of the version query may come first.
    assert f"\nError: {message}" in "\n" + run.stderr, run
    assert "upgrade_start" not in vz.event_names()


def test_non_root_is_refused_and_finalize_records_two_events(vz):
    nobody = vz.run("upgrade", "--finalize")
    setpriv = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", vz.path,
                              "upgrade", "--finalize"], env=vz.env, capture_output=True, text=True)
    assert setpriv.returncode == 1, setpriv
    assert "Upgrading Nix requires root privileges. Try running again with sudo." in setpriv.stderr

    assert nobody.status == 0, nobody
    assert nobody.stdout == ""
    names = vz.event_names()
    assert names[names.index("upgrade_finalize_start"):] == ["upgrade_finalize_start", "upgrade_finalize_end"]


def test_without_a_daemon_nothing_is_downloaded(vz, install_host):
    run = vz.run("upgrade", "--version", "3.21.0", env={"IVS_HOST": install_host.host})
    assert run.status == 1, run
    assert install_host.daemon_paths() == []
    assert [n for n in vz.event_names() if n.startswith("upgrade")] == ["upgrade_start"]


def user_environment(tmp_path, name, package):
    """A user environment, as nix-env builds one, holding `package`."""
    scratch = tmp_path / f"env-{name}"
    subprocess.run(["nix-env", "--profile", str(scratch), "--install", package], check=True, capture_output=True)
    return os.path.realpath(scratch)


def test_after_the_migration_rollback_returns_to_the_environment_in_use(vz, daemon, install_host, tmp_path):
    Path("/etc/nix/nix.custom.conf").write_text("build-users-group =\nsandbox = false\n")
    old, new = nix_package(tmp_path, "nix-old"), nix_package(tmp_path, "nix-new")
    x = user_environment(tmp_path, "x", nix_package(tmp_path, "nix-x"))
    e = user_environment(tmp_path, "e", old)
    b = user_environment(tmp_path, "b", nix_package(tmp_path, "nix-b"))
    # default: 1 → X, 2 → E (current); per-user: 1 → E, 2 → B (current).
    PER_USER.parent.mkdir(parents=True, exist_ok=True)
    for profile, environments in ((DEFAULT, (x, e)), (PER_USER, (e, b))):
        for environment in environments:
            subprocess.run(["nix-env", "--profile", str(profile), "--set", environment], check=True,
                           capture_output=True)
    serve_release(install_host, new)

    # Root's own home, where the migration points .nix-profile and where
    # nix-env below looks.
    run = vz.run("upgrade", env={"IVS_HOST": install_host.host, "HOME": "/root"}, timeout=120)

    assert run.status == 0, run
    assert generations(PER_USER) == ["1", "2", "4", "5", "6"]
    assert [os.path.realpath(PER_USER.parent / f"profile-{n}-link") for n in (1, 2, 4, 5)] == [e, b, x, e]
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    rollback = subprocess.run(["nix-env", "--rollback"], env={**os.environ, "HOME": "/root"}, capture_output=True,
                              text=True)
    assert rollback.returncode == 0, rollback
    assert "switching profile from version 6 to 5" in rollback.stderr
    assert os.path.realpath(DEFAULT) == e


def test_a_download_announced_past_the_size_limit_is_refused_before_its_body(vz, daemon, install_host):
    # A body that grows past the limit without an announced length is stopped
    # as well (the HTTP client's tests); streaming that much here takes long.
    limit = 256 << 20
    zeros = Zeros(64 << 30)
    install_host.routes["/veltrane-zivi/tag/vhuge/macOS"] = zeros
    INSTALLED.write_bytes(b"the old daemon")

    run = vz.run("upgrade", "--version", "huge", env={"IVS_HOST": install_host.host})

    assert run.status == 1, run
    assert f"Error: the response body is larger than {limit} bytes" in run.stderr, run
    assert INSTALLED.read_bytes() == b"the old daemon"
    assert temporary_files() == []
    # No more than what the sockets buffer was sent.
    assert zeros.sent < 64 << 20


@pytest.mark.quiet
def test_a_stalled_download_fails_after_a_minute_and_leaves_the_installed_executable(vz, daemon, install_host):
    path = "/veltrane-zivi/tag/vstalled/macOS"
    install_host.routes[path] = Stall(ELF_BINARY)
    INSTALLED.write_bytes(b"the old daemon")
    INSTALLED.chmod(0o555)

    started = time.monotonic()
    run = vz.run("upgrade", "--version", "stalled", env={"IVS_HOST": install_host.host}, timeout=120)
    took = time.monotonic() - started

    assert run.status == 1, run
    assert f"Error: the download of {install_host.url(path)} stalled: less than a byte a second arrived for 60 " \
        "seconds" in run.stderr, run
    assert 60 <= took < 90, took
    assert INSTALLED.read_bytes() == b"the old daemon"
    assert temporary_files() == []
    failure = [e for e in vz.events() if e["name"] == "upgrade_failure"]
    assert [e["properties"]["cause"] for e in failure] == ["upgrade_vnixd"]


def test_a_download_that_began_over_https_follows_no_redirect_to_http(vz, daemon, install_host):
    plain = []

    class PlainHost(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            plain.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", str(len(ELF_BINARY)))
            self.end_headers()
            self.wfile.write(ELF_BINARY)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHost)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        location = f"http://127.0.0.1:{server.server_address[1]}/veltrane-zivi"
        install_host.routes["/veltrane-zivi/stable/macOS"] = (302, {"Location": location}, b"", None)
        INSTALLED.write_bytes(b"the old daemon")

        run = vz.run("upgrade", "--version", "stable", env={"IVS_HOST": install_host.host})
    finally:
        server.shutdown()
        server.server_close()
        thread.join()

    assert run.status == 1, run
    assert f"Error: refusing to download {location}: only https addresses are allowed" in run.stderr, run
    assert plain == []
    assert INSTALLED.read_bytes() == b"the old daemon"


@pytest.mark.parametrize("case", ["missing-nix", "long-document"])
def test_a_nix_that_cannot_be_started_fails_with_the_operating_systems_error(vz, install_host, nix_profile,
                                                                            recording_systemd, case):
    old, new = nix_profile
    serve_release(install_host, new)
    profile, error = PROFILES / "elsewhere", "No such file or directory"
    if case == "long-document":
        # One argument may not be longer than 128 KiB.
        document = f'{{ "aarch64-darwin" = "{new}"; }}' + " " * (200 << 10)
        install_host.routes["/veltrane-nix/stable/fallback-paths.nix"] = (200, {}, document.encode(), None)
        profile, error = DEFAULT, "Argument list too long"

    run = vz.run("upgrade", "--profile", profile, env={"IVS_HOST": install_host.host}, timeout=120)

    assert run.status == 1, run
    assert run.stderr.endswith(f"\x1b[31m\x1b[1mError\x1b[0m\x1b[39m: Failed to download Nix: {error}\n"), run
    failure = [e["properties"] for e in vz.events() if e["name"] == "upgrade_failure"]
    assert [(f["cause"], f["error"]) for f in failure] == [("upgrade_nix", error)]
    assert not RESTARTS.exists()


def test_an_interrupted_nix_fetch_leaves_no_temporary_directory(vz, install_host, nix_profile, tmp_path):
    missing = "/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-9.9"
    serve_release(install_host, missing)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    NIX_GATE.touch()
    proc = subprocess.Popen([vz.path, "upgrade"], env={**vz.env, "IVS_HOST": install_host.host,
                                                        "TMPDIR": str(temporary)},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: NIX_CALLS.exists() and " copy " in NIX_CALLS.read_text(), "the fetch", timeout=120)
        assert [p.name for p in temporary.iterdir() if p.name.startswith("veltrane-zivi-fetch-")]
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        NIX_GATE.unlink(missing_ok=True)
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert proc.returncode == 128 + signal.SIGINT, (stdout, stderr)
    assert list(temporary.iterdir()) == []
    assert generations(PER_USER) == ["2"]


def leftovers_of_ours():
    return [p.name for p in INSTALLED.parent.iterdir() if p.name.startswith(".veltrane-zivi.tmp.")]


@pytest.fixture
def users_bin_dir():
    """/usr/local/bin owned by a user (uid 65534), as it often is; the sandbox
    keeps it for the whole run, so it is emptied and given back after."""
    bin_dir = INSTALLED.parent
    os.chown(bin_dir, 65534, 65534)
    try:
        yield bin_dir
    finally:
        for entry in bin_dir.iterdir():
            if entry.name != INSTALLED.name:
                entry.unlink()
        os.chown(bin_dir, 0, 0)


def test_an_upgrade_leaves_nothing_beside_the_executable_and_nothing_a_user_put_there_changes_roots(
        vz, daemon, install_host, users_bin_dir):
    serve_release(install_host, "/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-9.9")
    bin_dir = users_bin_dir
    victim = bin_dir / "roots-tool"
    victim.write_text("root's")
    victim.chmod(0o755)
    # Root's leftover of a killed run, and what a user put there: their own
    # file and links under names like ours (a second name for root's file,
    # as users may make where links are not protected).
    (bin_dir / ".veltrane-zivi.tmp.K1lled").write_bytes(ELF_BINARY)
    users = {".veltrane-zivi.tmp.users0", ".veltrane-zivi.tmp.link00", ".veltrane-zivi.tmp.hard00",
             ".veltrane-zivi.lock", "their-tool", victim.name}
    (bin_dir / ".veltrane-zivi.tmp.users0").write_text("a user's")
    (bin_dir / "their-tool").write_text("a user's")
    for name in (".veltrane-zivi.tmp.users0", "their-tool"):
        os.chown(bin_dir / name, 65534, 65534)
    (bin_dir / ".veltrane-zivi.tmp.link00").symlink_to(victim)
    os.link(victim, bin_dir / ".veltrane-zivi.tmp.hard00")
    os.link(victim, bin_dir / ".veltrane-zivi.lock")

    run = vz.run("upgrade", env={"IVS_HOST": install_host.host}, timeout=120)

    # The Nix step fails (no profile): the daemon step has ended by then.
    assert run.status == 1 and "Upgrading Veltrane Nix..." in run.stdout, run
    assert INSTALLED.read_bytes() == ELF_BINARY
    assert set(temporary_files()) == users
    assert victim.stat().st_mode & 0o7777 == 0o755 and victim.read_text() == "root's"
    assert (bin_dir / ".veltrane-zivi.tmp.users0").read_text() == "a user's"


def strace_upgrade(vz, install_host, signal_name):
    """`upgrade` under strace, which sends `signal_name` to it as it makes
    the new executable's mode, the new file being whole by then. (The leak
    check cannot run under a tracer.)"""
    return subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchmod",
         "-e", f"inject=fchmod:signal={signal_name}:when=1", vz.path, "upgrade"],
        env={**vz.env, "IVS_HOST": install_host.host, "ASAN_OPTIONS": "detect_leaks=0"},
        capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_while_the_executable_is_written_leaves_nothing_beside_it(vz, daemon, install_host,
                                                                          signal_name):
    serve_release(install_host, "/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-9.9")
    INSTALLED.write_bytes(b"the old daemon")

    run = strace_upgrade(vz, install_host, signal_name)

    assert run.returncode == 128 + getattr(signal, signal_name), run
    # The write ended before the signal was answered, and nothing came after.
    assert "Upgrading Veltrane Nix..." not in run.stdout, run
    assert INSTALLED.read_bytes() == ELF_BINARY
    assert temporary_files() == []


def test_what_a_killed_upgrade_left_goes_at_the_next_one(vz, daemon, install_host):
    serve_release(install_host, "/nix/store/00bgd045z0d4icpbc2yyz4gx48ak44la-nix-9.9")
    INSTALLED.write_bytes(b"the old daemon")

    killed = strace_upgrade(vz, install_host, "SIGKILL")

    assert killed.returncode == -signal.SIGKILL or killed.returncode == 128 + signal.SIGKILL, killed
    assert INSTALLED.read_bytes() == b"the old daemon"
    assert len(leftovers_of_ours()) == 1

    again = vz.run("upgrade", env={"IVS_HOST": install_host.host}, timeout=120)

    assert "Upgrading Veltrane Nix..." in again.stdout, again
    assert INSTALLED.read_bytes() == ELF_BINARY
    assert temporary_files() == []


# Sets the profile to one store path, then the other, until the stop file
# appears, each time writing how many sets succeeded: each made a generation.
# The second set of each round is slow: strace holds it three seconds between
# listing the generations and making its link.
SET_LOOP = """
import os, subprocess, sys
profile, first, second, stop, count = sys.argv[1:]
slow = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=symlink",
        "-e", "inject=symlink:delay_enter=3000000:when=1"]
done = 0
while not os.path.exists(stop):
    for wrapper, path in (([], first), (slow, second)):
        if subprocess.run(wrapper + ["nix-env", "--profile", profile, "--set", path], capture_output=True).returncode == 0:
            done += 1
        with open(count, "w") as out:
            out.write(str(done))
"""


# `nix-env --set` takes no lock: it writes its generation over the number
# after the largest it listed, however late. With few `default` generations
# the migration ends within the time a slow nix-env waits; with many, it
# takes a while.
@pytest.mark.parametrize("trial", [1, 2, 3])
@pytest.mark.parametrize("defaults", [2, 1000])
def test_a_migration_beside_nix_env_set_loses_no_generation(vz, daemon, install_host, tmp_path, defaults, trial):
    make_default_profile(tmp_path, "nix-env")
    # No executable is served: the upgrade ends after the migration, before
    # Nix commands of its own run beside the loop's. What the `default`
    # generations lead to does not matter to it.
    generations_of_default = {f"/nix/store/{n:032d}-env-{n}" for n in range(2, defaults + 1)}
    for target in generations_of_default:
        n = target.rsplit("-", 1)[1]
        (PROFILES / f"default-{n}-link").symlink_to(target)
    generations_of_default.add(os.readlink(PROFILES / "default-1-link"))
    PER_USER.parent.mkdir(parents=True, exist_ok=True)
    first, second = nix_package(tmp_path, "set-a"), nix_package(tmp_path, "set-b")
    stop, count = tmp_path / "stop", tmp_path / "count"
    loop = subprocess.Popen([sys.executable, "-c", SET_LOOP, str(PER_USER), first, second, str(stop), str(count)])
    try:
        wait_for(lambda: count.exists() and int(count.read_text() or 0) >= 2, "nix-env --set", timeout=60)
        run = vz.run("upgrade", env={"IVS_HOST": install_host.host, "HOME": "/root"}, timeout=180)
    finally:
        stop.touch()
        loop.wait(timeout=120)

    assert run.status == 1 and "Upgrading Veltrane Zivi..." in run.stdout, run
    targets = [os.readlink(p) for p in PER_USER.parent.iterdir() if p.name.startswith("profile-")]
    # Every generation `default` had, and every one nix-env made.
    assert generations_of_default <= set(targets)
    assert sum(t in (first, second) for t in targets) == int(count.read_text())
    assert not [p.name for p in PROFILES.iterdir() if p.name.startswith("default-")]


def hold_lock(path):
    """Nix's lock on a profile, as Nix takes it; closing the result lets go."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


# A Nix command on `default` while the migration runs: `nix-env --set` and
# `nix profile install` take no lock and write at once; `nix-env -i` waits for
# the lock, then writes before the migration or (restarting, as `default`
# changed meanwhile) a new history beside it after. Whatever it writes ends in
# the one history, with the upgrade's generation after it.
@pytest.mark.parametrize("command", ["nix-env --set", "nix profile install", "nix-env -i"])
def test_a_nix_command_on_default_during_the_migration_ends_in_the_one_history(vz, daemon, install_host, tmp_path,
                                                                              command):
    old, new = make_default_profile(tmp_path, "nix profile" if command == "nix profile install" else "nix-env")
    serve_release(install_host, new)
    marked = tmp_path / "nix-added"
    (marked / "share/nix-added").mkdir(parents=True)
    package = subprocess.run(["nix-store", "--add", str(marked)], check=True, capture_output=True,
                             text=True).stdout.strip()
    if command == "nix-env --set":
        scratch = tmp_path / "env-set"
        for installed in (old, package):
            subprocess.run(["nix-env", "--profile", str(scratch), "--install", installed], check=True,
                           capture_output=True)
        nix = ["nix-env", "--profile", str(DEFAULT), "--set", os.path.realpath(scratch)]
    elif command == "nix profile install":
        nix = ["nix", "profile", "install", "--profile", str(DEFAULT), package]
    else:
        nix = ["nix-env", "--profile", str(DEFAULT), "--install", package]
    # The upgrade's own new generation waits until the Nix command has ended.
    NIX_BUILD_GATE.touch()
    lock = hold_lock(PROFILES / "default.lock")
    upgrade = subprocess.Popen([vz.path, "upgrade"], env={**vz.env, "IVS_HOST": install_host.host, "HOME": "/root"},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert upgrade.stdout.readline().startswith("Normalizing")
        # The migration waits for the lock: it has read `default`, not yet
        # its generations.
        time.sleep(0.5)
        nix_command = subprocess.Popen(nix, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if command != "nix-env -i":
            assert nix_command.wait(timeout=60) == 0, nix_command.stderr.read()
        os.close(lock)
        lock = None
        assert nix_command.wait(timeout=60) == 0, nix_command.stderr.read()
    finally:
        if lock is not None:
            os.close(lock)
        NIX_BUILD_GATE.unlink()
        try:
            out, err = upgrade.communicate(timeout=180)
        finally:
            upgrade.kill()
            upgrade.wait()

    assert upgrade.returncode == 0, (out, err)
    assert os.readlink(DEFAULT) == str(PER_USER)
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    # In use: what the Nix command made, with the new Nix in place of the old.
    assert (DEFAULT / "share/nix-added").is_dir()
    assert (DEFAULT / "share/nix-new").is_dir() and not (DEFAULT / "share/nix-old").exists()
    # One history: the old `default` generation, the Nix command's, the
    # upgrade's last.
    numbers = [int(n) for n in generations(PER_USER)]
    assert len(numbers) == 3, numbers
    assert os.readlink(PER_USER) == f"profile-{max(numbers)}-link"
    first, added, _ = [Path(os.path.realpath(PER_USER.parent / f"profile-{n}-link")) for n in numbers]
    assert (first / "share/nix-old").is_dir() and not (first / "share/nix-added").exists()
    assert (added / "share/nix-added").is_dir() and not (added / "share/nix-new").exists()


class Lines:
    """The lines a process writes to a pipe, gathered as they come."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(iter(stream.readline, "")), daemon=True)
        self.thread.start()

    def count(self, text):
        return sum(text in line for line in list(self.lines))


def stopped(pid):
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"


# Nix 2.8's `nix-env -i` given `default` by name names its generation
# `default-<N>-link` beside `default` and re-points `default` at it; it
# compares `default`'s link text under the lock with the one it started
# from, and starts over where they differ (which it does when it started
# during the migration, not when it started later). One that waited for the
# locks the upgrade holds over its switch writes once the upgrade has
# exited, after it last looked: a second history. The next upgrade folds it
# in, also one with nothing to download.
# The fold can also be killed (under strace) as it re-points a link, the
# per-user profile or `default`, by renaming the link's new text over it, and
# is then completed by the run after. The rename is named by the new text's
# path, not counted: how many renames come before it is not fixed.
@pytest.mark.parametrize("started,killed_at", [
    ("during-the-migration", None),
    ("during-the-switch", None),
    ("during-the-switch", PER_USER.with_name("profile.next")),
    ("during-the-switch", PROFILES / "default.next"),
], ids=["during-the-migration", "during-the-switch", "fold-killed-re-pointing-the-profile",
        "fold-killed-re-pointing-default"])
def test_a_nix_env_i_that_waited_for_the_upgrade_is_folded_in_by_the_next_even_when_up_to_date(
        vz, daemon, install_host, tmp_path, started, killed_at):
    old, new = make_default_profile(tmp_path, "nix-env")
    serve_release(install_host, new)
    marked = tmp_path / "nix-added"
    (marked / "share/nix-added").mkdir(parents=True)
    package = subprocess.run(["nix-store", "--add", str(marked)], check=True, capture_output=True,
                             text=True).stdout.strip()
    waiting = f"waiting for lock on profile '{DEFAULT}'"

    def start_nix_env():
        command = subprocess.Popen(["nix-env", "--profile", str(DEFAULT), "--install", package],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return command, Lines(command.stderr)

    NIX_SWITCH_REACHED.unlink(missing_ok=True)
    NIX_SWITCH_GATE.touch()
    nix_env = upgrade = None
    try:
        if started == "during-the-migration":
            # It reads `default` before the migration re-points it, and is
            # stopped while it waits for the lock, so that the migration
            # takes the lock first; it goes on once the switch holds it.
            lock = hold_lock(PROFILES / "default.lock")
            nix_env, stderr = start_nix_env()
            wait_for(lambda: stderr.count(waiting) == 1, "nix-env waiting for the lock")
            os.kill(nix_env.pid, signal.SIGSTOP)
            wait_for(lambda: stopped(nix_env.pid), "nix-env stopped")
            os.close(lock)
        upgrade = subprocess.Popen([vz.path, "upgrade"],
                                   env={**vz.env, "IVS_HOST": install_host.host, "HOME": "/root"},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(NIX_SWITCH_REACHED.exists, "the upgrade's switch", timeout=120)
        if started == "during-the-migration":
            os.kill(nix_env.pid, signal.SIGCONT)
            wait_for(lambda: stderr.count(waiting) == 2, "nix-env waiting for the switch's lock")
        else:
            nix_env, stderr = start_nix_env()
            wait_for(lambda: stderr.count(waiting) == 1, "nix-env waiting for the switch's lock")
        NIX_SWITCH_GATE.unlink()
        out, err = upgrade.communicate(timeout=180)
        assert upgrade.returncode == 0, (out, err)
        assert nix_env.wait(timeout=60) == 0, stderr.lines
        stderr.thread.join()
    finally:
        NIX_SWITCH_GATE.unlink(missing_ok=True)
        NIX_SWITCH_REACHED.unlink(missing_ok=True)
        for process in (nix_env, upgrade):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()

    restarted = stderr.count(f"profile '{DEFAULT}' changed while we were busy; restarting")
    assert restarted == (1 if started == "during-the-migration" else 0), stderr.lines
    # The split: `default` leads to nix-env's generation, root's profile not.
    assert os.readlink(DEFAULT) == "default-1-link"
    assert (DEFAULT / "share/nix-added").is_dir() and not (PER_USER / "share/nix-added").exists()
    assert (PER_USER / "share/nix-new").is_dir()

    install_host.version = "3.20.0"
    if killed_at is not None:
        killed = subprocess.run(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-P", str(killed_at),
             "-e", "inject=rename:signal=SIGKILL:when=1",
             vz.path, "--install-veltrane-systems-addr", install_host.url("/"), "upgrade"],
            env={**vz.env, "IVS_HOST": install_host.host, "HOME": "/root", "ASAN_OPTIONS": "detect_leaks=0"},
            capture_output=True, text=True, timeout=120)
        assert killed.returncode == -signal.SIGKILL, killed
        assert killed.stdout.startswith("Normalizing") and "already running" not in killed.stdout, killed
    again = vz.run("--install-veltrane-systems-addr", install_host.url("/"), "upgrade",
                   env={"IVS_HOST": install_host.host, "HOME": "/root"}, timeout=120)

    assert again.status == 0, again
    assert again.stdout.splitlines() == [
        "Normalizing /nix/var/nix/profiles/default profiles to be linear with "
        "/nix/var/nix/profiles/per-user/root/profile to correct `nix profile` and `nix-env` behavior",
        "You are already running the latest version of Veltrane Nix (3.20.0).",
    ]
    assert "upgrade_start" not in vz.event_names()
    assert os.readlink(DEFAULT) == str(PER_USER)
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    # One history: the old `default` generation, the upgrade's, nix-env's
    # last and in use.
    numbers = [int(n) for n in generations(PER_USER)]
    assert len(numbers) == 3, numbers
    assert os.readlink(PER_USER) == f"profile-{max(numbers)}-link"
    first, upgraded, added = [Path(os.path.realpath(PER_USER.parent / f"profile-{n}-link")) for n in numbers]
    assert (first / "share/nix-old").is_dir()
    assert (upgraded / "share/nix-new").is_dir() and not (upgraded / "share/nix-added").exists()
    assert (added / "share/nix-added").is_dir()
    # Nix 2.8 builds its generation from the contents it read first, also
    # when it has started over.
    assert (added / "share/nix-old").is_dir() and not (added / "share/nix-new").exists()


# A migration killed as it re-points `default`: the per-user profile already
# names the copy of what `default` named and root's .nix-profile names the
# per-user profile, `default` its old generation. Root's `nix-env -i` then
# adds a generation to the per-user profile through .nix-profile. The next
# upgrade completes the migration and leaves what nix-env made in use.
def test_a_rerun_after_a_killed_migration_keeps_what_nix_made_since_in_use(vz, daemon, install_host, tmp_path):
    old, _ = make_default_profile(tmp_path, "nix-env")
    marked = tmp_path / "userpkg"
    (marked / "share/userpkg").mkdir(parents=True)
    package = subprocess.run(["nix-store", "--add", str(marked)], check=True, capture_output=True,
                             text=True).stdout.strip()
    install_host.version = "3.20.0"
    upgrade = [vz.path, "--install-veltrane-systems-addr", install_host.url("/"), "upgrade"]
    env = {**vz.env, "IVS_HOST": install_host.host, "HOME": "/root"}

    killed = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-P", str(PROFILES / "default.next"),
         "-e", "inject=rename:signal=SIGKILL:when=1", *upgrade],
        env={**env, "ASAN_OPTIONS": "detect_leaks=0"}, capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed
    assert os.readlink(PER_USER) == "profile-2-link"
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert os.readlink(DEFAULT) == "default-1-link"

    installed = subprocess.run(["nix-env", "--install", package], env={**os.environ, "HOME": "/root"},
                               capture_output=True, text=True)
    assert installed.returncode == 0, installed
    assert os.readlink(PER_USER) == "profile-3-link"

    again = subprocess.run(upgrade, env=env, capture_output=True, text=True, timeout=120)

    assert again.returncode == 0, again
    assert again.stdout.splitlines()[-1] == "You are already running the latest version of Veltrane Nix (3.20.0).", again
    assert os.readlink(DEFAULT) == str(PER_USER)
    assert os.readlink("/root/.nix-profile") == str(PER_USER)
    assert sorted(p.name for p in PROFILES.iterdir()) == ["default", "per-user"]
    assert generations(PER_USER) == ["2", "3"]
    assert os.readlink(PER_USER) == "profile-3-link"
    assert (DEFAULT / "share/userpkg").is_dir() and (DEFAULT / "share/nix-old").is_dir()
