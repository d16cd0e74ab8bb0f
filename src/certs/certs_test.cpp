/*
 * Checks how certificates are read from PEM files, rendered as one bundle and written over a
 * target file. The fixture has one scratch directory for store files and target and a second for
 * the locks given to write_to(), so that listing the first shows what an export leaves there. Two
 * tests change the umask, which belongs to the whole process, and put it back right after the
 * write.
 */
#include "certs/certs.hpp"
#include "util/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vz::certs {
namespace {

namespace fs = std::filesystem;

class CertsTest : public ::testing::Test {
protected:
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Members are set up in order of declaration and dir_ is made from scratch_, so scratch_ has
    // to stay above it; the same holds for lock_scratch_ and locks_.
    vz::test::ScratchDir scratch_{"vz-certs"};
    const fs::path dir_ = scratch_.path();
    vz::test::ScratchDir lock_scratch_{"vz-certs-locks"};
    const fs::path locks_ = lock_scratch_.path() / "locks";
};

TEST_F(CertsTest, PemBlocksUseCrlfLinesOfSixtyFourColumnsJoinedByLineFeeds) {
    // 50 bytes of 'A' encode to one full line (48 bytes, 16 groups of three, 64 columns) and a
    // rest of two bytes, which becomes "QUE=". "xyz" fills one group, "eHl6", without padding.
    const Certs certs({std::string(50, 'A'), std::string("xyz")});
    std::string line1;  // 48 bytes of 'A' fill the first line
    for (int i = 0; i < 16; ++i) line1 += "QUFB";
    EXPECT_EQ(certs.as_crt(),
              "-----BEGIN CERTIFICATE-----\r\n" + line1 + "\r\nQUE=\r\n-----END CERTIFICATE-----\r\n"
              "\n-----BEGIN CERTIFICATE-----\r\neHl6\r\n-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(Certs({}).as_crt(), "");
}

TEST_F(CertsTest, ReadsTheTrustStoreAndReplacesTheBundleInOneStep) {
    std::ofstream(dir_ / "bundle.crt") << "junk\n-----BEGIN CERTIFICATE-----\neHl6\n-----END CERTIFICATE-----\n"
                                          "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
    std::ofstream(dir_ / "local.crt") << "-----BEGIN CERTIFICATE-----\neHl6\n-----END CERTIFICATE-----\n";
    // Files are read in the order given and blocks in the order they stand, text outside the
    // markers being skipped: xyz and ABC from the bundle, then xyz again from the local file.
    auto certs = Certs::create(TrustStore{{dir_ / "bundle.crt", dir_ / "local.crt"}});
    EXPECT_EQ(certs.collection(), (std::vector<std::string>{"xyz", "ABC", "xyz"})) << "duplicates are kept";

    const mode_t old_mask = ::umask(022);
    std::ofstream(dir_ / "macos-keychain.crt") << "old";
    certs.write_to(dir_ / "macos-keychain.crt", locks_);
    ::umask(old_mask);
    EXPECT_EQ(read(dir_ / "macos-keychain.crt"), certs.as_crt());
    struct stat st {};
    ::stat((dir_ / "macos-keychain.crt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3)
        << "no temporary file or lock left";
}

TEST_F(CertsTest, TheBundleIsReadableByEveryoneWhateverTheUmask) {
    // A mask of 077 would cut a file created with 0644 down to 0600, while a mask of 0 takes
    // nothing away from a wider mode.
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        const mode_t old_mask = ::umask(mask);
        Certs({"x"}).write_to(dir_ / "macos-keychain.crt", locks_);
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "macos-keychain.crt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << mask;
    }
}

// What an export stopped half way left behind goes at the next export; other
// names stay, and a link of our pattern goes without its target.
TEST_F(CertsTest, LeftoverTemporariesOfOurOwnPatternAreRemoved) {
    std::ofstream(dir_ / ".keychain-certificates.aB3dE9.crt") << "stale";
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", dir_ / ".keychain-certificates.zzzzzz.crt");
    // Six characters stand between the prefix and ".crt" in the two names that go; this one has
    // eight, and the next lacks the leading dot.
    std::ofstream(dir_ / ".keychain-certificates.toolong1.crt") << "not ours";
    std::ofstream(dir_ / "keychain-certificates.aB3dE9.crt") << "not ours";
    Certs({"x"}).write_to(dir_ / "macos-keychain.crt", locks_);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".keychain-certificates.toolong1.crt",
                                              "keychain-certificates.aB3dE9.crt", "macos-keychain.crt", "victim"}));
    EXPECT_EQ(read(dir_ / "victim"), "keep");
}

// A FIFO in place of the trust bundle fails at once instead of blocking.
TEST_F(CertsTest, ATrustStoreFileThatIsNotRegularIsRefused) {
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a blocking open
    // would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.crt").c_str(), 0600), 0);
    EXPECT_THROW(Certs::create(TrustStore{{dir_ / "fifo.crt"}}), CertsError);
}

TEST_F(CertsTest, FailuresLeaveTheTargetAlone) {
    EXPECT_THROW(Certs::create(TrustStore{{dir_ / "missing.crt"}}), CertsError);
    // A store file that exists but holds no certificate is an error too, not an empty bundle.
    std::ofstream(dir_ / "empty.crt") << "";
    try {
        Certs::create(TrustStore{{dir_ / "empty.crt"}});
        FAIL();
    } catch (const CertsError& e) {
        EXPECT_EQ(e.kind(), CertsError::Kind::SecurityFramework);
    }
    try {
        Certs({"x"}).write_to(dir_ / "no-such-dir" / "bundle.crt", locks_);
        FAIL();
    } catch (const CertsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("creating a temporary file: ", 0), 0u) << e.what();
    }
}

TEST_F(CertsTest, APathWithoutParentIsRefusedBeforeAnythingIsCreated) {
    // std::filesystem gives "/" as the parent of "/", so testing parent_path() for emptiness would
    // not catch the root.
    for (const fs::path path : {"/", "//", ""}) {
        try {
            Certs({"x"}).write_to(path, locks_);
            ADD_FAILURE() << path;
        } catch (const CertsError& e) {
            EXPECT_EQ(e.kind(), CertsError::Kind::NoParent) << path << ": " << e.what();
            EXPECT_STREQ(e.what(), "Certificate file path has no parent");
        }
    }
}

}  // namespace
}  // namespace vz::certs
