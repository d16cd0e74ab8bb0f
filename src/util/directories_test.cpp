#include "util/directories.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vz {
namespace {

namespace fs = std::filesystem;

TEST(CreateDirectories, GivesCreatedDirectoriesTheModeWhateverTheMask) {
    const auto base = fs::temp_directory_path() / ("vz-dirs-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    fs::permissions(base, fs::perms(0700));
    const mode_t old_mask = ::umask(077);
    create_directories(base / "a" / "b", 0755);
    ::umask(old_mask);
    for (const auto& dir : {base / "a", base / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    EXPECT_EQ(fs::status(base).permissions(), fs::perms(0700)) << "existing directories are left alone";
    std::ofstream(base / "file") << "";
    EXPECT_THROW(create_directories(base / "file" / "below", 0755), std::system_error);
    fs::remove_all(base);
}

TEST(IsOwnDirectory, OnlyADirectoryOfTheRealUser) {
    const auto base = fs::temp_directory_path() / ("vz-own-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    EXPECT_TRUE(is_own_directory(base));
    EXPECT_FALSE(is_own_directory(base / "missing"));
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(base.c_str(), 1000, 1000), 0);
        EXPECT_FALSE(is_own_directory(base)) << "a home that root keeps of a user's";
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace vz
