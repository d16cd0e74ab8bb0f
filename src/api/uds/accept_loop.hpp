#pragma once
// The accept loop shared by the daemon's Unix-socket servers. No peer can end
// it: accept failures that a peer can cause (running out of descriptors or
// memory, a connection aborted before it was taken) are retried after a short
// pause, and what peers other than root may hold open is bounded.

#include "api/uds/connection_limits.hpp"
#include "api/uds/peer.hpp"
#include "logging/target.hpp"
#include "runtime/cancellation_token.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace vz::api {

// One admitted connection; it counts against its peer until destroyed.
struct Accepted {
    UniqueFd fd;
    std::optional<PeerCred> peer;
    ConnectionSlot slot;
};

// Takes one admitted connection; spawns the named task that serves it.
using OnAccept = std::function<void(Accepted)>;

// Accepts on `listener` (a listening Unix stream socket) until `token` fires,
// handing every connection `limits` admit to `on_accept` and closing the
// others at once. A failed accept is logged at ERROR on `target` as `failure`
// (given the error's message; at most one line per few seconds, with the
// number of failures in between); a transient one is retried after a short
// pause, any other is thrown as a report.
boost::asio::awaitable<void> accept_until_cancelled(UniqueFd listener, rt::CancellationToken token,
                                                    ConnectionLimits limits, const log::Target& target,
                                                    log::Format<std::string> failure, OnAccept on_accept);

}  // namespace vz::api
