#pragma once
// Test support: a started authentication worker as the daemon runs it (except
// that it does not pause between the attempts of a refresh), over a loopback
// fake of the service, a telemetry client writing its events to <dir>/events,
// and the daemon state in `dir`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/context.hpp"
#include "auth/worker/worker.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/channel.hpp"
#include "state/vnixd_state.hpp"
#include "tarnwick_client/fake_service.hpp"

namespace vz::auth::testing {

using tarnwick_client::testing::FakeService;

// Where the worker's status changes go: to the test body, or taken and
// dropped in the background as the configuration broker would.
enum class StatusUpdates { ToBody, Drained };

// What a test body works with while the worker runs.
struct RunningWorker {
    FakeService& service;
    // The defaults, with the fake service's address as the service API.
    ServiceEndpoints endpoints;
    orlimar_ivs::Recorder recorder;
    std::shared_ptr<const state::VnixdStateInner> state;
    rt::CancellationToken cancel;
    AuthContext context;
    // Empty when the updates are drained.
    std::optional<rt::Receiver<AuthStatus>> status;
};

using AcceptTokens = std::function<void(FakeService&)>;
using WorkerBody = std::function<boost::asio::awaitable<void>(RunningWorker&)>;

// On a fresh runtime: starts the fake service (`accept_tokens` tells it which
// tokens it accepts), the telemetry client and the worker, runs `body`, then
// cancels the worker, waits for it and lets the telemetry client finish.
void run_with_auth_worker(const std::filesystem::path& dir, const AcceptTokens& accept_tokens,
                          StatusUpdates updates, const WorkerBody& body);

}  // namespace vz::auth::testing
