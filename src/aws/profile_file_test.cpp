/*
 * Checks parse_profile_file on literal texts, without touching the file system: which sections and
 * properties come out for each file kind, and which message a malformed line raises.
 */
#include "aws/profile_file.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz::aws {
namespace {

TEST(AwsProfileFile, ReadsConfigSectionsCommentsAndContinuations) {
    const Profiles profiles = parse_profile_file(
        "# leading comment\n"
        "[default]\n"
        "region = eu-west-1\r\n"
        "; another comment\n"
        "[profile work]   # trailing comment\n"
        "aws_access_key_id=AKIDWORK\n"
        "s3 =\n"
        "  max_concurrent_requests = 10\n"
        "[profile default]\n"
        "output = json\n"
        "[sso-session corp]\n"
        "sso_start_url = https://example.awsapps.com/start\n"
        "  nested = ignored\n"
        "[services dev]\n"
        "region = ignored\n",
        ProfileFileKind::Config);
    // "[default]" and "[profile default]" merge into one profile. The value of s3 starts with a
    // line feed because it was empty before the indented line was appended, and the sso-session
    // and services sections leave no trace.
    const Profiles expected = {
        {"default", {{"region", "eu-west-1"}, {"output", "json"}}},
        {"work", {{"aws_access_key_id", "AKIDWORK"}, {"s3", "\nmax_concurrent_requests = 10"}}},
    };
    EXPECT_EQ(profiles, expected);
}

// In a credentials file the "profile" prefix is part of the name, and the second "[work]" replaces
// the key's value 2 with 3.
TEST(AwsProfileFile, CredentialsFileSectionsAreProfileNames) {
    const Profiles profiles = parse_profile_file(
        "[default]\naws_access_key_id = A\n[profile x]\nkey = 1\n[work]\nkey = 2\n[work]\nkey = 3\n",
        ProfileFileKind::Credentials);
    const Profiles expected = {
        {"default", {{"aws_access_key_id", "A"}}},
        {"profile x", {{"key", "1"}}},
        {"work", {{"key", "3"}}},
    };
    EXPECT_EQ(profiles, expected);
}

TEST(AwsProfileFile, RefusesMalformedLinesNamingThem) {
    // " = value" is read as a continuation because of its leading space, while "=value" reaches
    // the check for an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"key = value\n", "line 1: property outside of a section"},
        {"[default\n", "line 1: section header without \"]\""},
        {"[default]\nno equals sign\n", "line 2: expected \"name = value\""},
        {"[default]\n = value\n", "line 2: continuation line without a property above it"},
        {"[default]\n=value\n", "line 2: property without a name"},
        {"[]\n", "line 1: empty section name"},
        {"[default] junk\n", "line 1: text after the section header"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_profile_file(text, ProfileFileKind::Config);
            // Reached when no error was thrown; without it an accepted malformed text would pass
            // the test unnoticed.
            ADD_FAILURE() << "accepted " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), message) << text;
        }
    }
}

}  // namespace
}  // namespace vz::aws
