/*
 * Holds Version to three things: accepted texts come back unchanged, refused texts give an exact
 * message, and the order follows a fixed ascending list. Each test goes through Version::parse, so
 * a parser failure shows up in the ordering test as well. The tests share no state and can run in
 * any order.
 */
#include "util/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz {
namespace {

// The texts sit at the edges of the grammar: the largest 64-bit major number, hyphens inside
// identifiers, leading zeros in build metadata ("001"), and "0A", which may start with a zero
// because the letter makes it non-numeric.
TEST(Version, ParsesAndWritesCanonicalText) {
    const std::string texts[] = {
        "0.0.0", "3.20.0", "1.2.3-alpha.1", "1.2.3+build.5", "1.2.3-rc.1+sha.0abc",
        "18446744073709551615.0.0", "1.0.0-x-y-z.--", "1.0.0+001", "1.0.0-0A.is.legal",
    };
    for (const auto& text : texts) EXPECT_EQ(Version::parse(text).to_string(), text);
    const auto v = Version::parse("1.2.3-rc.1+sha.0abc");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 3u);
    EXPECT_EQ(v.pre, "rc.1");
    EXPECT_EQ(v.build, "sha.0abc");
}

// The message is compared whole, so rewording a parser error means changing this table too.
// 18446744073709551616 is one more than 64 bits hold.
TEST(Version, RefusesAnythingButStrictSemVer) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty string, expected a semver version"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {" 1.2.3", "unexpected character ' ' while parsing major version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
        {"1.2.3+a+b", "unexpected character '+' after build metadata"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        try {
            Version::parse(input);
            // Reached only when parse threw nothing; without it a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), text);
        }
    }
}

TEST(Version, OrdersBySemVerPrecedenceThenBuildMetadata) {
    // Strictly ascending.
    const std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+2",
        "1.0.0+10", "1.0.0+a", "1.0.0+a.1", "1.0.0+b", "1.0.1", "1.1.0", "2.0.0", "10.0.0",
    };
    // Every pair is compared both ways, and each text with itself; the order of the indices is the
    // expected order of the versions.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const auto a = Version::parse(ascending[i]);
            const auto b = Version::parse(ascending[j]);
            EXPECT_EQ(a <=> b, i <=> j) << ascending[i] << " vs " << ascending[j];
            EXPECT_EQ(a == b, i == j);
        }
    }
    // Both numbers exceed 64 bits, so numeric identifiers need a comparison that does not convert
    // them to a 64-bit integer.
    EXPECT_LT(Version::parse("1.0.0-99999999999999999999"), Version::parse("1.0.0-100000000000000000000"));
}

}  // namespace
}  // namespace vz
