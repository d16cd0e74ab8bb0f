#pragma once
// Why one socket could not be taken from the service manager.

#include "error/kind_error.hpp"

namespace vz::socket_activation::macos {

enum class ErrorKind { InvalidCstr, UnknownSocket, NotUnderLaunchd, AlreadyActivated, TooManySockets, Unknown };

class Error : public KindError<ErrorKind> {
public:
    using Kind = ErrorKind;

    explicit Error(Kind kind, int code = 0);
};

}  // namespace vz::socket_activation::macos
