#pragma once
// Calls on an open file whose form differs between platforms.

#include <sys/types.h>

namespace vz::platform {

// Whether this process may write the file open as `fd`, as the system
// judges it for the effective ids (read-only file systems and access lists
// included): faccessat with AT_EMPTY_PATH here. macOS has no AT_EMPTY_PATH;
// there the path the descriptor has (fcntl F_GETPATH) is asked.
bool may_write(int fd);

// Sets aside room for the first `size` bytes of the file open as `fd`
// without changing its size, so that writing them cannot fail for want of
// space. Returns 0, or the errno: EOPNOTSUPP where the file system cannot.
// fallocate with FALLOC_FL_KEEP_SIZE here; fcntl F_PREALLOCATE on macOS.
int reserve(int fd, off_t size);

}  // namespace vz::platform
