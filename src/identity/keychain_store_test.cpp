/*
 * Runs the identity store against a keychain set up in a per-test temporary directory and feeds
 * the text parser its layouts directly. The store tests cover a round trip through two store
 * objects and the error for an absent item. The parser tests cover the accepted layouts and the
 * error left when none fits.
 */
#include "identity/keychain_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "error/error.hpp"
#include "platform/bridge/system_keychain.hpp"
#include "runtime/test_support.hpp"

namespace vz::identity {
namespace {

using orlimar_ivs::StoredProperties;

class IdentityStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // directories.
        root_ = std::filesystem::temp_directory_path() /
                ("vz-id-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, so a test starts with
        // nothing stored.
        std::filesystem::remove_all(root_);
        platform::bridge::use_system_keychain(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    KeychainStore store(macos::SignatureStatus status) { return KeychainStore(status); }

    std::filesystem::path root_;
};

TEST_F(IdentityStoreTest, RecordSurvivesARestartWhateverTheSignature) {
    for (auto status : {macos::SignatureStatus::Valid, macos::SignatureStatus::Invalid}) {
        StoredProperties record{orlimar_ivs::AnonymousDistinctId("anon"), std::nullopt,
                                orlimar_ivs::DeviceId("OIVS-DEV-x"), {{"org", "o"}}, {}};
        auto first = store(status);
        rt::test::run(first.store(record));
        // A new object with the same status stands for the restart: it shares only the account
        // name with the first, so the record must come from the keychain.
        auto second = store(status);
        auto loaded = rt::test::run(second.load());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, record);
    }
}

TEST_F(IdentityStoreTest, MissingItemIsAKeychainError) {
    auto s = store(macos::SignatureStatus::Invalid);
    try {
        rt::test::run(s.load());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "Keychain error: Not found");
    }
}

TEST(ParseToPropertiesTest, AcceptsTheThreeLayouts) {
    auto anonymous = parse_to_properties(R"({"actor_id":{"Anonymous":"a"},"$device_id":"d"})");
    EXPECT_EQ(anonymous.anonymous_distinct_id.text(), "a");
    EXPECT_FALSE(anonymous.distinct_id);
    EXPECT_EQ(anonymous.device_id.text(), "d");

    auto known = parse_to_properties(R"({"actor_id":{"Tarnwick":"t"},"$device_id":"d"})");
    EXPECT_EQ(known.distinct_id, "t");
    // The text has no anonymous id, so a generated one is expected and only its length is checked.
    EXPECT_EQ(known.anonymous_distinct_id.text().size(), 36u);

    auto legacy = parse_to_properties(R"({"$anon_distinct_id":"a","$device_id":"d","customer_id":"c"})");
    EXPECT_EQ(legacy.anonymous_distinct_id.text(), "a");

    auto record = parse_to_properties(R"({"anonymous_distinct_id":"a","distinct_id":null,"device_id":"d"})");
    EXPECT_EQ(record.device_id.text(), "d");
    EXPECT_TRUE(record.groups.empty());
}

TEST(ParseToPropertiesTest, LegacyWithoutCustomerFailsWithTheRecordError) {
    try {
        // Without customer_id the legacy reader declines, and the record reader reports the
        // missing field at column 42, the closing brace of this 42-character text.
        parse_to_properties(R"({"$anon_distinct_id":"a","$device_id":"d"})");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "missing field `anonymous_distinct_id` at line 1 column 42");
    }
}

}  // namespace
}  // namespace vz::identity
