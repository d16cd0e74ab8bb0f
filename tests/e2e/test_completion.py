"""`veltrane-zivi completion`: each generated script loads in the real shell
and completes subcommands and accepted values (bash through COMP_WORDS,
fish through `complete -C`, zsh and elvish through a Tab press in tmux;
elvish's editor exists only in an interactive shell, so it loads there)."""

import os
import subprocess
import time
from pathlib import Path

import pytest

SHELLS = ["bash", "elvish", "fish", "powershell", "zsh"]


# The scripts a binary printed, by binary and shell: the text depends on
# nothing else, so each is generated once per run of the suite.
GENERATED = {}


def generated_script(vz, shell):
    key = (str(vz.path), shell)
    if key not in GENERATED:
        run = vz.run("completion", shell)
        assert run.status == 0, run
        assert run.stdout.strip()
        GENERATED[key] = run.stdout
    return GENERATED[key]


def test_completion_without_nix_logs_where_nix_was_looked_for(vz):
    run = vz.run("completion", "bash")
    assert run.status == 0 and "complete -F" in run.stdout, run
    assert "ERROR" in run.stderr, run
    assert ("Nix binary did not exist at /run/current-system/sw/bin/nix (NixOS) or "
            "/nix/var/nix/profiles/default/bin/nix (Linux and macOS); the veltrane-zivi controlled Nix daemon "
            "will not work. Please specify the path to the directory containing the `nix` program via the "
            "`--nix-bin` flag.") in run.stderr, run


def test_completion_with_nix_in_place_logs_nothing(vz):
    bin_dir = Path("/nix/var/nix/profiles/default/bin")
    bin_dir.mkdir(parents=True)
    (bin_dir / "nix").write_text("")
    run = vz.run("completion", "bash")
    assert run.status == 0 and "complete -F" in run.stdout, run
    assert "Nix binary did not exist" not in run.stderr, run


@pytest.fixture
def scripts(vz, tmp_path):
    """Every shell's script in a file, and a bin directory holding `veltrane-zivi`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "veltrane-zivi").symlink_to(vz.path)
    paths = {}
    for shell in SHELLS:
        paths[shell] = tmp_path / f"completion.{shell}"
        paths[shell].write_text(generated_script(vz, shell))
    env = dict(vz.env, PATH=f"{bin_dir}:{vz.env['PATH']}", TERM="xterm")
    return paths, env


def shell_run(argv, env):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)


BASH_COMPLETE = """
source "$1" || exit 9
shift
COMP_WORDS=(veltrane-zivi "$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_veltrane_zivi veltrane-zivi "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""

CASES = [
    (["fix", ""], {"hashes"}),
    (["fix", "ha"], {"hashes"}),
    (["completion", ""], set(SHELLS)),
    (["init", "--stop-after", ""], {"init", "nix-configuration", "certificates", "mount"}),
    (["--nix-bin", "/x", "auth", "token", ""], {"device"}),
    (["help", ""], {"auth", "status", "init", "upgrade", "bug", "login", "fix", "completion", "version", "help"}),
    (["help", "st"], {"status"}),
    (["help", "auth", ""], {"login", "bind", "logout", "reset", "token"}),
    (["help", "auth", "token", ""], {"device"}),
    (["help", "auth", "token", "device", ""], {"list", "create", "revoke"}),
]

# Free text and paths: the names in the working directory.
FILE_CASES = [["fix", "hashes", ""], ["bug", "T", ""], ["bug", "T", "body", "--attach", ""], ["auth", "bind", ""],
              ["login", "token", "--token-file", ""]]


@pytest.mark.parametrize("words, expected", CASES)
def test_bash_completes_through_comp_words(scripts, words, expected):
    paths, env = scripts
    run = shell_run(["bash", "--norc", "--noprofile", "-c", BASH_COMPLETE, "bash", paths["bash"], *words], env)
    assert run.returncode == 0 and run.stderr == "", run
    offered = {line for line in run.stdout.splitlines() if not line.startswith("-")}
    assert offered == expected


@pytest.mark.parametrize("words", FILE_CASES)
def test_bash_offers_file_names_for_free_text(scripts, tmp_path, words):
    paths, env = scripts
    work = tmp_path / "work"
    (work / "a-dir").mkdir(parents=True)
    (work / "a-file").write_text("x")
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_COMPLETE, "bash", paths["bash"], *words],
                         env=env, cwd=work, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stderr == "", run
    assert set(run.stdout.splitlines()) == {"a-dir", "a-file"}, run


@pytest.mark.parametrize("words, expected", CASES)
def test_fish_completes_through_complete_c(scripts, words, expected):
    paths, env = scripts
    line = " ".join(["veltrane-zivi", *words])
    run = shell_run(["fish", "--no-config", "-c", f"source {paths['fish']}; complete -C '{line}'"], env)
    assert run.returncode == 0 and run.stderr == "", run
    offered = {entry.split("\t")[0] for entry in run.stdout.splitlines()}
    assert offered == expected


@pytest.mark.parametrize("argv", [
    ["bash", "--norc", "--noprofile", "-c", 'source "$SCRIPT" && complete -p veltrane-zivi'],
    ["zsh", "-f", "-c", 'autoload -U compinit && compinit -u && source "$SCRIPT" && print -r -- $_comps[veltrane-zivi]'],
    ["fish", "--no-config", "-c", "source $SCRIPT; and complete -c veltrane-zivi | count"],
], ids=lambda argv: argv[0])
def test_each_shell_loads_its_script_without_error(scripts, argv):
    paths, env = scripts
    run = shell_run(argv, dict(env, SCRIPT=str(paths[argv[0]])))
    assert run.returncode == 0, run
    assert run.stderr == "", run
    assert run.stdout.strip() not in ("", "0"), run


class Terminal:
    """A shell in a detached tmux session on a private server."""

    def __init__(self, tmp_path: Path, env, argv):
        self.socket = str(tmp_path / "tmux.sock")
        self.env = env
        self.tmux("new-session", "-d", "-x", "160", "-y", "40", *argv)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True, text=True,
                              check=True, timeout=30)

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p").stdout

    def wait_for(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.screen()
            if predicate(text):
                return text
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; screen:\n{self.screen()}")

    def type(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=30)


@pytest.fixture
def terminal(tmp_path):
    opened = []

    def open_terminal(env, argv):
        opened.append(Terminal(tmp_path, env, argv))
        return opened[-1]

    yield open_terminal
    for t in opened:
        t.close()


def has_line(text, wanted):
    return any(line.strip() == wanted for line in text.splitlines())


LOADERS = {
    "zsh": (["zsh", "-f"], "autoload -U compinit && compinit -u && source {} && echo LOADED-OK"),
    "elvish": (["elvish", "-norc"], "eval (slurp < {}); echo LOADED-OK"),
}


@pytest.mark.parametrize("shell", sorted(LOADERS))
def test_tab_completes_in_a_terminal(scripts, terminal, shell):
    paths, env = scripts
    argv, loader = LOADERS[shell]
    term = terminal(env, argv)
    term.wait_for(lambda s: s.strip() != "", "the prompt")
    term.type(loader.format(paths[shell]), "Enter")
    term.wait_for(lambda s: has_line(s, "LOADED-OK"), "the script to load")
    assert "error" not in term.screen().lower()

    term.type("clear", "Enter")
    term.wait_for(lambda s: "LOADED-OK" not in s, "a clear screen")
    term.type("veltrane-zivi fix ", "Tab")
    term.wait_for(lambda s: "hashes" in s, "hashes to be offered")

    term.type("C-c")
    term.type("clear", "Enter")
    term.wait_for(lambda s: "hashes" not in s, "a clear screen")
    term.type("veltrane-zivi completion ", "Tab")
    term.wait_for(lambda s: all(name in s.replace("veltrane-zivi completion", "") for name in SHELLS),
                  "the shell names to be offered")


@pytest.mark.parametrize("shell", ["bash", "elvish", "zsh"])
def test_tab_after_help_offers_the_command_names_in_a_terminal(scripts, terminal, shell):
    paths, env = scripts
    argv, loader = {"bash": (["bash", "--norc", "--noprofile"], "source {} && echo LOADED-OK"), **LOADERS}[shell]
    term = terminal(env, argv)
    term.wait_for(lambda s: s.strip() != "", "the prompt")
    term.type(loader.format(paths[shell]), "Enter")
    term.wait_for(lambda s: has_line(s, "LOADED-OK"), "the script to load")
    term.type("clear", "Enter")
    term.wait_for(lambda s: "LOADED-OK" not in s, "a clear screen")
    term.type("veltrane-zivi help ", "Tab")
    if shell == "bash":
        term.type("Tab")  # the first press rings the bell, the second lists
    names = ["auth", "status", "upgrade", "login", "completion", "version"]
    term.wait_for(lambda s: all(name in s.replace("veltrane-zivi help", "") for name in names),
                  "the command names to be offered")
    term.type("C-c")
    term.type("clear", "Enter")
    term.wait_for(lambda s: "completion" not in s, "a clear screen")
    term.type("veltrane-zivi help sta", "Tab")
    term.wait_for(lambda s: "veltrane-zivi help status" in s, "the name completed")

    # After a command's name, its own subcommands (none of them a top-level name).
    term.type("C-c")
    term.type("clear", "Enter")
    term.wait_for(lambda s: "veltrane-zivi help status" not in s, "a clear screen")
    term.type("veltrane-zivi help auth ", "Tab")
    if shell == "bash":
        term.type("Tab")
    names = ["bind", "logout", "reset", "token"]
    screen = term.wait_for(lambda s: all(name in s.replace("veltrane-zivi help auth", "") for name in names),
                           "the subcommands of auth to be offered")
    assert "upgrade" not in screen


def test_powershell_script_registers_a_native_completer(scripts):
    paths, _ = scripts
    text = paths["powershell"].read_text()
    assert "Register-ArgumentCompleter -Native -CommandName 'veltrane-zivi'" in text
    assert "'veltrane_zivi;fix' { $command = 'veltrane_zivi__fix'; break }" in text
    for shell in SHELLS:
        assert f"[CompletionResult]::new('{shell}', '{shell}'" in text
    assert "'veltrane_zivi__help;auth' { $command = 'veltrane_zivi__help__auth'; break }" in text


def test_a_renamed_binary_still_completes_veltrane_zivi(vz, tmp_path):
    renamed = tmp_path / "renamed-tool"
    renamed.symlink_to(vz.path)
    run = subprocess.run([str(renamed), "completion", "zsh"], env=vz.env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run
    assert run.stdout.startswith("#compdef veltrane-zivi\n")
    assert "compdef _veltrane-zivi 'veltrane-zivi'" in run.stdout
    assert "renamed-tool" not in run.stdout


@pytest.mark.parametrize("shell", ["Bash", "sh"])
def test_unknown_shell_names_are_refused_by_the_parser(vz, shell):
    run = vz.run("completion", shell)
    assert run.status == 2, run
    assert run.stdout == ""


def test_bash_completes_file_names_holding_spaces_in_a_terminal(scripts, terminal, tmp_path):
    paths, env = scripts
    work = tmp_path / "work"
    (work / "my dir").mkdir(parents=True)
    (work / "plain").mkdir()
    (work / "my file.log").write_text("x")
    term = terminal(env, ["bash", "--norc", "--noprofile"])
    term.wait_for(lambda s: s.strip() != "", "the prompt")
    term.type(f"cd {work} && source {paths['bash']} && echo LOADED-OK", "Enter")
    term.wait_for(lambda s: has_line(s, "LOADED-OK"), "the script to load")

    def complete(line, *keys):
        term.type("C-c")
        term.type("clear", "Enter")
        term.wait_for(lambda s: "LOADED-OK" not in s and "veltrane-zivi" not in s, "a clear screen")
        term.type(line, *keys)

    complete("veltrane-zivi fix hashes --directory pla", "Tab")
    term.wait_for(lambda s: "--directory plain/" in s, "the directory with its slash")
    for line in ("veltrane-zivi fix hashes pla", "veltrane-zivi bug T pla", "veltrane-zivi auth bind pla"):
        complete(line, "Tab")
        term.wait_for(lambda s: line + "in/" in s, f"the directory after {line!r}")
    complete("veltrane-zivi bug --attach my\\ f", "Tab")
    term.wait_for(lambda s: "--attach my\\ file.log" in s, "the name with its space")
    complete("veltrane-zivi fix hashes --directory my", "Tab")
    # (the screen capture drops the space at the end of the line)
    term.wait_for(lambda s: any(line.rstrip().endswith("--directory my\\") for line in s.splitlines()),
                  "the names' common start, its space quoted")
    # The first press after an insertion rings the bell, the next lists.
    term.type("Tab")
    term.type("Tab")
    term.wait_for(lambda s: "my dir/" in s and "my file.log" in s, "both names offered whole")
    assert not any(line.split() == ["my", "dir"] for line in term.screen().splitlines())
