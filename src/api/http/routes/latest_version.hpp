#pragma once
// The latest release text that the daemon's version check knows of.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vz {
class VersionCheck;
}

namespace vz::api::http {

// The stored text; with `fresh`, after one check against the install host.
boost::asio::awaitable<std::optional<std::string>> latest_version_text(VersionCheck& check, bool fresh);

}  // namespace vz::api::http
