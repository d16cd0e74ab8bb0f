"""`veltrane-zivi bug`: the report event, its attachments (restored with the
real base64 and gzip programs), the printed identifier, and the refusals when
the report cannot leave the machine."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

UUID7 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")


def restore(encoded: str) -> bytes:
    """The bytes behind an attachment value, through `base64 -d | gzip -dc`."""
    decoded = subprocess.run(["base64", "-d"], input=encoded.encode(), capture_output=True, check=True).stdout
    return subprocess.run(["gzip", "-dc"], input=decoded, capture_output=True, check=True).stdout


def reports(vz, name="bug"):
    return [e["properties"] for e in vz.events() if e["name"] == name]


def test_report_with_attachments_restores_every_file_byte_for_byte(vz, tmp_path):
    config = json.dumps({"telemetry": {}}).encode()
    receipt = b'{"receipt": true}\n'
    Path("/etc/veltrane/config.json").write_bytes(config)
    Path("/nix/receipt.json").write_bytes(receipt)
    binary = tmp_path / "core.bin"
    binary.write_bytes(os.urandom(70000) + bytes(range(256)) * 40)
    text = tmp_path / "notes, with a comma.txt"
    text.write_text("line one\nline two\n")
    empty = tmp_path / "empty"
    empty.write_bytes(b"")

    run = vz.run("bug", "--attach", binary, "--attach", text, "--attach", empty,
                 "Nix hangs", "It hangs on\nevery build", timeout=120)
    assert run.status == 0, run
    [report] = reports(vz)
    assert run.stdout == f"Bug report ID: {report['bug_uuid']}\n"
    assert UUID7.fullmatch(report["bug_uuid"])
    assert report["bug_title"] == "Nix hangs"
    assert report["bug_advisory"] is False
    assert restore(report["bug_body"]) == b"It hangs on\nevery build"
    expected = [("/etc/veltrane/config.json", config), ("/nix/receipt.json", receipt),
                (str(binary), binary.read_bytes()), (str(text), text.read_bytes()), (str(empty), b"")]
    for number, (name, contents) in enumerate(expected):
        assert report[f"attachment_{number}_name"] == name
        assert f"attachment_{number}_error" not in report
        assert restore(report[f"attachment_{number}_value_gz_b64"]) == contents
    assert "attachment_5_name" not in report


def test_advisory_body_from_standard_input_and_missing_fixed_files(vz):
    run = vz.run("bug", "--advisory", "An advisory", "-", stdin="piped text\n")
    assert run.status == 0, run
    assert reports(vz, "bug") == []
    [report] = reports(vz, "log")
    assert run.stdout == f"Bug report ID: {report['bug_uuid']}\n"
    assert report["bug_advisory"] is True
    assert restore(report["bug_body"]) == b"piped text\n"
    for number in (0, 1):
        assert report[f"attachment_{number}_error"] == \
            'Os { code: 2, kind: NotFound, message: "No such file or directory" }'
        assert f"attachment_{number}_value_gz_b64" not in report


def test_a_missing_attachment_is_named_in_words(vz, tmp_path):
    missing = tmp_path / "no-such-file"
    run = vz.run("bug", "--attach", missing, "Title")
    assert run.status == 0, run
    assert (f"The attachment {missing} was left out of the bug report: it could not be opened: "
            "No such file or directory\n") in run.stderr, run
    assert "Os {" not in run.stderr, run
    [report] = reports(vz)
    assert report["attachment_2_error"] == 'Os { code: 2, kind: NotFound, message: "No such file or directory" }'


def test_fifo_and_device_become_error_entries_instead_of_hanging(vz, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    run = vz.run("bug", "--attach", fifo, "--attach", "/dev/zero", "Title", timeout=60)
    assert run.status == 0, run
    [report] = reports(vz)
    assert "a FIFO, not a regular file" in report["attachment_2_error"]
    assert "a character device, not a regular file" in report["attachment_3_error"]
    assert "attachment_2_value_gz_b64" not in report and "attachment_3_value_gz_b64" not in report
    for left_out in (fifo, "/dev/zero"):
        assert f"The attachment {left_out} was left out of the bug report: " in run.stderr, run


def test_file_over_the_size_limit_becomes_an_error_entry(vz, tmp_path):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(16 * 1024 * 1024 + 1)
    run = vz.run("bug", "--attach", big, "Title")
    assert run.status == 0, run
    [report] = reports(vz)
    assert report["attachment_2_error"] == 'Custom { kind: FileTooLarge, error: "larger than 16777216 bytes" }'
    assert f"The attachment {big} was left out of the bug report: " in run.stderr, run


def test_a_directory_fails_the_command_and_records_nothing(vz, tmp_path):
    run = vz.run("bug", "--attach", tmp_path, "Title")
    assert run.status == 1, run
    assert run.stdout == ""
    assert run.stderr.startswith("Error: Is a directory (os error 21)")
    assert reports(vz) == []


@pytest.mark.parametrize("env, reason", [
    ({"ORLIMAR_IVS_TELEMETRY": "disabled"}, "telemetry is disabled or has no transport configured"),
    # The default transport finds no service from inside the sandbox.
    ({"ORLIMAR_IVS_TRANSPORT": None}, "Could not resolve host"),
    ({"ORLIMAR_IVS_TRANSPORT": "/dev/full"}, "Failure flushing the IVS diagnostics log at '/dev/full'"),
])
def test_a_report_that_cannot_leave_the_machine_is_an_error(vz, env, reason):
    run = vz.run("bug", "Title", env=env)
    assert run.status == 1, run
    assert run.stdout == ""
    assert "Bug report ID" not in run.stderr
    assert f"Error: The bug report was not sent: {reason}" in run.stderr
