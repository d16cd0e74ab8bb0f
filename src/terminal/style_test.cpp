/*
 * Compares the styling helpers with their exact escape bytes, including bold's reset falling
 * inside the colour codes.
 */
#include "terminal/style.hpp"

#include <gtest/gtest.h>

namespace vz::terminal {
namespace {

TEST(Style, LabelsAndBoldAreTheFixedSequences) {
    EXPECT_EQ(bold("x"), "\x1b[1mx\x1b[0m");
    EXPECT_EQ(error_label(), "\x1b[31m\x1b[1mError\x1b[0m\x1b[39m");
    EXPECT_EQ(tip_label(), "\x1b[32m\x1b[1mTip\x1b[0m\x1b[39m");
}

}  // namespace
}  // namespace vz::terminal
