#pragma once
// The accept loop shared by the daemon's Unix-socket servers.

#include "logging/target.hpp"
#include "runtime/cancellation_token.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace vz::api {

// Takes one accepted connection; spawns the named task that serves it.
using OnAccept = std::function<void(UniqueFd)>;

// Accepts on `listener` (a listening Unix stream socket) until `token` fires,
// handing every accepted connection to `on_accept`. A failed accept is logged
// at ERROR on `target` as `failure` (given the error's message) and thrown as
// a report.
boost::asio::awaitable<void> accept_until_cancelled(UniqueFd listener, rt::CancellationToken token,
                                                    const log::Target& target, log::Format<std::string> failure,
                                                    OnAccept on_accept);

}  // namespace vz::api
