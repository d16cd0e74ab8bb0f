"""Telemetry from a machine whose texts are not UTF-8: a host name and a
locale with a 0xFF byte still let every event arrive, the bad bytes shown as
U+FFFD."""

import subprocess

# Sets a host name of its own (in the new UTS namespace of `unshare -u`), then
# becomes the program.
SET_HOST_NAME_AND_EXEC = (
    "import os, socket, sys; socket.sethostname(b'host\\xff'); os.execv(sys.argv[1], sys.argv[1:])"
)


def test_events_arrive_from_a_host_with_a_bad_name_and_locale(vz):
    env = {name.encode(): value.encode() for name, value in vz.env.items()}
    env[b"LANG"] = b"de_\xff"
    run = subprocess.run(["unshare", "--uts", "/usr/bin/python3", "-c", SET_HOST_NAME_AND_EXEC, vz.path, "version"],
                         env=env, capture_output=True, timeout=60)
    stderr = run.stderr.decode(errors="replace")
    assert run.returncode == 0, stderr
    events = vz.events()
    assert "begin" in [e["name"] for e in events], stderr
    for event in events:
        assert event["properties"]["host_name"] == "host\ufffd"
        assert event["properties"]["$locale"] == "de_\ufffd"
    assert "ERROR" not in stderr, stderr
