/*
 * Reads descriptors and attachment files into strings through one bounded read loop. An attachment
 * is opened first, then examined through its descriptor, and read only if its type and size allow
 * it. Problems that concern just one attachment come back as a Skipped value, while failures of
 * fstat or read are thrown.
 */
#include "command/bug/read_input.hpp"

#include "error/error.hpp"
#include "util/debug.hpp"
#include "error/os_error.hpp"
#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vz::command::bug {
namespace {

// These names are inserted without quotes into the debug form, so each must be a bare word.
// Several codes can share one name: EMFILE, ENFILE and ENOMEM all give OutOfMemory.
std::string_view kind_of(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENXIO:
        case ENODEV: return "NotFound";
        case EROFS: return "ReadOnlyFilesystem";
        case EMFILE:
        case ENFILE:
        case ENOMEM: return "OutOfMemory";
        case EINTR: return "Interrupted";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case EFBIG: return "FileTooLarge";
        default: return "Uncategorized";
    }
}

std::string os_error_debug(int code) {
    return DebugStruct("Os")
        .field("code", code)
        .field_raw("kind", kind_of(code))
        .field("message", std::string(std::strerror(code)))
        .finish();
}

std::string custom_error_debug(std::string_view kind, const std::string& text) {
    return DebugStruct("Custom").field_raw("kind", kind).field("error", text).finish();
}

Error read_error(int code) {
    return os_error(code).without_location();
}

std::string_view file_type_name(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of another kind";
}

// Reads until the end or until more than `limit` bytes have come; true when
// the end came first.
bool read_bounded(int fd, std::string& out, std::size_t limit) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before data arrives is no failure, so the read is
            // repeated.
            if (errno == EINTR) continue;
            throw read_error(errno);
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        // The check follows the append, so on false the string holds more than the limit, by at
        // most one buffer of 65536 bytes.
        if (out.size() > limit) return false;
    }
}

}  // namespace

// With max_size as the limit no string can exceed it, so the loop ends only at end of input or by
// throwing. The descriptor stays open for the caller.
std::string read_to_end(int fd) {
    std::string out;
    (void)read_bounded(fd, out, std::string().max_size());
    return out;
}

std::variant<std::string, Skipped> read_attachment(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // errno is copied at once, because the formatting calls below may overwrite it.
        const int code = errno;
        return Skipped{os_error_debug(code), fmt::format("it could not be opened: {}", std::strerror(code))};
    }
    struct stat info {};
    // Asking the descriptor, not the path, ties type and size to the very file that will be read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) throw read_error(errno);
    const auto too_large = [&] {
        return Skipped{custom_error_debug("FileTooLarge", fmt::format("larger than {} bytes", limit)),
                       fmt::format("it is larger than {} bytes", limit)};
    };
    if (S_ISREG(info.st_mode)) {
        if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();
        std::string contents;
        // The file may have grown since fstat, so the limit is enforced again while reading. A
        // file of exactly the limit passes both checks.
        if (!read_bounded(fd.get(), contents, limit)) return too_large();
        return contents;
    }
    // A directory opens but cannot be read: that read error ends the command.
    if (S_ISDIR(info.st_mode)) {
        // The read normally fails with EISDIR and throws from inside the loop; the throw below
        // covers systems where reading a directory succeeds.
        std::string ignored;
        (void)read_bounded(fd.get(), ignored, 0);
        throw read_error(EISDIR);
    }
    return Skipped{custom_error_debug("Unsupported", fmt::format("{} is {}, not a regular file", path.string(),
                                                                 file_type_name(info.st_mode))),
                   fmt::format("it is {}, not a regular file", file_type_name(info.st_mode))};
}

}  // namespace vz::command::bug
