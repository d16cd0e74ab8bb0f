#pragma once
// Why the daemon's listening sockets could not be set up.

#include "error/kind_error.hpp"
#include "socket_activation/macos/error.hpp"

#include <string>

namespace vz::socket_activation {

enum class ErrorKind { Io, NoParent, MacOS, Systemd, InUse };

class Error : public KindError<ErrorKind> {
public:
    using Kind = ErrorKind;

    // "Listener acquisition Io error in {operation}: Os { code: …, message: "…" }"
    static Error io(std::string operation, int os_error);
    static Error no_parent();
    static Error mac_os(const macos::Error& inner);
    // "{path} is in use: a running daemon accepts connections on it"
    static Error in_use(const std::string& path);

    // The system error of an Io error.
    int os_error() const noexcept { return os_error_; }

private:
    Error(Kind kind, std::string text, int os_error = 0) : KindError(kind, std::move(text)), os_error_(os_error) {}
    int os_error_;
};

}  // namespace vz::socket_activation
