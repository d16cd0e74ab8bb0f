#pragma once
// `veltrane-zivi auth token device list|create|revoke`: the organisation's
// device tokens on the service, called directly with the machine's stored
// service token.

#include "command/auth/auth_args.hpp"
#include "util/time.hpp"
#include "util/url.hpp"
#include "util/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::command {

// Runs the chosen subcommand against the service API at `api_addr`; prints
// the table, the new token or the revocation line on standard output.
// Throws an Error report.
boost::asio::awaitable<void> run_token_command(TokenSubcommand command, Url api_addr);

enum class TokenType { Coarse, Fine };

// One element of the list reply.
struct DeviceToken {
    Uuid uuid_v7;
    std::string description;
    // Whole seconds: the service may name any year up to 9999 ("never").
    std::optional<std::chrono::sys_seconds> expires_at;
    std::optional<std::chrono::sys_seconds> issued_at;
    TokenType token_type = TokenType::Coarse;
};

// Reads the list reply (a JSON array). Throws vz::Error with the JSON error.
std::vector<DeviceToken> read_device_tokens(std::string_view body);

// "2025-03-04 03:06 UTC", or "never" when absent.
std::string format_date(const std::optional<std::chrono::sys_seconds>& time);

// The list's table of the first `limit` tokens, then the note for standard
// error when some are not shown (empty otherwise).
struct TokenListing {
    std::string table;
    std::string note;
};
TokenListing token_listing(const std::vector<DeviceToken>& tokens, std::uint64_t limit);

// The API address with `segments` appended, each percent-encoded as one
// segment. Throws an Error naming the address when it cannot take segments.
Url service_url(const Url& api_addr, const std::vector<std::string>& segments);

}  // namespace vz::command
