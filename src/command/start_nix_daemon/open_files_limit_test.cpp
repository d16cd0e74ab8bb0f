/*
 * Tests the choice of limit on a table of made-up values, then the real raise on the test process
 * itself. The table needs no particular platform, as the ceiling is passed in; the second test
 * depends on the machine's own limits.
 */
#include "command/start_nix_daemon/open_files_limit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::command {
namespace {

TEST(OpenFilesLimit, RaisesToTheHardLimitOrTheSystemsCeilingNeverLower) {
    constexpr rlim_t kInfinity = RLIM_INFINITY;
    struct Case {
        std::string what;
        rlim_t soft;
        rlim_t hard;
        std::optional<rlim_t> ceiling;
        std::optional<rlim_t> raised;
    };
    const std::vector<Case> cases = {
        {"Linux: the hard limit", 1024, 524288, std::nullopt, 524288},
        {"Linux: an unlimited hard limit", 1024, kInfinity, std::nullopt, kInfinity},
        {"already at the hard limit", 524288, 524288, std::nullopt, std::nullopt},
        {"macOS: unlimited, bounded by the ceiling", 256, kInfinity, 10240, 10240},
        {"macOS: a hard limit below the ceiling", 256, 4096, 10240, 4096},
        {"macOS: a hard limit above the ceiling", 256, 65536, 10240, 10240},
        {"macOS: already at the ceiling", 10240, kInfinity, 10240, std::nullopt},
        {"macOS: above the ceiling already", 20000, kInfinity, 10240, std::nullopt},
        {"a soft limit already unlimited", kInfinity, kInfinity, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The soft limit comes first, in the order of rlimit's fields.
        const struct rlimit current {c.soft, c.hard};
        EXPECT_EQ(raised_open_files_limit(current, c.ceiling), c.raised) << c.what;
    }
}

TEST(OpenFilesLimit, TheRaiseLeavesTheSoftLimitAtTheHardOneHere) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Holds where the system's ceiling is absent or not below the hard limit. EXPECT rather than
    // ASSERT lets a mismatch still reach the restore below.
    EXPECT_EQ(raise_open_files_limit(), before.rlim_max);
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // The limit belongs to the whole process, so it is put back for tests that run after this one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace vz::command
