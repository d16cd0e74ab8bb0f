/*
 * Builds a mechanism around a token handed in by the caller and refreshes it by having the service
 * check that same token. create looks only at the token's form and throws before an object exists.
 * refresh_once passes the held token to refresh_stored_token, which comes back to display and
 * mechanism_error here to word a failure and to decide whether it is worth retrying.
 */
#include "auth/static_token.hpp"

#include <fmt/format.h>

#include "auth/token_check.hpp"
#include "auth/token_validation.hpp"
#include "error/error.hpp"
#include "logging/target.hpp"

namespace vz::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::auth::static_token"};
}

namespace static_token {

std::string display(TokenError error) {
    switch (error) {
        case TokenError::ContainsWhitespace: return "Tokens cannot contain whitespace";
        case TokenError::TooLong: return fmt::format("Token is longer than {}", kMaxTokenLength);
        case TokenError::Internal: return "Internal error validating the token, check veltrane-zivi logs";
        case TokenError::Invalid: return "The token is not valid";
    }
    // Reached only when error holds none of the enumerators; the switch has no default label, so
    // compilers can warn about an enumerator left out.
    return "The token is not valid";
}

std::string_view debug_form(TokenError error) noexcept {
    switch (error) {
        case TokenError::ContainsWhitespace: return "ContainsWhitespace";
        case TokenError::TooLong: return "TooLong";
        case TokenError::Internal: return "Internal";
        case TokenError::Invalid: return "Invalid";
    }
    return "Invalid";
}

AuthMechanismError mechanism_error(TokenError error) noexcept {
    return error == TokenError::Internal ? AuthMechanismError::Transient : AuthMechanismError::Permanent;
}

}  // namespace static_token

StaticToken StaticToken::create(const Url& tarnwick_api_addr, std::string token) {
    auto span = kLog.info_span("new").enter();
    kLog.debug("validating netrc token");
    // Wrapped before the check, so that a refused token is already held by a SecretString when the
    // throw unwinds.
    SecretString secret(std::move(token));
    switch (check_token(secret.expose())) {
        case TokenFault::ContainsWhitespace:
            throw Error::from(StaticTokenRefusal(static_token::TokenError::ContainsWhitespace));
        case TokenFault::TooLong: throw Error::from(StaticTokenRefusal(static_token::TokenError::TooLong));
        // An empty token arrives here too, as check_token finds no fault in it; the service first
        // judges it at a refresh.
        case TokenFault::None: break;
    }
    return StaticToken(tarnwick_api_addr, SecretText(std::move(secret)));
}

boost::asio::awaitable<RefreshOutcome> StaticToken::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    // The token is passed by reference, so this object must outlive the awaited refresh.
    co_return co_await refresh_stored_token(kLog, tarnwick_api_addr_, token_.secret(), check_lines_);
}

std::string StaticToken::debug() const {
    return fmt::format("StaticToken {{ tarnwick_api_addr: {}, token: {} }}", tarnwick_api_addr_.debug(), token_.debug());
}

}  // namespace vz::auth
