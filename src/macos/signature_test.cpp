/*
 * Tests the status mapping, its debug names and the requirement text, using the real platform
 * check in one case and hand-built check results in another.
 */
#include "macos/signature.hpp"

#include <gtest/gtest.h>

namespace vz::macos {
namespace {

// Expects the platform check to find an unsigned code object, so a validly signed test binary
// would fail here.
TEST(SignatureTest, ThisPlatformReportsUnsigned) {
    EXPECT_EQ(current_binary_signature_status(), SignatureStatus::Invalid);
    auto check = platform::check_own_code_signature(code_requirement());
    EXPECT_EQ(check.message, "code object is not signed at all");
}

TEST(SignatureTest, StatusFollowsTheCheck) {
    EXPECT_EQ(signature_status_from({0, ""}), SignatureStatus::Valid);
    EXPECT_EQ(signature_status_from({-67050, "code failed to satisfy specified code requirement(s)"}),
              SignatureStatus::Invalid);
    EXPECT_EQ(debug_name(SignatureStatus::Valid), "Valid");
    EXPECT_EQ(debug_name(SignatureStatus::Invalid), "Invalid");
}

TEST(SignatureTest, RequirementNamesIdentifierAndTeam) {
    auto requirement = code_requirement();
    EXPECT_TRUE(requirement.starts_with(
        R"(anchor apple generic and identifier "systems.veltrane.veltrane-zivi" and certificate leaf[subject.OU] = ")"));
    // The literal leaves the team between the quotes empty, so the 10 added characters are the
    // length of the team identifier.
    EXPECT_EQ(requirement.size(), std::string_view(R"(anchor apple generic and identifier "systems.veltrane.veltrane-zivi" and certificate leaf[subject.OU] = "")").size() + 10);
}

}  // namespace
}  // namespace vz::macos
