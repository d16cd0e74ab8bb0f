#pragma once
// The handles every API handler shares; copied per request (a copy shares
// every handle).

#include "auth/context.hpp"
#include "auth/tarnwick_token.hpp"
#include "log_memory/bounded_deque.hpp"
#include "logging/repeated_line.hpp"
#include "logging/repeated_lines.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation_token.hpp"
#include "shared/response_events.hpp"
#include "state/vnixd_state.hpp"
#include "util/url.hpp"

#include <filesystem>
#include <memory>

// Declared only: latest_version.cpp is the one place that calls the check.
namespace vz {
class VersionCheck;
}

namespace vz::api::http {

struct UdsServerState {
    Url tarnwick_api_addr;
    rt::BroadcastSender<shared::ResponseEvents> event_sender;
    auth::AuthContext auth_context;
    orlimar_ivs::Recorder recorder;
    std::shared_ptr<const state::VnixdStateInner> daemon_state;
    rt::CancellationToken cancel_token;
    log_memory::Memory log_memory;
    std::shared_ptr<VersionCheck> version_check;
    // The directory of the Nix programs the daemon runs (its --nix-bin).
    std::filesystem::path nix_bin;
    // The token file as /status last read it.
    std::shared_ptr<auth::TokenFileCache> token_file = std::make_shared<auth::TokenFileCache>();
    // Clients of /events that lag, all together: one line per few seconds
    // with the messages they missed since the last.
    std::shared_ptr<log::RepeatedLine> lagging_streams = std::make_shared<log::RepeatedLine>();
    // The lines any client can make the handlers log over and over (the
    // failures of /status, say), each kind throttled apart: the server's
    // own, made and gone with it.
    std::shared_ptr<log::RepeatedLines> repeated_lines = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::api::http
