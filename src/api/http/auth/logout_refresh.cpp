#include "api/http/auth/handlers.hpp"
#include "logging/target.hpp"

namespace vz::api::http::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::api::http::auth"};
}

boost::asio::awaitable<ApiResponse> post_logout(UdsServerState state, ApiRequest&) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("post_logout").enter();
    std::optional<ApiResponse> stopping;
    try {
        co_await state.auth_context.clear_method_and_logout();
    } catch (const Error& e) {
        if (!e.find<vz::auth::DaemonStopping>()) throw;
        stopping = ApiResponse::text(503, e.display());
    }
    if (stopping) co_return std::move(*stopping);
    co_return ApiResponse::empty(200);
}

boost::asio::awaitable<ApiResponse> post_refresh(UdsServerState state, ApiRequest&) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("post_refresh").enter();
    auto body = [](orlimar_ivs::Recorder txn) -> boost::asio::awaitable<bool> {
        std::optional<orlimar_ivs::Json> no_properties;
        co_await txn.record("Auth refresh triggered", std::move(no_properties));
        co_return true;
    };
    co_await state.recorder.in_configuration_txn(std::move(body));
    co_return ApiResponse::json("{}");
}

}  // namespace vz::api::http::auth
