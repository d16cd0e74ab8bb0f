/*
 * Raises this process's soft limit on open files. The choice of value is kept apart from the
 * system calls, so it can be tested with made-up limits for either platform.
 */
#include "command/start_nix_daemon/open_files_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/target.hpp"
#include "platform/open_files.hpp"

namespace vz::command {
namespace {

constexpr log::Target kLog{"veltrane_zivi::command::start_nix_daemon"};

}  // namespace

std::optional<rlim_t> raised_open_files_limit(const struct rlimit& current, std::optional<rlim_t> ceiling) {
    // With a hard limit of 65536 and a ceiling of 10240 this gives 10240; an unlimited hard limit
    // compares as the largest value, so the ceiling wins there too.
    const rlim_t wanted = ceiling ? std::min(current.rlim_max, *ceiling) : current.rlim_max;
    if (wanted <= current.rlim_cur) return std::nullopt;
    return wanted;
}

rlim_t raise_open_files_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        kLog.warn("Could not read the open-files limit: {}", std::strerror(errno));
        return RLIM_INFINITY;
    }
    const auto raised = raised_open_files_limit(limit, platform::open_files_ceiling());
    if (!raised) return limit.rlim_cur;
    // Kept because the field is overwritten next, and a refused raise has to report the old value.
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = *raised;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        kLog.warn("Could not raise the open-files limit from {} to {}: {}", before, *raised, std::strerror(errno));
        return before;
    }
    kLog.info("Raised the open-files limit from {} to {}", before, limit.rlim_cur);
    return limit.rlim_cur;
}

}  // namespace vz::command
