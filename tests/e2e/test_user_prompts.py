"""The token prompt on a real terminal: tmux runs the client in a pane, the
test types into it and reads the screen."""

import os
import shlex
import signal
import subprocess
import time
from pathlib import Path

import pytest

from test_auth import TOKEN, status, wait_for
from user_commands import daemon, cache, install_host, login_events, service  # noqa: F401


class Pane:
    """A tmux server of the test's own with one shell pane."""

    def __init__(self, scratch: Path, env):
        self.socket = str(scratch / "tmux.sock")
        self.scratch = scratch
        self.env = env
        self.tmux("new-session", "-d", "-x", "220", "-y", "50", "bash --norc --noprofile")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, check=True,
                              env={"PATH": "/usr/bin:/bin", "TERM": "xterm"}).stdout

    def type(self, text, enter=True):
        self.tmux("send-keys", "-t", "0", "-l", text)
        if enter:
            self.tmux("send-keys", "-t", "0", "Enter")

    def key(self, name):
        self.tmux("send-keys", "-t", "0", name)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "0", "-S", "-200")

    def wait_for(self, text, timeout=30):
        wait_for(lambda: text in self.screen(), f"{text!r} on the screen", timeout)

    def run(self, program, *args):
        """Types the client's command line (with the test's environment)."""
        env = " ".join(f"{k}={shlex.quote(v)}" for k, v in self.env.items())
        self.type(f"env -i {env} {shlex.quote(program)} {' '.join(shlex.quote(str(a)) for a in args)}; "
                  "echo EXIT=$?")

    def settings(self, name):
        """`stty -a` of the pane's terminal, written by the shell in it."""
        out = self.scratch / f"stty-{name}"
        self.type(f"stty -a > {out}; echo STTY-{name}")
        self.wait_for(f"\nSTTY-{name}")
        return out.read_text()

    def client_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}").strip())
        children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
        return int(children[0]) if children else None

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def pane(vz):
    p = Pane(vz.scratch, vz.env)
    yield p
    p.close()


PROMPT = "Paste your Tarnwick token from https://front.example/token/create?description=Veltrane+ZivI+on+"


def test_login_without_a_method_is_login_token_with_masked_entry(daemon, pane):
    # `login` names no method: it asks for the token as `login token` does.
    before = pane.settings("before")
    pane.run(daemon.vz.path, "login")
    pane.wait_for(PROMPT)
    pane.type("   ")
    pane.wait_for("Please enter your Tarnwick token.")
    pane.type(" good ")
    pane.wait_for("EXIT=0")
    screen = pane.screen()
    assert "> ******" in screen and "good" not in screen.replace("EXIT=0", ""), screen
    assert TOKEN.read_text() == "good"
    assert status()["state"] == "logged-in"
    assert pane.settings("after") == before


@pytest.mark.parametrize("interrupt, message, exit_status", [
    ("C-c", "Error: CTRL+C", 1),
    ("C-d", "Error: EOF", 1),
    ("Escape", "Error: ESC", 1),
    (signal.SIGTERM, None, 128 + signal.SIGTERM),
    (signal.SIGHUP, None, 128 + signal.SIGHUP),
])
def test_an_interrupted_prompt_restores_the_terminal_and_sends_nothing(daemon, pane, interrupt, message,
                                                                       exit_status):
    before = pane.settings("before")
    pane.run(daemon.vz.path, "login", "token")
    pane.wait_for(PROMPT)
    pane.type("go", enter=False)
    pane.wait_for("> **")
    if isinstance(interrupt, str):
        pane.key(interrupt)
    else:
        os.kill(pane.client_pid(), interrupt)
    pane.wait_for(f"EXIT={exit_status}")
    if message:
        assert message in pane.screen()
    assert pane.settings("after") == before
    assert not TOKEN.exists() and login_events(daemon.vz) == []


def test_a_stopped_prompt_gives_the_terminal_back_and_takes_it_again(daemon, pane):
    before = pane.settings("before")
    pane.run(daemon.vz.path, "login")
    pane.wait_for(PROMPT)
    pane.type("go", enter=False)
    pane.wait_for("> **")
    os.kill(pane.client_pid(), signal.SIGTSTP)
    pane.wait_for("Stopped")
    assert pane.settings("stopped") == before
    pane.type("fg")
    # Drawn again with the stars of what was typed before the stop.
    wait_for(lambda: pane.screen().count(PROMPT) == 2, "the prompt drawn again")
    pane.type("od", enter=False)
    pane.wait_for("> ****")
    pane.key("Enter")
    wait_for(lambda: TOKEN.exists(), "the token stored")
    assert TOKEN.read_text() == "good"
    screen = pane.screen()
    assert "od" not in screen.split(PROMPT)[-1], screen
    assert pane.settings("after") == before


def test_an_answer_of_unicode_white_space_is_asked_again(daemon, pane):
    pane.run(daemon.vz.path, "login")
    pane.wait_for(PROMPT)
    pane.type("\u00a0\u3000")
    pane.wait_for("Please enter your Tarnwick token.")
    pane.key("C-c")
    pane.wait_for("EXIT=1")
    assert not TOKEN.exists() and login_events(daemon.vz) == []


def test_an_answer_that_is_not_utf8_is_asked_again_in_plain_words(daemon, pane):
    pane.run(daemon.vz.path, "login")
    pane.wait_for(PROMPT)
    pane.tmux("send-keys", "-t", "0", "-H", "67", "ff", "6f", "64")
    pane.key("Enter")
    pane.wait_for("The token is not UTF-8 text. Please enter your Tarnwick token.")
    pane.type("good")
    pane.wait_for("EXIT=0")
    shown = pane.screen().split("echo EXIT=$?")[-1]
    for leaked in ("json", "exception", "Location", ".cpp", "Error"):
        assert leaked not in shown, shown
    assert TOKEN.read_text() == "good"


def test_the_rest_of_a_pasted_answer_never_reaches_the_shell(daemon, pane):
    before = pane.settings("before")
    pane.run(daemon.vz.path, "login")
    pane.wait_for(PROMPT)
    # One paste: the token's line, a long second line and a command.
    pane.tmux("send-keys", "-t", "0", "-l", "good\r" + "x" * 300 + "\recho LEFTOVER-RAN\r")
    pane.wait_for("EXIT=0")
    pane.type("echo AFTER-LOGIN")
    pane.wait_for("\nAFTER-LOGIN")
    screen = pane.screen()
    assert "LEFTOVER" not in screen and "xxxxxxxxxx" not in screen, screen
    assert TOKEN.read_text() == "good"
    assert pane.settings("after") == before
