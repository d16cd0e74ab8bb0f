#include "api/http/auth/handlers.hpp"
#include "api/http/extract.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "model/customer_name/customer_name.hpp"
#include "shared/bind_request.hpp"
#include "state/binding/binding.hpp"

namespace vz::api::http::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::api::http::auth"};

// The customer binding and the login in force are the machine's: only root
// changes them.
void require_root(const ApiRequest& request, const char* refusal) {
    if (!request.connect_info || !request.connect_info->is_root()) throw Error(refusal);
}

}  // namespace

boost::asio::awaitable<ApiResponse> post_bind(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto body = json_body<shared::BindRequest>(request);
    auto span = kLog.info_span("post_bind").enter();
    // Any user may log the machine out; binding it then to another customer
    // would have root's own logins refused until root resets.
    require_root(request,
                 "Binding the installation to a customer decides which logins the machine accepts, which can only be "
                 "performed by the root user.");
    const model::CustomerName name = with_context("the requested binding is invalid",
                                                  [&] { return model::CustomerName::create(body.customer_name); });
    co_await vz::state::bind(*state.daemon_state, name);
    co_return ApiResponse::empty(200);
}

boost::asio::awaitable<ApiResponse> post_reset(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto span = kLog.info_span("post_reset").enter();
    require_root(request,
                 "Resetting authentication logs out the session and clears the customer binding, which can only be "
                 "performed by the root user. Non-root users can log out with `veltrane-zivi auth logout`.");
    if (state.auth_context.stopping()) co_return ApiResponse::text(503, vz::auth::DaemonStopping("reset").display());
    const bool unbound = co_await vz::state::unbind(*state.daemon_state);
    bool stopped_first = false;
    try {
        co_await state.auth_context.clear_method_and_logout();
    } catch (const Error& e) {
        if (!e.find<vz::auth::DaemonStopping>()) {
            // The binding goes first: the answer says that it is gone.
            if (unbound) throw e.context("the customer binding was removed, but the log-out failed");
            throw;
        }
        stopped_first = true;
    }
    if (stopped_first)
        co_return ApiResponse::text(
            503, "the daemon is stopping; the customer binding was removed, but the log-out was not carried out");
    co_return ApiResponse::empty(200);
}

}  // namespace vz::api::http::auth
