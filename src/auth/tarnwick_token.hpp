#pragma once
// The stored service token, as the authentication worker leaves it on disk.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/secret.hpp"

namespace vz::auth {

inline constexpr std::string_view kTokenFile = "/nix/var/veltrane/token";

// The token file's text without surrounding white space (possibly empty), or
// nothing when the file does not exist. Any other read failure is an error.
boost::asio::awaitable<std::optional<SecretString>> current_tarnwick_token(
    std::filesystem::path token_file = std::filesystem::path(kTokenFile));

}  // namespace vz::auth
