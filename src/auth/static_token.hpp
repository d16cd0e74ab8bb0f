#pragma once
// A service token the user supplied (also a GitLab pipeline's JWT, used as is).

#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "auth/secret_text.hpp"
#include "error/error.hpp"
#include "logging/repeated_lines.hpp"
#include "util/url.hpp"

namespace vz::auth {

namespace static_token {
enum class TokenError { ContainsWhitespace, TooLong, Internal, Invalid };
// "Tokens cannot contain whitespace", "Token is longer than 4096", …
std::string display(TokenError error);
std::string_view debug_form(TokenError error) noexcept;
// The mapping a refresh applies: Internal is worth retrying, the rest not.
AuthMechanismError mechanism_error(TokenError error) noexcept;
}  // namespace static_token

class StaticToken {
public:
    // Checks the token's form (no network); throws vz::Error caused by
    // static_token::TokenError (ContainsWhitespace or TooLong).
    static StaticToken create(const Url& tarnwick_api_addr, std::string token);

    // The same token once the service accepted it; no refresh period.
    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    const Url& tarnwick_api_addr() const noexcept { return tarnwick_api_addr_; }
    const SecretText& token() const noexcept { return token_; }
    std::string debug() const;

private:
    StaticToken(Url addr, SecretText token) : tarnwick_api_addr_(std::move(addr)), token_(std::move(token)) {}
    Url tarnwick_api_addr_;
    SecretText token_;
    // The failures of this login's token checks, each kind logged at most
    // once in a while; its copies share them.
    std::shared_ptr<log::RepeatedLines> check_lines_ = std::make_shared<log::RepeatedLines>();
};

// The thrown form of a static-token refusal.
struct StaticTokenRefusal : TypedError<StaticTokenRefusal> {
    explicit StaticTokenRefusal(static_token::TokenError error)
        : TypedError(static_token::display(error)), error(error) {}
    static_token::TokenError error;
};

}  // namespace vz::auth
