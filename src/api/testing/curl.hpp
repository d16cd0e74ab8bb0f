#pragma once
// Test support: the curl command line against a Unix socket.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vz::api::testing {

// curl's standard output for `args` against `socket`, run off the runtime's
// threads. Each run ends after 5 seconds at the most; a later --max-time in
// `args` takes its place. Given `user`, curl runs as that user and group
// without supplementary groups (the caller must be root).
boost::asio::awaitable<std::string> curl(std::filesystem::path socket, std::string args,
                                         std::optional<uid_t> user = std::nullopt);

}  // namespace vz::api::testing
