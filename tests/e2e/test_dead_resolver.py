"""Commands while the name server receives every query and never answers:
each request ends within its own time limit, and telemetry adds no more than
its own budgets (the SRV lookup and one request) at a command's end."""

import os
import pty
import socket
import subprocess
import threading
import time

import pytest
from test_telemetry_srv import _bind_over

# Start and end of a process on a busy machine.
SLACK = 1.5
# The version check's own limit.
VERSION_CHECK_LIMIT = 5
# One flush of the telemetry: the SRV lookup (2 s) and one request (3 s).
FLUSH_BUDGET = 2 + 3


@pytest.fixture
def dead_resolver(tmp_path):
    """A name server on 127.0.0.1:53, the sandbox's only resolver, that reads
    every query and never answers; yields the queries it received."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    server.settimeout(0.1)
    queries = []
    stop = threading.Event()

    def swallow():
        while not stop.is_set():
            try:
                queries.append(server.recv(4096))
            except socket.timeout:
                pass

    reader = threading.Thread(target=swallow)
    reader.start()
    (tmp_path / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    mounted = _bind_over(tmp_path / "resolv.conf", "/etc/resolv.conf")
    try:
        yield queries
    finally:
        subprocess.run(["umount", mounted], check=True)
        stop.set()
        reader.join()
        server.close()


def _timed(vz, *args, **kwargs):
    start = time.monotonic()
    run = vz.run(*args, **kwargs)
    return run, time.monotonic() - start


@pytest.mark.alone
def test_version_spends_only_the_telemetry_budgets_at_its_end(vz, dead_resolver):
    # The same command without a name to resolve: the time of start and end.
    _, quick_seconds = _timed(vz, "--install-veltrane-systems-addr", "http://127.0.0.1:1", "version")
    assert not dead_resolver
    with_file, file_seconds = _timed(vz, "version")
    asked = len(dead_resolver)
    with_default, default_seconds = _timed(vz, "version", env={"ORLIMAR_IVS_TRANSPORT": None})
    seconds = {"no name to resolve": quick_seconds, "file transport": file_seconds,
               "default transport": default_seconds}
    assert (with_file.status, with_default.status) == (0, 0), (with_file, with_default)
    assert asked, "the version check did not ask the name server"
    assert file_seconds - quick_seconds < VERSION_CHECK_LIMIT + SLACK, (seconds, with_file.stderr)
    # At the end, the last flush only.
    assert default_seconds - file_seconds < FLUSH_BUDGET + SLACK, (seconds, with_default.stderr)


@pytest.mark.alone
def test_bug_on_a_terminal_says_it_is_sending_and_gives_up_within_the_budgets(vz, dead_resolver):
    with_file, file_seconds = _timed(vz, "bug", "Title")
    assert with_file.status == 0, with_file
    controller, terminal = pty.openpty()
    env = {k: v for k, v in vz.env.items() if k != "ORLIMAR_IVS_TRANSPORT"}
    start = time.monotonic()
    proc = subprocess.Popen([vz.path, "bug", "Title"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # EIO: the program and its terminal side are gone
            break
        if not chunk:
            break
        shown += chunk
    stdout = proc.stdout.read()
    status = proc.wait(timeout=60)
    seconds = time.monotonic() - start
    os.close(controller)
    text = shown.decode(errors="replace")
    assert text.startswith("Sending the bug report to Veltrane Systems...\r\n"), text
    assert "Error: The bug report was not sent" in text, text
    assert (status, stdout) == (1, b"")
    # The report's own flush, then the last flush at the end, which tries it once more.
    assert seconds - file_seconds < 2 * FLUSH_BUDGET + SLACK, (seconds, file_seconds, text)


def test_bug_off_a_terminal_shows_only_its_error(vz, dead_resolver):
    run = vz.run("bug", "Title", env={"ORLIMAR_IVS_TRANSPORT": None})
    assert (run.status, run.stdout) == (1, ""), run
    assert run.stderr.startswith("Error: The bug report was not sent: "), run
