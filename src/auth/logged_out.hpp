#pragma once
// No login at all: every refresh fails for good, without a request.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"

namespace vz::auth {

class LoggedOut {
public:
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;
    std::string debug() const { return "LoggedOut"; }
};

}  // namespace vz::auth
