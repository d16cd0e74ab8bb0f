/*
 * Turns a request to add a netrc token into a login mechanism, runs the login on the server's
 * shared auth context and maps the outcome to an HTTP status. The body is parsed and wiped first,
 * then brought to the current request type, whose variant selects the mechanism. The login
 * receives that mechanism together with the uid of the asking user.
 */
#include <boost/asio/this_coro.hpp>

#include "api/http/auth/handlers.hpp"
#include "api/http/extract.hpp"
#include "auth/aws.hpp"
#include "auth/context.hpp"
#include "auth/gcp.hpp"
#include "auth/github_action.hpp"
#include "auth/static_token.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"
#include "shared/netrc_token_add_request.hpp"

namespace vz::api::http::auth {
namespace {

constexpr log::Target kLog{"veltrane_zivi::api::http::auth"};
namespace req = shared::netrc_token_add;
namespace va = vz::auth;

// The mechanism for the request; the AWS region's lookup is made here
// already.
boost::asio::awaitable<va::AuthMechanism> mechanism_for(UdsServerState state, shared::NetrcTokenAddRequest request) {
    // Refers into the by-value state, which lives in the coroutine frame, so it stays valid across
    // the co_await in the AWS branch.
    const Url& addr = state.tarnwick_api_addr;
    if (std::holds_alternative<req::Aws>(request.value)) {
        orlimar_ivs::Recorder recorder = state.recorder;
        std::shared_ptr<const va::AwsSources> real_sources;
        va::AwsAuth aws = co_await va::AwsAuth::create(std::move(recorder), addr, va::AuthIntent::UserDriven,
                                                       std::move(real_sources));
        co_return va::AuthMechanism{std::move(aws)};
    }
    if (auto* gcp = std::get_if<req::Gcp>(&request.value))
        co_return va::AuthMechanism{
            va::GcpAuth::create(std::move(gcp->trn), addr, state.recorder, va::AuthIntent::UserDriven)};
    if (auto* github = std::get_if<req::GithubAction>(&request.value))
        co_return va::AuthMechanism{va::GithubAction::create(state.recorder, addr, std::move(github->id_token_url),
                                                             SecretString(std::move(github->id_token_token)))};
    if (auto* gitlab = std::get_if<req::GitlabPipeline>(&request.value))
        co_return va::AuthMechanism{va::StaticToken::create(addr, std::move(gitlab->jwt))};
    // The last alternative has no test of its own: a new kind of request without a branch above
    // would make std::get throw std::bad_variant_access.
    co_return va::AuthMechanism{va::StaticToken::create(addr, std::move(std::get<req::TarnwickToken>(request.value).token))};
}

// The unprivileged user who asked; none: root.
std::optional<uid_t> requester(const ApiRequest& request) {
    // Without connect_info the result is a set optional holding the largest uid_t, not an empty
    // one, so such a request does not count as root.
    return request.connect_info ? request.connect_info->unprivileged_uid() : static_cast<uid_t>(-1);
}

}  // namespace

boost::asio::awaitable<ApiResponse> post_login(UdsServerState state, ApiRequest& request) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the router's own request, which Router::handle awaits at once
    auto body = json_body<shared::NetrcTokenAddRequestWithBackwardsCompat>(request);
    // The body carries the login's secrets in plain text, so it is wiped before the first
    // suspension. The parsed value is used afterwards and must not point into this buffer.
    wipe_buffer(request.body);
    auto span = kLog.info_span("post_login").enter();
    kLog.debug("client requested addition of a new netrc token; validating");
    shared::NetrcTokenAddRequest current = std::move(body).forwards();
    const std::optional<uid_t> user = requester(request);
    // Stands outside the try below: an Error from building the mechanism leaves post_login as an
    // exception and does not become a 400 reply.
    va::AuthMechanism mechanism = co_await mechanism_for(state, std::move(current));
    std::optional<Error> failed;
    try {
        co_await state.auth_context.log_in_with_method(std::move(mechanism), user);
    } catch (const Error& e) {
        // Only Error is kept for the replies below; other exception types pass through to the
        // caller.
        failed = e;
    }
    if (!failed) co_return ApiResponse::empty(200);
    // A user with too many logins under way is told to wait: no failure of
    // the login, nor of the daemon.
    if (failed->find<va::TooManyLogins>()) {
        kLog.debug({log::field("error", failed->display())}, "Login refused");
        co_return ApiResponse::text(429, "Authentication failed: " + failed->display());
    }
    kLog.error({log::field("error", failed->display())}, "Login failure");
    co_return ApiResponse::text(400, "Authentication failed: " + failed->display());
}

}  // namespace vz::api::http::auth
