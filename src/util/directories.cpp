#include "util/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vz {

void create_directories(const std::filesystem::path& directory, mode_t mode) {
    if (directory.empty() || directory == directory.root_path()) return;
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), directory.string());
    }
    create_directories(directory.parent_path(), mode);
    if (::mkdir(directory.c_str(), mode) != 0) {
        if (errno == EEXIST) return;
        throw std::system_error(errno, std::generic_category(), directory.string());
    }
    if (::chmod(directory.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), directory.string());
}

bool is_own_directory(const std::filesystem::path& directory) {
    struct stat status {};
    return ::stat(directory.c_str(), &status) == 0 && status.st_uid == ::getuid();
}

}  // namespace vz
