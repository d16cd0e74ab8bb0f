#pragma once
// `veltrane-zivi status`: checks that the Nix settings in effect still carry
// what the managed nix.conf provides (findings on standard error, advice
// only), then prints the daemon's login status on standard output.

#include "shared/status_response.hpp"
#include "vnixd_client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vz::command {

// Runs `<nix_bin>/nix` for the checks and asks the daemon for GET /status.
// Throws the daemon client's error report unchanged.
boost::asio::awaitable<void> status(std::filesystem::path nix_bin);

// The findings for each setting's effective value; none when it is right.
std::optional<std::string> netrc_file_finding(const std::filesystem::path& configured);
std::optional<std::string> trusted_public_keys_finding(const std::vector<std::string>& configured);
std::optional<std::string> substituters_finding(const std::vector<std::string>& configured);

// The status lines printed for the daemon's reply.
std::string status_text(const shared::AuthenticationStatus& status);

}  // namespace vz::command
