/*
 * Holds a descriptor of the project root and opens everything below relative to it. The root path
 * is resolved once, in the constructor, so renaming the root later does not redirect opens; here
 * the stored path then serves only error messages.
 */
#include "command/fix/hashes/tree.hpp"

#include "error/error.hpp"
#include "error/os_error.hpp"

#include "platform/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

[[noreturn]] void fail_to_open(const std::filesystem::path& path, int error) {
    throw_os_error(error, fmt::format("Failed to open {}", path.string()));
}

}  // namespace

Tree::Tree(std::filesystem::path root)
    : root_(std::move(root)), fd_(::open(root_.c_str(), platform::kDirectoryHandle | O_CLOEXEC)) {
    if (!fd_) fail_to_open(root_, errno);
}

std::variant<UniqueFd, Unreachable> Tree::open(const std::filesystem::path& relative, int flags) const {
    const int fd = platform::open_beneath(fd_.get(), relative, flags);
    if (fd >= 0) return UniqueFd(fd);
    // Missing paths and links are ordinary results for the caller to handle; other errors, such as
    // EACCES, throw.
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return Unreachable::gone;
        case ELOOP:
        case EXDEV:
            return Unreachable::through_link;
        default:
            fail_to_open(root_ / relative, errno);
    }
}

}  // namespace vz::command::fix_hashes
