#include "command/fix/hashes/tree.hpp"

#include "error/error.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vz::command::fix_hashes {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw Error(std::error_code(error, std::generic_category()).message())
        .context(fmt::format("Failed to open {}", path.string()));
}

}  // namespace

Tree::Tree(std::filesystem::path root)
    : root_(std::move(root)), fd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) fail(root_, errno);
}

std::variant<UniqueFd, Unreachable> Tree::open(const std::filesystem::path& relative, int flags) const {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const auto fd = static_cast<int>(::syscall(SYS_openat2, fd_.get(), relative.c_str(), &how, sizeof how));
        if (fd >= 0) return UniqueFd(fd);
        switch (errno) {
            case EINTR:
            case EAGAIN:  // a rename raced with the lookup of ".."
                continue;
            case ENOENT:
            case ENOTDIR:
                return Unreachable::gone;
            case ELOOP:
            case EXDEV:
                return Unreachable::through_link;
            default:
                fail(root_ / relative, errno);
        }
    }
}

}  // namespace vz::command::fix_hashes
