#include "api/http/routes/uds_worker.hpp"

#include "api/http/log_target.hpp"
#include "api/http/routes/routes.hpp"
#include "api/http/serve.hpp"

#include <chrono>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

// What the API socket's peers may hold. A user's tools hold a few connections
// at a time (an event stream, a command's requests), so no real machine comes
// near these; together they stay far below the daemon's descriptors, and root
// is never refused.
constexpr ConnectionLimits kApiConnectionLimits{.per_user = 128, .total = 512};
// Every client sends its request head at once; this only ends connections
// that hold a place without asking for anything.
constexpr auto kRequestHeadTimeout = 30s;

}  // namespace

rt::JoinHandle<void> start_uds_worker(UniqueFd uds, UdsServerState state) {
    auto span = kLog.info_span("start_uds_worker", {log::field("uds", uds.get())});
    auto entered = span.enter();
    auto token = state.cancel_token;
    auto router = std::make_shared<const Router>(router_with_state(std::move(state)));
    return rt::spawn("uds-client-worker", serve_uds(std::move(uds), std::move(router), std::move(token),
                                                    ServeLimits{kApiConnectionLimits, kRequestHeadTimeout}));
}

}  // namespace vz::api::http
