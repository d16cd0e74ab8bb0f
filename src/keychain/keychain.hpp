#pragma once
// Reading and writing generic-password items of the system keychain.
// Failures are thrown as vz::Error whose display text is the failure text;
// passwords never appear in a log line or a failure text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/secret.hpp"

namespace vz::keychain {

inline constexpr std::string_view unavailable_text = "Password unavailable in non-error context";

// Both go through the platform module's C interface.
SecretString get_password(std::string_view reason, std::string_view service, std::string_view account);

void store_password(std::string_view service, std::string_view account, SecretString password);

// The `security` tool's way of reading an item.
struct SecurityTool {
    std::filesystem::path program;
    // Arguments after the fixed ones (none for the system keychain).
    std::vector<std::string> extra_arguments;
};
// The program's helper, installed beside the executable at build time.
SecurityTool default_security_tool();

// Runs `security find-generic-password -w -a ACCOUNT -s SERVICE` and returns
// its output without surrounding white space.
boost::asio::awaitable<SecretString> get_password_transitory(std::string service, std::string account,
                                                             SecurityTool tool = default_security_tool());

// "Received password is not utf-8 clean: …" for invalid output; none when valid.
std::optional<std::string> utf8_failure(std::string_view bytes);

}  // namespace vz::keychain
