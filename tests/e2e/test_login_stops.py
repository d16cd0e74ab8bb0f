"""A daemon killed at any step of a log-in, log-out or reset comes back with
one whole login, the old one or the new one, on which the status, the netrc,
the token file and the state file agree: the new one whenever the request
had been answered success."""

import json
import os
import re
import signal
import subprocess

import pytest

from test_auth import (AUTH_STATE, AWS_KEYS, NETRC, STATE_DIR, TOKEN, API_SOCKET, FakeService, api,  # noqa: F401
                       cache, daemons, login_request, service, status, wait_for)

RECORD = STATE_DIR / "login_change"
# The files of the login (with the names they are kept under during a change),
# and the calls that change which of them is in place (a rename or a link is
# matched by the last of these files it names; opening the state file, to see
# whether it must be written, comes between the token file's step and the
# state file's).
FILES = [TOKEN, STATE_DIR / "token.tmp", NETRC, STATE_DIR / "netrc.tmp", AUTH_STATE, RECORD,
         STATE_DIR / "token.before", STATE_DIR / "netrc.before", STATE_DIR / "auth_state.json.before"]
CALLS = ("openat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "link", "linkat")

# Per login: its method in the state file, the token it stores and the name
# the status gives its mechanism.
WHOLE = {
    "logged-out": ("LoggedOut", None, None),
    "static-token": ("StaticToken", "good", "static-token"),
    "github": ("GitHubAction", FakeService.GITHUB_ID_TOKEN, "github"),
    "aws": ("Aws", FakeService.AWS_TOKEN, "aws"),
}


def traced_env(env):
    """A daemon's environment under strace, where the leak check cannot work."""
    return {**env, "ASAN_OPTIONS": ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))}


class Tracer:
    """strace attached to the running daemon: every thread, the calls in
    `calls` that name one of `paths` (or, only watched, the state directory);
    with `inject` (an action, such as "signal=SIGKILL") the first such call
    gets it, or with `every` each of them."""

    def __init__(self, pid, calls, paths, log, inject=None, every=False):
        # -f for every thread, present and to come; -b execve leaves each
        # program the daemon starts (nix-daemon, and the children it forks for
        # its clients) as it starts, so that none is held by strace when the
        # daemon is killed.
        command = ["strace", "-f", "-b", "execve", "-qq", "-e", "signal=none", "-o", str(log),
                   "-e", "trace=" + ",".join(calls)]
        for path in ([] if inject else [STATE_DIR]) + list(paths):
            command += ["-P", str(path)]
        if inject:
            command += ["-e", f"inject={','.join(calls)}:{inject}" + ("" if every else ":when=1")]
        self.pid = pid
        self.proc = subprocess.Popen(command + ["-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(self.attached, "strace to attach to every thread")

    def attached(self):
        tasks = list(os.scandir(f"/proc/{self.pid}/task"))
        for task in tasks:
            try:
                status = open(f"{task.path}/status").read()
            except (FileNotFoundError, ProcessLookupError):
                continue  # a thread that ended since the listing needs no tracer
            fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
            if fields.get("TracerPid", "0").strip() != str(self.proc.pid):
                return False
        return bool(tasks)

    def detach(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        # strace leaves each of the daemon's threads in turn: on a loaded
        # machine that takes a while.
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            # Killed, it lets its tracees go and is not left running.
            self.proc.kill()
            self.proc.wait()
            raise


def the_login():
    """(method in the state file, token file, token in the netrc, status state,
    status mechanism, record left)"""
    method = json.loads(AUTH_STATE.read_text())["method"] if AUTH_STATE.exists() else None
    token = TOKEN.read_text() if TOKEN.exists() else None
    netrc = NETRC.read_text() if NETRC.exists() else ""
    in_netrc = re.search(r"password (\S+)", netrc)
    st = status()
    return method, token, in_netrc and in_netrc[1], st["state"], (st.get("token") or {}).get("auth_mechanism_name"), RECORD.exists()


def whole(name):
    method, token, mechanism = WHOLE[name]
    return (method, token, token, "logged-in" if token else "logged-out", mechanism, False)


def answer_of(method, path, body, user=None):
    """The request's answer, sent as `user` (root when None); None when it got
    none (the daemon was killed)."""
    try:
        return api(method, path, body, user=user, timeout=30)
    except subprocess.CalledProcessError:
        return None


# before, request (method, path, login or None), after
CASES = {
    "log-in from a static token to GitHub": ("static-token", ("POST", "/auth/login", "github"), "github"),
    "log-in from logged out to a static token": ("logged-out", ("POST", "/auth/login", "static-token"), "static-token"),
    "log-in from AWS to a static token": ("aws", ("POST", "/auth/login", "static-token"), "static-token"),
    "log-out of GitHub": ("github", ("POST", "/auth/logout", None), "logged-out"),
    "log-out of a static token": ("static-token", ("POST", "/auth/logout", None), "logged-out"),
    "reset of AWS": ("aws", ("POST", "/auth/reset", None), "logged-out"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_kill_at_any_step_of_a_login_change_leaves_one_whole_login(daemons, service, tmp_path, case):
    before, (method, path, login), after = CASES[case]
    body = login_request(login, service) if login else None
    daemons.vz.env.update(traced_env({**daemons.vz.env, **(AWS_KEYS if "aws" in (before, login) else {})}))

    def prepared():
        """A daemon whose login in force is `before`, whole: the one running
        (restarted after a kill, its login found whole), else a new one."""
        if daemons.running is None:
            for leftover in FILES:
                leftover.unlink(missing_ok=True)
            # Logged out on record, which the daemon restores at once: with no
            # state file it would first try AWS on its own, 7.5 s of retries
            # whose outcome the request below replaces anyway.
            STATE_DIR.mkdir(parents=True, mode=0o755, exist_ok=True)
            with open(os.open(AUTH_STATE, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as state:
                json.dump({"method": "LoggedOut"}, state)
            daemons.start()
        if before == "logged-out":
            assert api("POST", "/auth/logout") == (200, "")
        else:
            assert api("POST", "/auth/login", login_request(before, service)) == (200, "")
        wait_for(lambda: the_login() == whole(before), f"the {before} login in force")
        return daemons.running.proc.pid

    # The steps of the change, as the calls that make them.
    daemons.stop()
    log = tmp_path / "calls.log"
    tracer = Tracer(prepared(), CALLS, FILES, log)
    assert answer_of(method, path, body) == (200, "")
    tracer.detach()
    steps = []
    for line in log.read_text().splitlines():
        call = line.split(maxsplit=1)[1].split("(", 1)[0]
        target = next((f for f in reversed(FILES) if f'"{f}"' in line or f'"{f.name}"' in line), None)
        if call in CALLS and target and (call, target) not in steps:
            steps.append((call, target))
    assert len(steps) >= 3, log.read_text()
    print(case, "steps:", [(call, target.name) for call, target in steps])

    for call, target in steps:
        step = f"killed at {call} of {target.name}"
        tracer = Tracer(prepared(), [call], [target], tmp_path / "kill.log", inject="signal=SIGKILL")
        answer = answer_of(method, path, body)
        daemons.running.proc.wait(timeout=30)
        tracer.detach()
        daemons.stop()
        daemons.start()
        try:
            wait_for(lambda: the_login() in (whole(before), whole(after)), "one whole login", timeout=30)
        except AssertionError:
            raise AssertionError((step, answer, the_login()))
        if answer == (200, ""):
            assert the_login() == whole(after), (step, the_login())

