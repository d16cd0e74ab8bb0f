/*
 * Spawns a task that owns the Unix socket descriptor and serves it through a router built from the
 * server state.
 */
#include "api/http/uds_worker.hpp"

#include "api/http/log_target.hpp"
#include "api/http/routes.hpp"
#include "api/http/serve.hpp"

namespace vz::api::http {

rt::JoinHandle<void> start_uds_worker(UniqueFd uds, UdsServerState state) {
    auto span = kLog.info_span("start_uds_worker", {log::field("uds", uds.get())});
    auto entered = span.enter();
    // Copied out first, because the next statement moves state into the router.
    auto token = state.cancel_token;
    auto router = std::make_shared<const Router>(router_with_state(std::move(state)));
    return rt::spawn("uds-client-worker", serve_uds(std::move(uds), std::move(router), std::move(token)));
}

}  // namespace vz::api::http
