/*
 * Closes the held descriptor, unless negative, before taking over another.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

namespace vz {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace vz
