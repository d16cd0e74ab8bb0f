/*
 * Checks that secret files come back byte for byte, that the limit is exact, and that failures
 * keep their cause. The content is compared through expose(), and the failures through the text
 * and cause of the caught Error.
 */
#include "util/secret_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "util/scratch_dir.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

class SecretFileTest : public ::testing::Test {
protected:

    vz::test::ScratchDir scratch_{"vz-secret-file"};
    // Built from scratch_, which therefore has to be declared first.
    const fs::path dir_ = scratch_.path();
};

TEST_F(SecretFileTest, ReadsTheWholeFileAsItIs) {
    // The leading space and the final newline show that nothing is trimmed.
    const std::string text = " machine h\n" + std::string(10000, 'x') + "\n";
    std::ofstream(dir_ / "netrc") << text;
    EXPECT_EQ(read_secret_file(dir_ / "netrc", 1 << 20, Links::refuse).expose(), text);
    std::ofstream(dir_ / "empty");
    EXPECT_EQ(read_secret_file(dir_ / "empty", 1 << 20, Links::refuse).expose(), "");
}

TEST_F(SecretFileTest, ALimitRefusesOnlyLongerFiles) {
    std::ofstream(dir_ / "token") << std::string(10000, 'x');
    EXPECT_EQ(read_secret_file(dir_ / "token", 10000, Links::refuse).expose().size(), 10000u);
    try {
        read_secret_file(dir_ / "token", 9999, Links::refuse);
        FAIL() << "a longer file was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "the file is larger than 9999 bytes");
    }
}

TEST_F(SecretFileTest, FailuresCarryTheSystemErrorOrNameTheEncoding) {
    struct Case {
        const char* what;
        fs::path path;
        int code;  // 0: not a system error
    };
    // The byte e9 opens a three-byte UTF-8 sequence, but the file ends there, so the text is
    // invalid.
    std::ofstream(dir_ / "latin1") << "caf\xe9";
    const Case cases[] = {
        {"missing", dir_ / "missing", ENOENT},
        {"a directory", dir_, EISDIR},
        {"not UTF-8", dir_ / "latin1", 0},
    };
    for (const auto& c : cases) {
        try {
            // The limit of 1 MiB is far above these files, so it cannot be the reason for a
            // refusal.
            read_secret_file(c.path, 1 << 20, Links::refuse);
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            const auto* cause = e.find<std::system_error>();
            if (c.code == 0) {
                // The encoding error has no errno behind it, so no system error may be found.
                EXPECT_EQ(cause, nullptr) << c.what;
                EXPECT_EQ(e.display(), "stream did not contain valid UTF-8") << c.what;
            } else {
                ASSERT_NE(cause, nullptr) << c.what;
                EXPECT_EQ(cause->code().value(), c.code) << c.what;
                // The message must be the plain system text, with no path or other context added.
                EXPECT_EQ(e.display(), std::system_error(c.code, std::generic_category()).what()) << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace vz
