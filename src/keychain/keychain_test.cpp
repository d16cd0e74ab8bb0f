/*
 * Exercises both ways of reading a password against a keychain kept in a temporary directory. The
 * fixture points the bridge at that directory and passes the same one to the helper, so an item
 * stored in-process can be read back by the separate program. The UTF-8 failure texts are tested
 * without the fixture, as they need no keychain.
 */
#include "keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "error/error.hpp"
#include "platform/bridge/system_keychain.hpp"
#include "runtime/test_support.hpp"

namespace vz::keychain {
namespace {

class KeychainTest : public ::testing::Test {
protected:
    // The process id and test name keep tests that run at the same time apart. Anything left under
    // that name is removed first, since process ids are reused.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vz-kc-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        platform::bridge::use_system_keychain(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // The directory goes in as the helper's trailing argument; without it the helper would search
    // its default directory and miss the items stored here.
    SecurityTool tool() const { return SecurityTool{VZ_BUILT_SECURITY_HELPER, {root_.string()}}; }

    std::filesystem::path root_;
};

// Gives back the Error's display text, or a fixed text when nothing was thrown. Exceptions of
// other types pass through and fail the test.
std::string failure_of(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.display();
    }
    return "no failure";
}

TEST_F(KeychainTest, StoreThenGet) {
    store_password("Nix Store", "volume", SecretString(std::string("pass phrase")));
    EXPECT_EQ(get_password("Unlock", "Nix Store", "volume").expose(), "pass phrase");
    EXPECT_EQ(failure_of([&] { get_password("Unlock", "Nix Store", "other"); }), "Not found");
}

TEST_F(KeychainTest, TransitoryReadsThroughTheHelper) {
    store_password("Nix Store", "volume", SecretString(std::string("  pass phrase\n")));
    auto password = rt::test::run(get_password_transitory("Nix Store", "volume", tool()));
    EXPECT_EQ(password.expose(), "pass phrase");

    // The helper adds its own line feed to the stored space and line feed; all of it is trimmed,
    // and the empty result still counts as success.
    store_password("Nix Store", "blank", SecretString(std::string(" \n")));
    EXPECT_EQ(rt::test::run(get_password_transitory("Nix Store", "blank", tool())).expose(), "");
}

TEST_F(KeychainTest, TransitoryReadOutlivesItsArguments) {
    store_password("Nix Store", "volume", SecretString(std::string("pass phrase")));
    // The temporary strings are destroyed at the end of this statement, before the coroutine is
    // run.
    auto reading = get_password_transitory(std::string("Nix Store"), std::string("volume"), tool());
    EXPECT_EQ(rt::test::run(std::move(reading)).expose(), "pass phrase");
}

TEST_F(KeychainTest, TransitoryMissingItemFailsWithItsErrorOutput) {
    auto failure = failure_of([&] { rt::test::run(get_password_transitory("Nix Store", "absent", tool())); });
    EXPECT_TRUE(failure.starts_with("security error output: security: SecKeychainSearchCopyNext"))
        << failure;
}

TEST(Utf8FailureTest, DescribesWithoutTheBytes) {
    EXPECT_FALSE(utf8_failure("plain"));
    // FF cannot begin a sequence, so it is a one-byte error; E2 82 below is a good start that
    // lacks its third byte.
    EXPECT_EQ(utf8_failure("ab\xff"), "Received password is not utf-8 clean: invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_failure("ab\xe2\x82"), "Received password is not utf-8 clean: incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace vz::keychain
