/*
 * Builds the ListenerError variants with their texts; io and in_use also carry a system error
 * number, while the others leave os_error() at 0.
 */
#include "socket_activation/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vz::socket_activation {

ListenerError ListenerError::io(std::string operation, int os_error) {
    // {:?} prints the message quoted and escaped, so ENOENT gives Os { code: 2, message: "No such
    // file or directory" }.
    return ListenerError(Kind::Io,
                 fmt::format("Listener acquisition Io error in {}: Os {{ code: {}, message: {:?} }}", operation,
                             os_error, std::string_view(std::strerror(os_error))),
                 os_error);
}

ListenerError ListenerError::no_parent() { return ListenerError(Kind::NoParent, "Path is the root, with no parent."); }

ListenerError ListenerError::in_use(const std::string& path) {
    return ListenerError(Kind::InUse, fmt::format("{} is in use: a running daemon accepts connections on it", path), EADDRINUSE);
}

ListenerError ListenerError::mac_os(const macos::LaunchdSocketError& inner) { return ListenerError(Kind::MacOS, inner.what()); }

}  // namespace vz::socket_activation
