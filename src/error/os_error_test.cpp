/*
 * Checks that an errno value can still be read from a report as a std::system_error, whether it
 * was thrown with a message, thrown alone or worded with its number.
 */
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

TEST(OsError, TheNumberedTextKeepsTheErrnoReachable) {
    const Error e = os_error(EISDIR).context("reading the attachment");
    // The literal text relies on Linux, where EISDIR is 21, and on untranslated system messages.
    EXPECT_EQ(e.alternate(), "reading the attachment: Is a directory (os error 21)");
    // The cause is of a class derived from std::system_error, so the search has to match base
    // types too.
    const auto* cause = e.find<std::system_error>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace vz
