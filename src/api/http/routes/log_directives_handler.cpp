/*
 * Lets root swap the running daemon's log directives through a JSON request. The body is read into
 * a record by the shape declared here, the peer's identity is checked, and the daemon state then
 * applies the directives or returns the reason it refused them.
 */
#include "api/http/extract.hpp"
#include "api/http/log_target.hpp"
#include "api/http/routes/handlers.hpp"
#include "json/record.hpp"
#include "util/debug.hpp"

namespace vz::json {
template <>
struct Read<api::http::LogDirectivesRequest> {
    static constexpr auto shape = record<api::http::LogDirectivesRequest>(
        "LogDirectivesRequest", field("directives", &api::http::LogDirectivesRequest::directives));
};
}  // namespace vz::json

namespace vz::api::http {

boost::asio::awaitable<ApiResponse> replace_log_directives(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto body = json_body<LogDirectivesRequest>(request);
    // The text for the span is made here because the directives are moved away further down.
    auto span = kLog.info_span("replace_log_directives", {log::field("directives", vz::debug(body.directives))});
    auto entered = span.enter();
    const UdsConnectInfo& info = *request.connect_info;
    // This must stay ahead of the call into the daemon state, which is what changes the
    // directives.
    if (!info.is_root()) {
        kLog.warn({log::field("info.peer_cred", info.peer_cred_debug())},
                  "Non-root user attempted to replace daemon's log directives");
        throw Error("Only the root user may replace the daemon's log directives at runtime.");
    }
    auto refused = co_await state.daemon_state->replace_log_directives(std::move(body.directives));
    // A value here is the refusal's text, sent back with status 400; no value means success.
    if (refused) co_return ApiResponse::text(400, std::move(*refused));
    kLog.info("Replaced log directives");
    co_return ApiResponse::empty(200);
}

}  // namespace vz::api::http
