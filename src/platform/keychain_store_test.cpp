/*
 * Runs the store against a directory under the system's temporary path. The tests go through
 * add_password and read_password, then look at the files behind them for modes and location, or
 * change those files directly to provoke a failure. Failures are compared by their exact text,
 * since that is what the store hands to its callers.
 */
#include "platform/keychain_store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace vz::platform {
namespace {

// Gives each test a root path made from the process id and the test's name, so that tests running
// side by side do not meet. The path is cleared but not created: the store has to make its
// directories itself.
class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vz-keychain-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
};

// Keeps the set-id and sticky bits along with the permissions, so a comparison with 0700 also
// shows that none of those is set.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(KeychainStoreTest, MissingItemIsNotFound) {
    KeychainStore store(root_ / "keychain");
    auto result = store.read_password("why", "Veltrane Nix", "Metadata");
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.error_msg, "Not found");
    EXPECT_FALSE(result.password);
}

TEST_F(KeychainStoreTest, StoredItemReadsBackWithPrivateModes) {
    KeychainStore store(root_ / "keychain");
    auto added = store.add_password("Veltrane Nix", "Metadata", SecretString(std::string("s3cret")));
    ASSERT_FALSE(added.error_msg) << *added.error_msg;
    auto read = store.read_password("why", "Veltrane Nix", "Metadata");
    ASSERT_TRUE(read.password);
    EXPECT_EQ(read.password->expose(), "s3cret");
    EXPECT_EQ(mode_of(root_ / "keychain"), 0700u);
    EXPECT_EQ(mode_of(store.item_path("Veltrane Nix", "Metadata")), 0600u);

    // The same service and account name the same item, so the second password must take the place
    // of the first.
    store.add_password("Veltrane Nix", "Metadata", SecretString(std::string("second")));
    EXPECT_EQ(store.read_password("", "Veltrane Nix", "Metadata").password->expose(), "second");
    // An account that merely begins with a stored one is another item.
    EXPECT_EQ(store.read_password("", "Veltrane Nix", "Metadata (unsigned)").error_msg, "Not found");
}

// The directories above the keychain (/etc/veltrane holds the daemon's
// configuration file) must not let other users plant files, whatever the mask.
TEST_F(KeychainStoreTest, MissingParentsGetAFixedModeWhateverTheMask) {
    KeychainStore store(root_ / "etc" / "veltrane" / "keychain");
    // Without a mask, a directory made with the usual 0777 would keep it, so the 0755 expected
    // below can only come from a mode the store chose.
    const mode_t old_mask = ::umask(0);
    auto added = store.add_password("Veltrane Nix", "Metadata", SecretString(std::string("s3cret")));
    ::umask(old_mask);
    // The mask belongs to the whole process; it is put back before this check because a failed
    // ASSERT leaves the test at once.
    ASSERT_FALSE(added.error_msg) << *added.error_msg;
    EXPECT_EQ(mode_of(root_ / "etc"), 0755u);
    EXPECT_EQ(mode_of(root_ / "etc" / "veltrane"), 0755u);
    EXPECT_EQ(mode_of(root_ / "etc" / "veltrane" / "keychain"), 0700u);
}

TEST_F(KeychainStoreTest, NamesCannotSteerThePath) {
    KeychainStore store(root_ / "keychain");
    // Used as they are, these names would climb out of the keychain directory; in hex they hold no
    // slash, so the parent stays the same.
    auto path = store.item_path("../../etc", "/passwd");
    EXPECT_EQ(path.parent_path(), root_ / "keychain");
}

TEST_F(KeychainStoreTest, NonUtf8ItemHasUnexpectedFormat) {
    KeychainStore store(root_ / "keychain");
    store.add_password("s", "a", SecretString(std::string("x")));
    // Written past the store, over the item it made: 0xFF cannot begin a UTF-8 sequence, so the
    // read must refuse the content.
    std::ofstream(store.item_path("s", "a"), std::ios::binary) << std::string("\xff\xfe", 2);
    EXPECT_EQ(store.read_password("", "s", "a").error_msg, "Keychain item is of an unexpected format");
}

// A directory that cannot be made is a status of its errno.
TEST_F(KeychainStoreTest, ADirectoryThatCannotBeMadeIsTheStatusOfItsErrno) {
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "file") << "";
    struct Case {
        std::filesystem::path directory;
        int status;
    };
    // The plain file stands first as the direct parent and then further up; the last name is one
    // byte longer than NAME_MAX allows.
    for (const auto& c : {Case{root_ / "file" / "keychain", -ENOTDIR},
                          Case{root_ / "file" / "etc" / "keychain", -ENOTDIR},
                          Case{root_ / std::string(NAME_MAX + 1, 'k'), -ENAMETOOLONG}}) {
        KeychainStore store(c.directory);
        auto result = store.add_password("s", "a", SecretString(std::string("x")));
        EXPECT_TRUE(result.error) << c.directory;
        EXPECT_EQ(result.error_msg, unexpected_status_text(c.status)) << c.directory;
        EXPECT_FALSE(result.password);
    }
}

TEST_F(KeychainStoreTest, FailedStoreKeepsTheOldItem) {
    KeychainStore store(root_ / "keychain");
    store.add_password("s", "a", SecretString(std::string("old")));
    ::chmod((root_ / "keychain").c_str(), 0500);
    if (::access((root_ / "keychain" / "probe").c_str(), F_OK) != 0 && ::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    auto result = store.add_password("s", "a", SecretString(std::string("new")));
    ::chmod((root_ / "keychain").c_str(), 0700);
    EXPECT_TRUE(result.error_msg);
    EXPECT_EQ(store.read_password("", "s", "a").password->expose(), "old");
}

}  // namespace
}  // namespace vz::platform
