/*
 * Runs read_exit_code on real files in scratch directories and compares both the status and the
 * printed line. The first test varies the text of a regular file, or leaves the file out; the
 * second puts other kinds of file in its place. Checking the lines matters because 255 is both a
 * valid guest status and the answer to every failure.
 */
#include "platform/builder_vm/exit_code.hpp"

#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace vz::platform::builder_vm {
namespace {

namespace fs = std::filesystem;

TEST(ExitCode, PassesZeroTo255AndRefusesEverythingElseWith255) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        int status;
        std::string printed;
    };
    // The two padded cases sit on either side of the limit: 63 spaces and "7" make 64 bytes and
    // give 7, while 64 spaces and "7" make 65 and are refused, though trimming would leave the
    // same digit.
    const std::vector<Case> cases = {
        {"0\n", 0, ""},
        {" 42 ", 42, ""},
        {"\n255\n", 255, ""},
        {"+5", 5, ""},
        {"256", 255, "contents were not an exit status from 0 to 255\nContents: 256"},
        {"-1", 255, "contents were not an exit status from 0 to 255\nContents: -1"},
        {"abc", 255, "contents were not a valid Int32\nContents: abc"},
        {"+-5", 255, "contents were not a valid Int32\nContents: +-5"},
        {"++5", 255, "contents were not a valid Int32\nContents: ++5"},
        {"4294967296", 255, "contents were not a valid Int32\nContents: 4294967296"},
        {"", 255, "contents were not a valid Int32\nContents: "},
        {"1 2", 255, "contents were not a valid Int32\nContents: 1 2"},
        {"\x1b]2;owned\x07 \"1\\\xff", 255,
         "contents were not a valid Int32\nContents: \"\\x1b]2;owned\\x07 \\\"1\\\\\\xff\""},
        {std::string(kMaxExitCodeBytes - 1, ' ') + "7", 7, ""},
        {std::string(kMaxExitCodeBytes, ' ') + "7", 255, "larger than 64 bytes"},
        {std::nullopt, 255, "No such file or directory"},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir("exitcode");
        // The temporary stream is destroyed at the end of this statement, which writes the text
        // out and closes the file before it is read.
        if (c.content) std::ofstream(dir.path() / ".exitcode") << *c.content;
        const GuestExit exit = read_exit_code(dir.path());
        EXPECT_EQ(exit.status, c.status) << c.content.value_or("<none>");
        if (c.printed.empty()) {
            EXPECT_TRUE(exit.lines.empty());
        } else {
            // ASSERT ends the test here when there is no line, so that lines[0] is not read out of
            // range.
            ASSERT_EQ(exit.lines.size(), 1u);
            EXPECT_EQ(exit.lines[0], "Reading exit code from " + (dir.path() / ".exitcode").string() + " failed: " +
                                         c.printed);
        }
    }
}

// The guest shares the build directory: what it leaves at ".exitcode" other
// than a small regular file is never followed or read.
TEST(ExitCode, OnlyASmallRegularFileOfTheBuildDirectoryIsRead) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& exit_code, const fs::path& secret)> prepare;
    };
    const std::vector<Case> cases = {
        {"link to a host file", [](const fs::path& at, const fs::path& secret) { fs::create_symlink(secret, at); }},
        {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        test::ScratchDir host("exitcode-host");
        const fs::path secret = host.path() / "token";
        // The content is itself a valid exit code, so following the link would give status 7
        // without a line and fail both checks below.
        std::ofstream(secret) << "7";
        const fs::path build = host.path() / "build";
        fs::create_directory(build);
        c.prepare(build / ".exitcode", secret);

        const GuestExit exit = read_exit_code(build);

        EXPECT_EQ(exit.status, 255) << c.name;
        // The link is refused when openat fails, the directory and the FIFO after opening by their
        // type; the message is the same.
        EXPECT_EQ(exit.lines, std::vector<std::string>{"Reading exit code from " + (build / ".exitcode").string() +
                                                       " failed: not a regular file"})
            << c.name;
    }
}

}  // namespace
}  // namespace vz::platform::builder_vm
