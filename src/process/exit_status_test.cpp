/*
 * Feeds hand-built wait statuses to ExitStatus and compares each decoded part and both text forms,
 * without starting a process.
 */
#include "process/exit_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

namespace vz::process {
namespace {

struct StatusCase {
    int raw;
    const char* display;
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped;
};

class ExitStatusDisplay : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusDisplay, KeepsExitCodeAndSignalApart) {
    const StatusCase& c = GetParam();
    const auto status = ExitStatus::from_raw(c.raw);
    EXPECT_EQ(status.display(), c.display);
    // Goes through the fmt formatter, which must agree with display().
    EXPECT_EQ(fmt::format("{}", status), c.display);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.signal(), c.signal);
    EXPECT_EQ(status.core_dumped(), c.core_dumped);
    // An empty code compares unequal to 0, so death by a signal is expected not to count as
    // success.
    EXPECT_EQ(status.success(), c.code == 0);
}

// The exit code sits in the second byte and the signal in the low seven bits, with 0x80 marking a
// core dump. So 3 << 8 is 768 and decodes to code 3, while 11 | 0x80 is 139.
INSTANTIATE_TEST_SUITE_P(
    WaitStatuses, ExitStatusDisplay,
    ::testing::Values(StatusCase{0, "exit status: 0", 0, std::nullopt, false},
                      StatusCase{3 << 8, "exit status: 3", 3, std::nullopt, false},
                      StatusCase{255 << 8, "exit status: 255", 255, std::nullopt, false},
                      StatusCase{9, "signal: 9 (SIGKILL)", std::nullopt, 9, false},
                      StatusCase{15, "signal: 15 (SIGTERM)", std::nullopt, 15, false},
                      StatusCase{11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)", std::nullopt, 11, true}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return fmt::format("raw_{}", info.param.raw); });

// The raw 256 means exit code 1, yet debug() must print it undecoded.
TEST(ExitStatusDebug, ShowsTheRawWaitStatus) {
    EXPECT_EQ(ExitStatus::from_raw(256).debug(), "ExitStatus(unix_wait_status(256))");
    EXPECT_EQ(ExitStatus::from_raw(9).debug(), "ExitStatus(unix_wait_status(9))");
}

}  // namespace
}  // namespace vz::process
