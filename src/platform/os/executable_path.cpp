/*
 * Asks the system for the running program's path, through dyld and realpath on macOS and through a
 * link under /proc elsewhere.
 */
#include "platform/os/executable_path.hpp"

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#endif

namespace vz::platform {

std::optional<std::filesystem::path> executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    // The call without a buffer only stores the size needed, closing NUL included, for the second
    // call to fill.
    std::string named(size, '\0');
    if (::_NSGetExecutablePath(named.data(), &size) != 0) return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(named.c_str(), resolved) == nullptr) return std::nullopt;
    return std::filesystem::path(resolved);
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
#endif
}

}  // namespace vz::platform
