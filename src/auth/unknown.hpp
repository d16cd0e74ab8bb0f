#pragma once
// A token found in the token file whose origin was not recorded.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/refresh.hpp"
#include "auth/secret_text.hpp"
#include "auth/static_token.hpp"
#include "error/error.hpp"
#include "logging/repeated_lines.hpp"
#include "util/url.hpp"

namespace vz::auth {

// Why no Unknown mechanism could be built: the static-token faults, or the
// token file could not be read (ReadToken, carrying the path and the report).
struct UnknownTokenError {
    static_token::TokenError kind = static_token::TokenError::Invalid;
    std::optional<std::pair<std::filesystem::path, Error>> read_failure;

    std::string display() const;
    // "Invalid", "ContainsWhitespace", … or "ReadToken(\"/path\", <report>)"
    std::string debug() const;
};

class Unknown {
public:
    // Reads the stored token from `token_file` and checks its form.
    static boost::asio::awaitable<std::variant<Unknown, UnknownTokenError>> try_new(Url tarnwick_api_addr,
                                                                                    std::filesystem::path token_file);

    boost::asio::awaitable<RefreshOutcome> refresh_once() const;

    const Url& tarnwick_api_addr() const noexcept { return tarnwick_api_addr_; }
    const SecretText& token() const noexcept { return token_; }
    std::string debug() const;

private:
    Unknown(Url addr, SecretText token) : tarnwick_api_addr_(std::move(addr)), token_(std::move(token)) {}
    Url tarnwick_api_addr_;
    SecretText token_;
    // The failures of this login's token checks, each kind logged at most
    // once in a while; its copies share them.
    std::shared_ptr<log::RepeatedLines> check_lines_ = std::make_shared<log::RepeatedLines>();
};

}  // namespace vz::auth
