#include "api/http/auth/handlers.hpp"
#include "auth/context.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"

namespace vz::api::http::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::api::http::auth"};
}

boost::asio::awaitable<ApiResponse> post_logout(UdsServerState state, ApiRequest&) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("post_logout").enter();
    std::optional<Error> failed;
    try {
        co_await state.auth_context.clear_method_and_logout();
    } catch (const Error& e) {
        failed = e;
    }
    if (!failed) co_return ApiResponse::empty(200);
    if (failed->find<vz::auth::DaemonStopping>()) co_return ApiResponse::text(503, failed->display());
    // Refused as an overtaken login is: nothing went wrong.
    if (failed->find<vz::auth::Overtaken>()) co_return ApiResponse::text(400, failed->display());
    throw std::move(*failed);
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
