#pragma once
// Why the daemon's listening sockets could not be set up.

#include "socket_activation/macos/error.hpp"

#include <exception>
#include <string>

namespace vz::socket_activation {

class Error : public std::exception {
public:
    enum class Kind { Io, NoParent, MacOS, Systemd };

    // "Listener acquisition Io error in {operation}: Os { code: …, message: "…" }"
    static Error io(std::string operation, int os_error);
    static Error no_parent();
    static Error mac_os(const macos::Error& inner);

    Kind kind() const noexcept { return kind_; }
    // The system error of an Io error.
    int os_error() const noexcept { return os_error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error(Kind kind, std::string text, int os_error = 0) : kind_(kind), text_(std::move(text)), os_error_(os_error) {}
    Kind kind_;
    std::string text_;
    int os_error_;
};

}  // namespace vz::socket_activation
