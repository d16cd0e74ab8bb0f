/*
 * Checks which names and base names are accepted, which error the others give, and that a parsed
 * path renders back to its text. Tables pair each input with its expected message, and a helper
 * turns the thrown error into text so that both can be compared.
 */
#include "nix_proto/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz::nix_proto {
namespace {

constexpr std::string_view kHash = "0mdqa9w1p6cmli6976v4wi0sw9r4p5pr";

// Takes a callable, since the call under test has to run inside the try block. An error of another
// type is not caught and fails the test.
std::string store_path_error_text(auto&& f) {
    try {
        f();
    } catch (const StorePathError& e) {
        return e.what();
    }
    return "no error";
}

TEST(StorePathName, NameRule) {
    const std::string forbidden = "store path name contains forbidden character";
    struct Case {
        std::string name;
        std::string expected;  // empty: accepted
    };
    // The limit of 211 is tested from both sides. The case with an accented letter in front breaks
    // two rules at once and shows that length is reported first.
    const Case cases[] = {
        {std::string(211, 'a'), ""},
        {std::string(212, 'a'), "store path name is longer than 211 characters"},
        {"\xc3\xa9" + std::string(211, 'a'), "store path name is longer than 211 characters"},
        {"", "store path name is empty"},
        {".profile", forbidden},
        {"a.b", ""},
        {"-", ""},
        {"?", ""},
        {"=", ""},
        {"a_b+c", ""},
        {"a b", forbidden},
        {"a/b", forbidden},
        {"caf\xc3\xa9", forbidden},
    };
    for (const auto& c : cases) {
        std::string got = store_path_error_text([&] { StorePathName::create(c.name); });
        EXPECT_EQ(got, c.expected.empty() ? "no error" : c.expected) << c.name;
        // Output names follow the same rule, so the same text must give the same answer through
        // both types.
        EXPECT_EQ(store_path_error_text([&] { DerivationOutputName::create(c.name); }), got) << c.name;
    }
}

TEST(StorePath, BaseNameParse) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // With /nix/store/ in front, index 32 falls on the hash's `i` and the dash only comes at 43,
    // so the text is no store path. The accented letter takes two bytes in place of two
    // characters, which keeps the dash at 32 and lets the hash check refuse it.
    const Case cases[] = {
        {std::string(kHash), "path is not a store path"},
        {std::string(kHash) + "-", "store path name is empty"},
        {"/nix/store/" + std::string(kHash) + "-hello", "path is not a store path"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5pE-hello", "hash part of store path is invalid"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5pe-hello", "hash part of store path is invalid"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5po-hello", "hash part of store path is invalid"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5pt-hello", "hash part of store path is invalid"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5pu-hello", "hash part of store path is invalid"},
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5\xc3\xa9-hello", "hash part of store path is invalid"},
        // The hash part is checked before the name.
        {"0mdqa9w1p6cmli6976v4wi0sw9r4p5pE-.bad", "hash part of store path is invalid"},
        {std::string(kHash) + "-.bad", "store path name contains forbidden character"},
        {std::string(kHash) + "-hello-2.12", "no error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_path_error_text([&] { StorePath::new_from_base_name(c.text); }), c.expected) << c.text;
    }
}

TEST(StorePath, InvalidHashPartCarriesTheCharacter) {
    try {
        StorePath::new_from_base_name("0mdqa9w1p6cmli6976v4wi0sw9r4p5pE-hello");
        // Reached only if the parse throws nothing, which would otherwise let the test pass
        // unnoticed.
        FAIL();
    } catch (const StorePathError& e) {
        EXPECT_EQ(e.kind(), StorePathFailure::InvalidHashPart);
        EXPECT_EQ(e.offending_character(), U'E');
    }
}

TEST(StorePath, RenderingGivesBackTheBaseName) {
    const std::string base = "1b8m03r63zqhnjf7l5wnldhh7c134ap5-hello-2.12";
    StorePath path = StorePath::new_from_base_name(base);
    // The text is encoded afresh from the decoded bytes, so equality shows that decoding and
    // encoding agree.
    EXPECT_EQ(path.hash.to_string(), base.substr(0, 32));
    EXPECT_EQ(path.name.str(), "hello-2.12");
    EXPECT_EQ(path.base_name(), base);
    EXPECT_EQ(debug_form(path.name), "StorePathName(\"hello-2.12\")");
}

}  // namespace
}  // namespace vz::nix_proto
