#pragma once
// A refresh with its retries: what a login's first refresh and the refreshes
// of the login in force go through, wherever they run.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "auth/mechanism.hpp"
#include "auth/refresh.hpp"

namespace vz::auth {

// How a refresh pauses between its attempts.
using SleepFor = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Runs `operation` at most five times while it fails with Transient, sleeping
// 500, 1000, 2000 and 4000 ms between attempts (through `sleep`).
boost::asio::awaitable<RefreshOutcome> retry_auth(std::function<boost::asio::awaitable<RefreshOutcome>()> operation,
                                                  SleepFor sleep);

// One refresh of `mechanism` with the retry rule above and nothing else: it
// touches no file, so it may be abandoned at any point.
boost::asio::awaitable<RefreshOutcome> refresh_with_retries(AuthMechanism mechanism, SleepFor sleep);

}  // namespace vz::auth
