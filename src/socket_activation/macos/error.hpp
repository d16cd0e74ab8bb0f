#pragma once
// Why one socket could not be taken from the service manager.

#include "error/kind_error.hpp"

namespace vz::socket_activation::macos {

enum class LaunchdSocketFailure { InvalidCstr, UnknownSocket, NotUnderLaunchd, AlreadyActivated, TooManySockets, Unknown };

class LaunchdSocketError : public KindError<LaunchdSocketError, LaunchdSocketFailure> {
public:
    explicit LaunchdSocketError(Kind kind, int code = 0);
};

}  // namespace vz::socket_activation::macos
