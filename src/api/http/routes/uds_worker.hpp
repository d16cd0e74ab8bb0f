#pragma once
// The API server on the daemon's Unix socket.

#include "api/http/replies_owed.hpp"
#include "api/http/server_state.hpp"
#include "runtime/spawn.hpp"
#include "util/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vz::api::http {

// Spawns the task "uds-client-worker" serving the listening socket `uds`
// with the API's routes until the state's token fires (success) or an accept
// fails (the task's error). The replies owed to the requests read are
// counted in `replies` (when given), whose finish() the daemon's stop awaits.
rt::JoinHandle<void> start_uds_worker(UniqueFd uds, UdsServerState state,
                                      std::shared_ptr<RepliesOwed> replies = nullptr);

}  // namespace vz::api::http
