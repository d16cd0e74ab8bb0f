#pragma once
// The authentication worker: the task "auth-worker" that restores the login
// at start-up, refreshes the token on a timer, adopts the logins whose first
// refresh the handle made and carries out log-outs. Every refresh with its
// retries (the restored login's, the timer's) runs on a task of its own,
// which the worker adopts when it ends and a login or log-out abandons, so
// the worker never waits for the service. It checks each new token against
// the customer binding, stores it (token file, netrc), tells the
// configuration broker and hands telemetry the owner's identity on a task of
// its own. Also the handle's constructor that starts it.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_status.hpp"
#include "auth/aws.hpp"
#include "auth/context.hpp"
#include "auth/retry.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "state/vnixd_state.hpp"

namespace vz::auth {

// Where the AWS and GCP mechanisms the worker builds look (tests point them at
// loopback) and how refreshes pause between attempts, the worker's and the
// logins' (tests pass one that returns at once); the defaults are the real
// sources and the runtime's timer.
struct AuthWorkerOptions {
    std::shared_ptr<const AwsSources> aws_sources;
    std::string gcp_metadata_base = std::string(kGcpMetadataBase);
    SleepFor sleep = [](std::chrono::milliseconds delay) { return rt::sleep(delay); };
};

// Chooses the provisional mechanism (Unknown from a usable token file, else
// LoggedOut), spawns "auth-worker" and returns the handle with its join handle.
boost::asio::awaitable<std::pair<AuthContext, rt::JoinHandle<void>>> create_auth_context(
    ServiceEndpoints endpoints, orlimar_ivs::Recorder events, std::shared_ptr<const state::VnixdStateInner> state,
    rt::Sender<AuthStatus> auth_status_changed, rt::CancellationToken cancel_token, AuthWorkerOptions options = {});

}  // namespace vz::auth
