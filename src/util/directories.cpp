/*
 * Creates a path by recursing up to an ancestor that exists and making the missing levels on the
 * way back, and compares a path's owner with the real user.
 */
#include "util/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "error/os_error.hpp"

namespace vz {

void create_directories(const std::filesystem::path& directory, mode_t mode) {
    // Ends the recursion for relative paths (empty) and absolute ones (root).
    if (directory.empty() || directory == directory.root_path()) return;
    const std::string failed_to_create = "failed to create the directory " + directory.string();
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw_os_error(ENOTDIR, failed_to_create);
    }
    create_directories(directory.parent_path(), mode);
    if (::mkdir(directory.c_str(), mode) != 0) {
        // This call created nothing, so the chmod below is skipped.
        if (errno == EEXIST) return;
        throw_os_error(errno, failed_to_create);
    }
    // mkdir applies the umask: 0755 under 077 would stay 0700.
    if (::chmod(directory.c_str(), mode) != 0)
        throw_os_error(errno, "failed to set the mode of the directory " + directory.string());
}

bool is_own_directory(const std::filesystem::path& directory) {
    struct stat status {};
    return ::stat(directory.c_str(), &status) == 0 && status.st_uid == ::getuid();
}

}  // namespace vz
