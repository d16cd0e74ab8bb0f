/*
 * Checks how text is quoted for POSIX shells.
 */
#include "command/completion/scripts.hpp"

#include <gtest/gtest.h>

namespace vz::command::completion {
namespace {

TEST(CompletionTextTest, QuotingForPosixShells) {
    EXPECT_EQ(text::posix_quote("plain"), "'plain'");
    // The quote closes the string, is added escaped, and a new string opens.
    EXPECT_EQ(text::posix_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(text::posix_quote(""), "''");
}

}  // namespace
}  // namespace vz::command::completion
