#pragma once
// Calls on an open file whose form differs between platforms.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

// A program's own extended attribute of a file, by a name without the
// platform's namespace ("user." is put in front here; macOS has none). Each
// call returns 0 or the errno, the same on every platform: ENODATA when the
// file has no attribute of that name, EOPNOTSUPP where its file system keeps
// none, ERANGE when it is longer than `limit`.
int set_attribute(int fd, const std::string& name, std::string_view value);
int get_attribute(int fd, const std::string& name, std::size_t limit, std::string& value);
int remove_attribute(int fd, const std::string& name);
// The name the system knows the attribute `name` (as above) by.
std::string attribute_name(const std::string& name);
// The command line that takes the attribute `name` (as above) off `file`,
// given as the shell is to read it.
std::string attribute_removal(const std::string& name, std::string_view file);

}  // namespace vz::platform
