/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "util/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "error/os_error.hpp"

namespace vz {

TempDir::TempDir(std::string_view prefix) {
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) throw_os_error(error.value(), "failed to find the temporary directory");
    std::string pattern = (temporary / prefix).string() + "-XXXXXX";
    // mkdtemp replaces the six X in place, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error(errno, "failed to create a directory like " + pattern);
    // Set last: a constructor that throws runs no destructor, so nothing is removed.
    path_ = std::move(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vz
