#include "api/http/routes.hpp"

#include "api/http/handlers.hpp"

namespace vz::api::http {
namespace {

// Binds a handler to the state; every request gets its own copy.
template <auto handler>
Handler with(const UdsServerState& state) {
    return [state](ApiRequest& request) { return handler(state, request); };
}

}  // namespace

Router router_with_state(UdsServerState state) {
    Router router;
    router.route("GET", "/info", with<handle_get_info>(state))
        .route("GET", "/events", with<stream_events>(state))
        .route("GET", "/events/recent", with<recent_events>(state))
        .route("POST", "/admin/tracing/directives", with<replace_log_directives>(state));
    return router;
}

}  // namespace vz::api::http
