#pragma once
// Serving API connections on a Unix socket with a router.

#include "api/http/replies_owed.hpp"
#include "api/http/router.hpp"
#include "api/uds/connection_limits.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/time.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vz::api::http {

// What the peers of one socket may hold.
struct ServeLimits {
    ConnectionLimits connections;
    // Bytes held for requests that have not ended and for their replies, by
    // user (see RequestBudget). A reply that would go past them is answered
    // 503 instead; an event stream whose next piece would, ends there.
    ShareLimits request_bytes;
    // How long a connection may wait without a complete request: from its
    // start, and from the end of each reply to the next request. It ends
    // when this passes (an HTTP/2 connection: when this passes with no
    // request open; a stream whose request is not complete this long after
    // it began is reset). An HTTP/1.1 reply must be taken within it too, and
    // an HTTP/2 connection ends when it passes while the peer takes nothing
    // of the replies it holds; an event stream is not limited (a client that
    // lags loses events).
    rt::Duration request_head_timeout;
};

// The accept loop over any router: one task per connection, HTTP/1.1 or
// HTTP/2 with prior knowledge, each request carrying the peer's credentials
// and owed its reply in `replies` (when given). Root's connections are served
// on the runtime's workers, every other peer's on the peers' thread.
boost::asio::awaitable<void> serve_uds(UniqueFd uds, std::shared_ptr<const Router> router,
                                       rt::CancellationToken token, ServeLimits limits,
                                       std::shared_ptr<RepliesOwed> replies = nullptr);

// Serves one accepted connection until it ends, its requests counted against
// nothing shared. Failures other than a peer
// leaving are logged at ERROR "failed to serve connection" (at most one line
// per few seconds, with the number of failures since). A request whose
// client leaves before its reply is abandoned: its handler is cancelled.
boost::asio::awaitable<void> serve_connection(UniqueFd stream, std::shared_ptr<const Router> router,
                                              std::shared_ptr<const UdsConnectInfo> info,
                                              rt::Duration request_head_timeout);

}  // namespace vz::api::http
