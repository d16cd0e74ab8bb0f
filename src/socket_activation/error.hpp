#pragma once
// Why the daemon's listening sockets could not be set up.

#include "error/kind_error.hpp"
#include "socket_activation/macos/error.hpp"

#include <string>

namespace vz::socket_activation {

enum class ListenerFailure { Io, NoParent, MacOS, Systemd, InUse };

class ListenerError : public KindError<ListenerError, ListenerFailure> {
public:
    // "Listener acquisition Io error in {operation}: Os { code: …, message: "…" }"
    static ListenerError io(std::string operation, int os_error);
    static ListenerError no_parent();
    static ListenerError mac_os(const macos::LaunchdSocketError& inner);
    // "{path} is in use: a running daemon accepts connections on it"
    static ListenerError in_use(const std::string& path);

    // The system error of an Io error.
    int os_error() const noexcept { return os_error_; }

private:
    ListenerError(Kind kind, std::string text, int os_error = 0)
        : KindError(kind, std::move(text)), os_error_(os_error) {}
    int os_error_;
};

}  // namespace vz::socket_activation
