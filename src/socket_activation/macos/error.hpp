#pragma once
// Why one socket could not be taken from the service manager.

#include <exception>
#include <string>

namespace vz::socket_activation::macos {

class Error : public std::exception {
public:
    enum class Kind { InvalidCstr, UnknownSocket, NotUnderLaunchd, AlreadyActivated, TooManySockets, Unknown };

    explicit Error(Kind kind, int code = 0);
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Kind kind_;
    std::string text_;
};

}  // namespace vz::socket_activation::macos
