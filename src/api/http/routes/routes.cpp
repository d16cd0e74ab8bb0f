/*
 * Maps each method and path of the API to its handler and ties the handlers to one server state.
 * The template makes a separate closure for each route, and the finished router holds them all.
 */
#include "api/http/routes/routes.hpp"

#include "api/http/auth/handlers.hpp"
#include "api/http/routes/handlers.hpp"

namespace vz::api::http {
namespace {

// Binds a handler to the state; every request gets its own copy.
template <auto handler>
Handler with(const UdsServerState& state) {
    // The state is captured by value because the closure outlives the reference it was built from.
    return [state](ApiRequest& request) { return handler(state, request); };
}

}  // namespace

Router router_with_state(UdsServerState state) {
    Router router;
    // Three paths, /auth/login, /login and /enroll-netrc-token, share one login handler, so a
    // change to it affects them all.
    router.route("GET", "/info", with<handle_get_info>(state))
        .route("GET", "/events", with<stream_events>(state))
        .route("GET", "/events/recent", with<recent_events>(state))
        .route("POST", "/admin/tracing/directives", with<replace_log_directives>(state))
        .route("POST", "/admin/experimental/nlb/setup", with<setup_native_linux_builder>(state))
        .route("GET", "/status", with<handle_get_status>(state))
        .route("POST", "/auth/login", with<auth::post_login>(state))
        .route("POST", "/login", with<auth::post_login>(state))
        .route("POST", "/enroll-netrc-token", with<auth::post_login>(state))
        .route("POST", "/auth/logout", with<auth::post_logout>(state))
        .route("POST", "/auth/refresh", with<auth::post_refresh>(state))
        .route("POST", "/auth/bind", with<auth::post_bind>(state))
        .route("POST", "/auth/reset", with<auth::post_reset>(state));
    return router;
}

}  // namespace vz::api::http
