#include "socket_activation/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vz::socket_activation {

Error Error::io(std::string operation, int os_error) {
    return Error(Kind::Io,
                 fmt::format("Listener acquisition Io error in {}: Os {{ code: {}, message: {:?} }}", operation,
                             os_error, std::string_view(std::strerror(os_error))),
                 os_error);
}

Error Error::no_parent() { return Error(Kind::NoParent, "Path is the root, with no parent."); }

Error Error::in_use(const std::string& path) {
    return Error(Kind::InUse, fmt::format("{} is in use: a running daemon accepts connections on it", path), EADDRINUSE);
}

Error Error::mac_os(const macos::Error& inner) { return Error(Kind::MacOS, inner.what()); }

}  // namespace vz::socket_activation
