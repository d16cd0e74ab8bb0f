"""The source reading of scripts/check-coroutine-params: which signatures it
flags, which it lets through, and which files it hands to clang-tidy."""
import pytest
from conftest import load_script

MARKER = "// NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller awaits at once"


@pytest.fixture
def check(tmp_path):
    module = load_script("check-coroutine-params", tmp_path)
    (tmp_path / "src").mkdir()
    return module


def write(check, name, text):
    path = check.root / "src" / name
    path.write_text(text)
    return path


@pytest.mark.parametrize("source, flagged_lines", [
    ("boost::asio::awaitable<void> f(std::string_view s) { co_return; }\n", [1]),
    ("asio::awaitable<int> Recorder::get(\n    int a,\n    std::span<const char> b) const;\n", [3]),
    ("auto f = [](boost::urls::url_view u) -> asio::awaitable<void> { co_return; };\n", [1]),
    ("asio::awaitable<void> f(std::string s, std::string_view t) {  " + MARKER + "\n  co_return;\n}\n", []),
    ("// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): lent\n"
     "asio::awaitable<void> f(std::string_view s);\n", []),
    ("asio::awaitable<void> f(std::string s = \"std::string_view\") { co_return; }  // string_view\n", []),
    ("std::size_t size(std::string_view s);\nasio::awaitable<void> g(std::string s);\n", []),
    ("asio::awaitable<void> f(std::string_view s)  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)\n", [1]),
])
def test_views_in_awaitable_signatures(check, source, flagged_lines):
    write(check, "a.cpp", source)
    found = [int(line.split(":")[1]) for line in check.unexplained_views()]
    assert found == flagged_lines


@pytest.mark.parametrize("source, spelled", [
    ("asio::awaitable<void> f(const std::string& s) { co_return; }\n", True),
    ("auto f = [&](Socket& s) -> asio::awaitable<void> { co_return; };\n", True),
    ("asio::awaitable<void> f(std::string s) { auto g = [&] { return s; }; co_return; }\n", False),
    ("void f(const std::string& s);\nasio::awaitable<void> g(int n) { co_return; }\n", False),
])
def test_files_with_a_reference_in_a_coroutine_signature_go_to_clang_tidy(check, source, spelled):
    assert check.spells_reference(write(check, "a.cpp", source)) is spelled


@pytest.mark.parametrize("source, unknown", [
    ("struct Task { struct promise_type {}; };\n", True),
    ("template <class T> using Lazy = boost::asio::awaitable<T>;\n", True),
    ("asio::awaitable<void> f();\n", False),
])
def test_coroutine_types_the_reading_would_miss_fail_the_check(check, source, unknown):
    write(check, "a.hpp", source)
    assert bool(check.unknown_coroutine_types()) is unknown


@pytest.mark.parametrize("source, flagged_lines", [
    ("auto f = [&]() -> asio::awaitable<void> { co_return; };\n", [1]),
    ("auto f = [a, &b](int n) -> boost::asio::awaitable<int> { co_return n; };\n", [1]),
    ("auto f = [this, &]\n    (int n) mutable -> asio::awaitable<void> { co_return; };\n", [1]),
    ("auto f = [a, b = std::move(c)]() -> asio::awaitable<void> { co_return; };\n", []),
    ("auto f = [x = a & b]() -> asio::awaitable<void> { co_return; };\n", []),
    ("auto f = [&] { return g(); };\nauto h = [&](int) -> int { return 1; };\n", []),
    ("auto f = [&]() -> asio::awaitable<void> { co_return; };  " + MARKER + "\n", []),
    ("auto f = [&]() -> asio::awaitable<void> { co_return; };  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)\n", [1]),
    # A deduced return type: an awaitable made by what the lambda calls.
    ("using Next = std::function<boost::asio::awaitable<int>()>;\nNext next = [&sub] { return sub->recv(); };\n", [2]),
    ("auto failed = [&](int mode) {\n  return events.record(mode);\n};\nco_await failed(1);\n", [1]),
    ("using Next = std::function<asio::awaitable<int>()>;\n"
     "Next next = [&sub] { return sub->recv(); };  " + MARKER + "\n", []),
    ("using Pick = std::function<int()>;\nPick pick = [&v] { return v.size(); };\n", []),
    ("auto size = [&](int n) { return v.size() + n; };\nint s = size(1);\n", []),
    ("std::sort(v.begin(), v.end(), [&](int a, int b) { return a < b; });\nco_await f(1);\n", []),
])
def test_lambdas_returning_an_awaitable_that_capture_by_reference(check, source, flagged_lines):
    write(check, "a.cpp", source)
    found = [int(line.split(":")[1]) for line in check.unexplained_reference_captures()]
    assert found == flagged_lines
