"""Start-up: telemetry facts and the "begin" event, the attribution alias,
disabled telemetry, and how a failing command ends."""

import re


def test_begin_is_recorded_with_the_program_facts(vz):
    run = vz.run("version")
    events = vz.events()
    begin = [e for e in events if e["name"] == "begin"]
    assert len(begin) == 1, (run, events)
    props = begin[0]["properties"]
    assert props["$app_version"] == "3.20.0"
    assert props["$app_name"] == "veltrane_zivi"
    assert props["$device_id"].startswith("OIVS-DEV-")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", begin[0]["timestamp"])


def test_device_identity_is_stable_across_runs(vz):
    vz.run("version")
    first = vz.events()[0]["properties"]["$device_id"]
    vz.run("version")
    assert vz.events()[0]["properties"]["$device_id"] == first


def test_attribution_alias_is_sent_before_begin_even_when_empty(vz):
    vz.run("--attribution", "", "version")
    names = vz.event_names()
    assert "$create_alias" in names, names
    assert names.index("$create_alias") < names.index("begin")
    vz.run("version")
    assert "$create_alias" not in vz.event_names()


def test_disabled_telemetry_prints_its_note_and_sends_nothing(vz):
    run = vz.run("version", env={"ORLIMAR_IVS_TELEMETRY": "disabled"})
    assert "[NOTE] Telemetry is disabled" in run.stderr
    assert vz.events() == []


def test_failing_command_prints_the_report_and_exits_1(vz):
    run = vz.run("--config-file", "/etc/veltrane/missing.json", "init")
    assert run.status == 1, run
    assert run.stderr.splitlines()[-1].startswith("Error: ") or "Error: " in run.stderr
    # The error comes after the telemetry worker has finished: the batch is written.
    assert "begin" in vz.event_names()


def test_help_records_no_telemetry(vz):
    assert vz.run("--help").status == 0
    assert not vz.telemetry_file.exists() or vz.events() == []
