/*
 * Wraps file calls that differ between macOS and Linux behind one set of functions working on open
 * descriptors. Those that can fail return 0 or an errno value, and the attribute calls pass theirs
 * through same_everywhere, so callers compare against the same codes on both systems.
 */
#include "platform/file_calls.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/param.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

namespace vz::platform {

#if defined(__APPLE__)

// The check needs a path here, so the descriptor's current one is looked up first; failing that,
// the answer is no.
bool may_write(int fd) {
    char path[MAXPATHLEN];
    if (::fcntl(fd, F_GETPATH, path) != 0) return false;
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

int reserve(int fd, off_t size) {
    fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, size, 0};
    if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
    // The two codes are different numbers on macOS, so one is mapped to the other.
    return errno == ENOTSUP ? EOPNOTSUPP : errno;
}

#else

// With an empty path the check applies to the file behind fd, under the effective user, whatever
// mode fd was opened with.
bool may_write(int fd) { return ::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0; }

int reserve(int fd, off_t size) {
    for (;;) {
        // KEEP_SIZE sets blocks aside without changing the file's visible length. A call
        // interrupted by a signal is repeated.
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

#endif

namespace {

#if defined(__APPLE__)
std::string full_name(const std::string& name) { return name; }
constexpr std::string_view kRemoveAttribute = "xattr -d";
int same_everywhere(int error) {
    if (error == ENOATTR) return ENODATA;
    return error == ENOTSUP ? EOPNOTSUPP : error;
}
#else
// Linux keeps ordinary attributes in the "user." namespace, so "a" is stored as "user.a".
std::string full_name(const std::string& name) { return "user." + name; }
constexpr std::string_view kRemoveAttribute = "setfattr -x";
int same_everywhere(int error) { return error == ENOTSUP ? EOPNOTSUPP : error; }
#endif

}  // namespace

int set_attribute(int fd, const std::string& name, std::string_view value) {
#if defined(__APPLE__)
    const int set = ::fsetxattr(fd, full_name(name).c_str(), value.data(), value.size(), 0, 0);
#else
    const int set = ::fsetxattr(fd, full_name(name).c_str(), value.data(), value.size(), 0);
#endif
    return set == 0 ? 0 : same_everywhere(errno);
}

// limit is the longest value accepted: a longer one fails with ERANGE and leaves value empty. On
// success the buffer shrinks to the bytes read.
int get_attribute(int fd, const std::string& name, std::size_t limit, std::string& value) {
    value.assign(limit, '\0');
#if defined(__APPLE__)
    const auto got = ::fgetxattr(fd, full_name(name).c_str(), value.data(), value.size(), 0, 0);
#else
    const auto got = ::fgetxattr(fd, full_name(name).c_str(), value.data(), value.size());
#endif
    if (got < 0) {
        value.clear();
        return same_everywhere(errno);
    }
    value.resize(static_cast<std::size_t>(got));
    return 0;
}

std::string attribute_name(const std::string& name) { return full_name(name); }

std::string attribute_removal(const std::string& name, std::string_view file) {
    return std::string(kRemoveAttribute).append(" ").append(full_name(name)).append(" ").append(file);
}

int remove_attribute(int fd, const std::string& name) {
#if defined(__APPLE__)
    const int removed = ::fremovexattr(fd, full_name(name).c_str(), 0);
#else
    const int removed = ::fremovexattr(fd, full_name(name).c_str());
#endif
    return removed == 0 ? 0 : same_everywhere(errno);
}

}  // namespace vz::platform
