#include "api/http/routes/uds_worker.hpp"

#include "api/http/log_target.hpp"
#include "api/http/routes/routes.hpp"
#include "api/http/serve.hpp"

#include <sys/resource.h>

#include <chrono>

namespace vz::api::http {
namespace {

using namespace std::chrono_literals;

// The most the API socket's peers may hold. A user's tools hold a few
// connections at a time (an event stream, a command's requests), so no real
// machine comes near these; root is never refused.
constexpr ConnectionLimits kMostApiConnections{.per_user = 128, .total = 512};
// Of the descriptors the daemon may open, those kept for its own work (files,
// watchers, nix-daemon and its clients, outbound connections) whatever peers
// hold: a quarter, and at least this many.
constexpr std::size_t kLeastOwnDescriptors = 128;

// The caps under the daemon's open-files limit as it is now.
ConnectionLimits api_connection_limits() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostApiConnections;
    const auto open_files = static_cast<std::size_t>(limit.rlim_cur);
    const auto caps = connection_limits_for(open_files, std::max(kLeastOwnDescriptors, open_files / 4),
                                            kMostApiConnections);
    kLog.debug({log::field("open_files", open_files), log::field("per_user", caps.per_user),
                log::field("total", caps.total)},
               "API connection caps");
    return caps;
}
// What the API's peers may hold for requests that have not ended: a user's
// requests are a few KiB, the largest body 2 MiB.
constexpr ShareLimits kRequestBytes{.per_user = 32 * 1024 * 1024, .total = 128 * 1024 * 1024};
// Every client sends its request head at once; this only ends connections
// that hold a place without asking for anything.
constexpr auto kRequestHeadTimeout = 30s;

}  // namespace

rt::JoinHandle<void> start_uds_worker(UniqueFd uds, UdsServerState state, std::shared_ptr<RepliesOwed> replies) {
    auto span = kLog.info_span("start_uds_worker", {log::field("uds", uds.get())});
    auto entered = span.enter();
    auto token = state.cancel_token;
    auto router = std::make_shared<const Router>(router_with_state(std::move(state)));
    return rt::spawn("uds-client-worker",
                     serve_uds(std::move(uds), std::move(router), std::move(token),
                               ServeLimits{api_connection_limits(), kRequestBytes, kRequestHeadTimeout},
                               std::move(replies)));
}

}  // namespace vz::api::http
