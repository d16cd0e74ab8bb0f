/*
 * Checks the creation of customer names, from trimming and lower-casing to the two refusals, and
 * the case-insensitive comparison. Refusals are tested by catching the Error and comparing its
 * message; ADD_FAILURE is reached only if nothing was thrown.
 */
#include "model/customer_name/customer_name.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz::model {
namespace {

TEST(CustomerName, TrimsAndLowerCasesAsciiAndRefusesOtherBytes) {
    EXPECT_EQ(CustomerName::create("  AcmeCorp  ").str(), "acmecorp");
    EXPECT_EQ(CustomerName::create(" \t\n").str(), "");
    EXPECT_EQ(CustomerName::create("Acme").debug(), "CustomerName(\"acme\")");
    try {
        CustomerName::create("Ac\xc3\xa9me");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "customer name contains non-ascii characters");
    }
}

TEST(CustomerName, RefusesControlCharactersLeftAfterTrimming) {
    EXPECT_EQ(CustomerName::create("\tAcme\r\n").str(), "acme");
    // The explicit length 3 keeps the embedded NUL, at which a plain literal would end.
    const std::string refused[] = {"ac\nme", "acme\x1b]0;title\x07", std::string("a\0b", 3), "a\x7f", "a\tb"};
    for (const auto& text : refused) {
        try {
            CustomerName::create(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "customer name contains control characters");
        }
    }
}

TEST(CustomerName, AsciiCaseInsensitiveEquality) {
    EXPECT_TRUE(ascii_iequal("acme", "ACME"));
    EXPECT_FALSE(ascii_iequal("acme", "acme-labs"));
    // The two UTF-8 sequences differ in their second byte, and only A–Z is folded.
    EXPECT_FALSE(ascii_iequal("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace vz::model
