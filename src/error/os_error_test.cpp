#include "error/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace vz {
namespace {

TEST(OsError, TheErrnoStaysReachableUnderTheMessage) {
    try {
        throw_os_error(ENOENT, "failed to open /x");
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), "failed to open /x: " + std::generic_category().message(ENOENT));
        const auto* cause = e.context("outer").find<std::system_error>();
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), std::errc::no_such_file_or_directory);
        EXPECT_TRUE(e.has_location());
    }
    try {
        throw_os_error(EACCES);
    } catch (const Error& e) {
        EXPECT_EQ(e.alternate(), std::generic_category().message(EACCES));
        ASSERT_NE(e.find<std::system_error>(), nullptr);
    }
}

}  // namespace
}  // namespace vz
