/*
 * Builds a mechanism from the token found in a file and refreshes it by having the service check
 * that same token. try_new returns read failures and form faults as an UnknownTokenError value, so
 * callers must look at which alternative they got. Once built, the object keeps its token:
 * refresh_once does not read the file again.
 */
#include "auth/unknown.hpp"

#include <fmt/format.h>

#include "auth/tarnwick_token.hpp"
#include "auth/token_check.hpp"
#include "auth/token_validation.hpp"
#include "logging/target.hpp"
#include "util/debug.hpp"

namespace vz::auth {
namespace {
constexpr log::Target kLog{"veltrane_zivi::auth::unknown"};
}

std::string UnknownTokenError::display() const {
    // A read failure takes precedence over kind, which try_new sets to Invalid in that case merely
    // to fill the field.
    if (read_failure)
        return fmt::format("Failed to read a token from {}: {}", debug_quoted(read_failure->first.native()),
                           read_failure->second.debug());
    return static_token::display(kind);
}

std::string UnknownTokenError::debug() const {
    if (read_failure)
        return fmt::format("ReadToken({}, {})", debug_quoted(read_failure->first.native()), read_failure->second.debug());
    return std::string(static_token::debug_form(kind));
}

boost::asio::awaitable<std::variant<Unknown, UnknownTokenError>> Unknown::try_new(Url tarnwick_api_addr,
                                                                                  std::filesystem::path token_file) {
    auto span = kLog.info_span("try_new").enter();
    std::optional<SecretString> token;
    try {
        // The path is copied, not moved, because the handler below still needs it for its report.
        token = co_await current_tarnwick_token(token_file);
    } catch (const Error& e) {
        co_return UnknownTokenError{static_token::TokenError::Invalid, std::pair(token_file, e)};
    }
    // No token means that the file is missing or was refused as not being a plain file; both end
    // as a bare Invalid, without a path.
    if (!token) co_return UnknownTokenError{static_token::TokenError::Invalid, std::nullopt};
    // The text was trimmed when read, so white space found now lies inside it: "ab" plus a newline
    // passes as "ab", while "a b" is refused. A blank file gives an empty token, which passes.
    switch (check_token(token->expose())) {
        case TokenFault::ContainsWhitespace:
            co_return UnknownTokenError{static_token::TokenError::ContainsWhitespace, std::nullopt};
        case TokenFault::TooLong: co_return UnknownTokenError{static_token::TokenError::TooLong, std::nullopt};
        case TokenFault::None: break;
    }
    co_return Unknown(std::move(tarnwick_api_addr), SecretText(std::move(*token)));
}

boost::asio::awaitable<RefreshOutcome> Unknown::refresh_once() const {
    auto span = kLog.info_span("refresh_once").enter();
    // Lends the token by reference, so this object must stay alive until the refresh completes.
    co_return co_await refresh_stored_token(kLog, tarnwick_api_addr_, token_.secret(), check_lines_);
}

std::string Unknown::debug() const {
    return fmt::format("Unknown {{ tarnwick_api_addr: {}, token: {} }}", tarnwick_api_addr_.debug(), token_.debug());
}

}  // namespace vz::auth
