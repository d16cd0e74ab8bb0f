#pragma once
// The check shared by the static-token and stored-token mechanisms: the
// service's token status of a token, or why it was refused.

#include <memory>
#include <optional>
#include <variant>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "auth/static_token.hpp"
#include "logging/repeated_lines.hpp"
#include "logging/target.hpp"
#include "util/url.hpp"

namespace vz::auth {

// Logs under `log` (a mechanism's own target), the check's failures through
// `lines` (the mechanism's). Invalid when the service refused the token,
// Internal for any other failure.
boost::asio::awaitable<std::variant<AuthRefreshResult, static_token::TokenError>> validate_stored_token(
    const log::Target& log, Url tarnwick_api_addr, const SecretString& token, std::shared_ptr<log::RepeatedLines> lines);

// One refresh of a mechanism that holds a fixed token: the token's status, or
// the refusal logged as "Failure refreshing a static Tarnwick token".
boost::asio::awaitable<RefreshOutcome> refresh_stored_token(const log::Target& log, Url tarnwick_api_addr,
                                                            const SecretString& token,
                                                            std::shared_ptr<log::RepeatedLines> lines);

}  // namespace vz::auth
