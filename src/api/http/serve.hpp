#pragma once
// Serving API connections on a Unix socket with a router.

#include "api/http/router.hpp"
#include "runtime/cancellation_token.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vz::api::http {

// The accept loop over any router: one task per connection, HTTP/1.1 or
// HTTP/2 with prior knowledge, each request carrying the peer's credentials.
boost::asio::awaitable<void> serve_uds(UniqueFd uds, std::shared_ptr<const Router> router,
                                       rt::CancellationToken token);

// Serves one accepted connection until it ends. Failures other than a peer
// leaving are logged at ERROR "failed to serve connection".
boost::asio::awaitable<void> serve_connection(UniqueFd stream, std::shared_ptr<const Router> router,
                                              std::shared_ptr<const UdsConnectInfo> info);

}  // namespace vz::api::http
