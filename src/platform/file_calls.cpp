#include "platform/file_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/param.h>
#endif

#include <cerrno>

namespace vz::platform {

#if defined(__APPLE__)

bool may_write(int fd) {
    char path[MAXPATHLEN];
    if (::fcntl(fd, F_GETPATH, path) != 0) return false;
    return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

int reserve(int fd, off_t size) {
    fstore_t store{F_ALLOCATEALL, F_PEOFPOSMODE, 0, size, 0};
    if (::fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
    return errno == ENOTSUP ? EOPNOTSUPP : errno;
}

#else

bool may_write(int fd) { return ::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0; }

int reserve(int fd, off_t size) {
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

#endif

}  // namespace vz::platform
