#pragma once
// The authentication worker: the task "auth-worker" that restores the login
// at start-up, refreshes the token on a timer with retries (the fetch of a
// mechanism whose address a user chose, at a tick or for the restored login,
// runs on a task of its own, which the worker adopts when it ends and a new
// login abandons), checks each new token against the customer binding, stores
// it (token file, netrc), tells the configuration broker and hands telemetry
// the owner's identity on a task of its own; and the handle's constructor that
// starts it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_status.hpp"
#include "auth/aws.hpp"
#include "auth/context.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "state/vnixd_state.hpp"

namespace vz::auth {

// How the worker pauses between attempts of one refresh.
using SleepFor = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Where the AWS and GCP mechanisms the worker builds look (tests point them at
// loopback) and how it pauses between attempts (tests pass one that returns at
// once); the defaults are the real sources and the runtime's timer.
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

// Runs `operation` at most five times while it fails with Transient, sleeping
// 500, 1000, 2000 and 4000 ms between attempts (through `sleep`).
boost::asio::awaitable<RefreshOutcome> retry_auth(std::function<boost::asio::awaitable<RefreshOutcome>()> operation,
                                                  SleepFor sleep);

// One refresh of `mechanism` with the retry rule above and nothing else: it
// touches no file, so it may be abandoned at any point.
boost::asio::awaitable<RefreshOutcome> refresh_with_retries(AuthMechanism mechanism, SleepFor sleep);

}  // namespace vz::auth
