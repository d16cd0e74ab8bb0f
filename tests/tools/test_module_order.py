"""The module list of the top-level CMakeLists.txt is in dependency order: each
module comes after every module whose libraries its CMake files link."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEFINERS = {"vz_library", "vz_test", "add_library", "add_executable"}
DEP_KEYWORDS = {"DEPS", "PRIVATE_DEPS", "PUBLIC", "PRIVATE", "INTERFACE"}
OTHER_KEYWORDS = {"SOURCES", "INCLUDE_DIRS", "FUZZED"}


def calls(text):
    """The commands of a CMake file as (name, argument words), comments dropped."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"\b(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", text):
        yield match.group(1), match.group(2).split()


def module_files(directory):
    """A module's CMake file and those of the directories it adds itself."""
    path = directory / "CMakeLists.txt"
    yield path
    for name, args in calls(path.read_text()):
        if name == "add_subdirectory":
            yield from module_files(directory / args[0])


def modules():
    for name, args in calls((ROOT / "CMakeLists.txt").read_text()):
        if name == "set" and args[0] == "VZ_MODULES":
            return args[1:]
    raise AssertionError("CMakeLists.txt sets no VZ_MODULES")


def targets_and_links(module):
    """The targets a module defines and the targets its CMake files link."""
    defined, linked = set(), set()
    for path in module_files(ROOT / module):
        for name, args in calls(path.read_text()):
            if name in DEFINERS:
                defined.add(args[0])
                words = args[1:]
            elif name == "target_link_libraries":
                words = ["PUBLIC"] + args[1:]
            else:
                continue
            listing = False
            for word in words:
                if word in DEP_KEYWORDS or word in OTHER_KEYWORDS:
                    listing = word in DEP_KEYWORDS
                elif listing:
                    linked.add(word)
    return defined, linked


def late_links(order):
    """(module, target, owner) for each target a module links before its owner is listed."""
    owner, links = {}, {}
    for module in order:
        defined, links[module] = targets_and_links(module)
        for target in defined:
            owner[target] = module
    position = {module: index for index, module in enumerate(order)}
    return [(module, target, owner[target])
            for module in order for target in sorted(links[module])
            if target in owner and position[owner[target]] > position[module]]


def test_every_module_follows_the_modules_it_links():
    assert late_links(modules()) == []


def test_every_module_is_listed_once_and_exists():
    order = modules()
    assert len(order) == len(set(order))
    assert [module for module in order if not (ROOT / module / "CMakeLists.txt").is_file()] == []


@pytest.mark.parametrize("order, late", [
    (["src/error", "src/json"], []),
    (["src/json", "src/error"], [("src/json", "vz_error", "src/error")]),
])
def test_a_module_listed_before_a_library_it_links_is_found(order, late):
    assert late_links(order) == late
