#include "platform/builder_vm/exit_code.hpp"

#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace vz::platform::builder_vm {
namespace {

TEST(ExitCode, PassesZeroTo255AndRefusesEverythingElseWith255) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        int status;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"0\n", 0, ""},
        {" 42 ", 42, ""},
        {"\n255\n", 255, ""},
        {"256", 255, "contents were not an exit status from 0 to 255\nContents: 256"},
        {"-1", 255, "contents were not an exit status from 0 to 255\nContents: -1"},
        {"abc", 255, "contents were not a valid Int32\nContents: abc"},
        {"4294967296", 255, "contents were not a valid Int32\nContents: 4294967296"},
        {"", 255, "contents were not a valid Int32\nContents: "},
        {"1 2", 255, "contents were not a valid Int32\nContents: 1 2"},
        {std::nullopt, 255, "No such file or directory"},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir("exitcode");
        if (c.content) std::ofstream(dir.path() / ".exitcode") << *c.content;
        const GuestExit exit = read_exit_code(dir.path());
        EXPECT_EQ(exit.status, c.status) << c.content.value_or("<none>");
        if (c.printed.empty()) {
            EXPECT_TRUE(exit.lines.empty());
        } else {
            ASSERT_EQ(exit.lines.size(), 1u);
            EXPECT_EQ(exit.lines[0], "Reading exit code from " + (dir.path() / ".exitcode").string() + " failed: " +
                                         c.printed);
        }
    }
}

}  // namespace
}  // namespace vz::platform::builder_vm
