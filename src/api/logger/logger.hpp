#pragma once
// The logger socket: nix-daemon writes its JSON log here, one object per
// line; build results and hash mismatches become API events on the daemon's
// event broadcast.

#include "api/logger/log_line.hpp"
#include "platform/os/memory.hpp"
#include "runtime/cancellation_token.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vz::api::logger {

// The longest line a connection may send; a longer one is skipped with a
// warning, and the lines after it are read.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// The accept loop (the daemon runs it as the task "uds-log-worker"): serves
// every connection on `listener` (a listening Unix stream socket) in a task of
// its own, as many as the logger's limits admit (nix-daemon, as root, is never
// refused). Returns when `token` fires; throws the report of an accept
// failure that is not transient (those are retried).
boost::asio::awaitable<void> start_uds_log_worker(UniqueFd listener, rt::CancellationToken token, EventSender sender);

// Reads one connection's lines until it ends, fails or `token` fires;
// `memory` (may be null) hears of the read storage given up after long lines.
boost::asio::awaitable<void> handle_connection(UniqueFd stream, EventSender sender, rt::CancellationToken token,
                                               std::shared_ptr<platform::MemoryReturn> memory);

}  // namespace vz::api::logger
