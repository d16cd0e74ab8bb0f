#include "auth/token_validation.hpp"

#include "error/error.hpp"
#include "tarnwick_client/token.hpp"

namespace vz::auth {

boost::asio::awaitable<std::variant<AuthRefreshResult, static_token::TokenError>> validate_stored_token(
    const log::Target& log, Url tarnwick_api_addr, const SecretString& token, std::shared_ptr<log::RepeatedLines> lines) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a log target of static storage and a secret lent, not copied: every caller awaits at once
    auto span = log.info_span("get_new_token").enter();
    log.debug("checking netrc token against tarnwick api");
    try {
        auto status = co_await tarnwick_client::token::status(tarnwick_api_addr, token, *lines);
        co_return AuthRefreshResult{std::move(status), token.clone(), std::nullopt};
    } catch (const Error& e) {
        log.warn({log::field("e", e.display())}, "Failed to validate the token");
        co_return tarnwick_client::token::is_refusal(e) ? static_token::TokenError::Invalid
                                                        : static_token::TokenError::Internal;
    }
}

boost::asio::awaitable<RefreshOutcome> refresh_stored_token(const log::Target& target, Url tarnwick_api_addr,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a log target of static storage
                                                            const SecretString& token,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): a secret lent, not copied: every caller awaits at once
                                                            std::shared_ptr<log::RepeatedLines> lines) {
    auto outcome = co_await validate_stored_token(target, tarnwick_api_addr, token, std::move(lines));
    if (auto* error = std::get_if<static_token::TokenError>(&outcome)) {
        const std::string text = static_token::display(*error);
        target.error({log::field("e", text)}, "Failure refreshing a static Tarnwick token");
        co_return static_token::mechanism_error(*error);
    }
    co_return std::move(std::get<AuthRefreshResult>(outcome));
}

}  // namespace vz::auth
