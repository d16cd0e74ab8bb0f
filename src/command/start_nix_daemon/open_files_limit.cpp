#include "command/start_nix_daemon/open_files_limit.hpp"

#include <cerrno>
#include <cstring>

#include "logging/target.hpp"

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};

}  // namespace

rlim_t raise_open_files_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        kLog.warn("Could not read the open-files limit: {}", std::strerror(errno));
        return RLIM_INFINITY;
    }
    if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        kLog.warn("Could not raise the open-files limit from {}: {}", before, std::strerror(errno));
        return before;
    }
    kLog.info("Raised the open-files limit from {} to {}", before, limit.rlim_cur);
    return limit.rlim_cur;
}

}  // namespace vz::command
