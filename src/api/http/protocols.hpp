#pragma once
// Serving one accepted API connection in the protocol its first bytes name.
// Internal to the connection server.

#include "api/http/replies_owed.hpp"
#include "api/http/request_budget.hpp"
#include "api/http/router.hpp"
#include "logging/repeated_line.hpp"
#include "runtime/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vz::api::http {

using Socket = boost::asio::local::stream_protocol::socket;

// The connection preface of HTTP/2 with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The connection's socket is in non-blocking mode: what it can give or take
// at once is read or written at once, and only the rest is awaited, so that a
// request or reply that fits its buffer costs no trip through the event loop
// (and no hop to another worker thread). This waits until it has something to
// read; throws when the wait fails (or is cancelled).
boost::asio::awaitable<void> readable(Socket& socket);
// Completes once the peer has closed the connection, as the descriptor
// confirms (a wake-up for anything else waits on); throws when it broke or
// the wait failed. It waits for the hang-up alone, which data arriving does
// not wake, and a peer that only shut down its sending side is still there
// for its reply.
boost::asio::awaitable<void> peer_closed(Socket& socket);
// The same as readable, unless `deadline` passes first: then false.
boost::asio::awaitable<bool> readable_before(Socket& socket, rt::Clock::time_point deadline);

// Never completes by itself; cancellable. A timer's wait, which a dropped
// task's end takes with its frame (a wait on a token the frame itself holds
// would keep the frame, and what it holds, for good).
boost::asio::awaitable<void> wait_for_good(Socket::executor_type executor);

// Why serving a connection or one of its requests failed, for the log; none
// when the peer just left or the work was cancelled.
std::optional<std::string> serve_failure_text(const std::exception_ptr& failure);
// Logs `what` at ERROR with the failure's `error` (and the connection's task
// when known). A peer can cause these at will: at most one line per few
// seconds passes `failures`, which a server shares between all its
// connections, with the number of failures since the last one.
void log_serve_failure(log::RepeatedLine& failures, std::string_view what, std::string_view error,
                       std::string_view task = {});

// What a request is answered when its reply, or its body, would go past what
// its user may hold.
ApiResponse over_share_reply();
// Counts the reply's body against the connection until it has been taken
// (see HeldRequestBytes::give_back_reply): a body that would go past its
// user's share is dropped and the reply becomes over_share_reply(), whose few
// bytes are not counted. What was taken.
std::size_t hold_reply(HeldRequestBytes& held, ApiResponse& reply);

// When a connection that has not sent a complete request head gives up on it.
struct HeadDeadline {
    rt::Clock::time_point first;  // for the first request (from the connection's start)
    rt::Duration after_reply;     // for every later one, from the end of the reply before it
};

// HTTP/1.1 with keep-alive; `buffer` holds the bytes already read. Request
// bodies count against `budget`, and the replies owed against `replies`
// (each when there is one). What the connection's acceptance owed,
// `accepted`, is paid once its first request is owed instead, or it ends.
boost::asio::awaitable<void> serve_http1(Socket& socket, boost::beast::flat_buffer& buffer, const Router& router,
                                         std::shared_ptr<const UdsConnectInfo> info, HeadDeadline deadline,
                                         std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies,
                                         std::optional<RepliesOwed::Owed> accepted);

// HTTP/2; `received` holds the bytes already read (the preface at least).
// With no request open, the connection lasts until `deadline.first`, then
// until `deadline.after_reply` past the end of its last request. The socket
// is closed when this ends, though the requests' coroutines may run on.
// Request heads and bodies count against `budget`, and the replies owed
// against `replies` (each when there is one), `accepted` as for HTTP/1.1;
// requests that fail are logged through `failures`.
boost::asio::awaitable<void> serve_http2(Socket socket, std::string received, std::shared_ptr<const Router> router,
                                         std::shared_ptr<const UdsConnectInfo> info, HeadDeadline deadline,
                                         std::shared_ptr<RequestBudget> budget, std::shared_ptr<RepliesOwed> replies,
                                         std::optional<RepliesOwed::Owed> accepted,
                                         std::shared_ptr<log::RepeatedLine> failures);

}  // namespace vz::api::http
