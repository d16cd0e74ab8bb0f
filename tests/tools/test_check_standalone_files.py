"""Which files scripts/check-standalone-files parses when it starts from a
commit: those a change since then touched."""
import subprocess

import pytest
from conftest import load_script


def git(root, *args):
    return subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture
def check(tmp_path):
    module = load_script("check-standalone-files", tmp_path)
    git(tmp_path, "init", "-q")
    git(tmp_path, "config", "user.email", "dev@example.invalid")
    git(tmp_path, "config", "user.name", "dev")
    return module


def write(root, name, text):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def commit(root):
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "change")
    return git(root, "rev-parse", "HEAD")


def test_the_files_a_change_touched_are_parsed_and_no_others(check):
    root = check.root
    sources = {name: write(root, name, text) for name, text in [
        ("src/runtime/channel.hpp", "#pragma once\n"),
        ("src/runtime/channel_test.cpp", '#include "runtime/channel.hpp"\n'),
        ("orlimar/collator.cpp", '#include "collator.hpp"\n'),
        ("orlimar/collator.hpp", "#pragma once\n"),
        ("src/auth/worker.cpp", '#include "auth/worker.hpp"\n'),
        ("src/auth/login.cpp", "int login();\n"),
        ("src/auth/untouched.cpp", '#include "runtime/other.hpp"\n'),
    ]}
    base = commit(root)
    write(root, "src/runtime/channel.hpp", "#pragma once\n#include <vector>\n")
    write(root, "orlimar/collator.hpp", "#pragma once\n#include <string>\n")
    write(root, "src/auth/login.cpp", "int login() { return 0; }\n")
    commit(root)
    write(root, "src/auth/worker.hpp", "#pragma once\n")  # not committed yet
    changed = check.changed_since(base)
    parsed = sorted(name for name, path in sources.items()
                    if name.endswith(".cpp") and check.touched(str(path), changed))
    assert parsed == ["orlimar/collator.cpp", "src/auth/login.cpp", "src/auth/worker.cpp",
                      "src/runtime/channel_test.cpp"]


def test_a_commit_this_history_does_not_hold_has_every_file_parsed(check):
    write(check.root, "src/a.cpp", "int a;\n")
    commit(check.root)
    assert check.changed_since("0" * 40) is None


def test_a_file_that_reaches_a_changed_header_through_another_is_parsed(check):
    root = check.root
    write(root, "src/model/a.hpp", "#pragma once\n#include <optional>\n")
    write(root, "src/model/b.hpp", '#pragma once\n#include "a.hpp"\n')
    write(root, "src/util/c.hpp", '#pragma once\n#include "model/b.hpp"\n')
    user = write(root, "src/auth/user.cpp", '#include "util/c.hpp"\nstd::optional<int> user;\n')
    other = write(root, "src/auth/other.cpp", '#include "model/elsewhere.hpp"\nint other;\n')
    base = commit(root)
    write(root, "src/model/a.hpp", "#pragma once\n")  # drops <optional>, which user.cpp uses through b.hpp
    commit(root)
    changed = check.changed_since(base)
    assert check.touched(str(user), changed)
    assert not check.touched(str(other), changed)


def test_includes_that_form_a_cycle_end(check):
    root = check.root
    write(root, "src/x/a.hpp", '#pragma once\n#include "x/b.hpp"\n')
    write(root, "src/x/b.hpp", '#pragma once\n#include "x/a.hpp"\n')
    source = write(root, "src/x/x.cpp", '#include "x/a.hpp"\n')
    base = commit(root)
    write(root, "src/x/y.cpp", "int y;\n")
    assert not check.touched(str(source), check.changed_since(base))
