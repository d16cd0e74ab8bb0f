#pragma once
// The daemon's netrc: the administrator's extra netrc sources merged once by
// fixed rules, and the file written from them plus the service's own entries.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/inner_netrc.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/secret.hpp"

namespace vz::config {

inline constexpr std::string_view kNetrcFile = "/nix/var/veltrane/netrc";

// Merges the sources in order. Refused sources and entries are logged and
// counted, never fatal; a service address without a host is.
boost::asio::awaitable<InnerNetrc> load_combined_netrc(ServiceEndpoints endpoints,
                                                       std::vector<std::string> additional_netrc_sources,
                                                       orlimar_ivs::Recorder recorder);

// The file's text: one line per machine, each followed by a line feed; a lone
// line feed when there is none.
SecretString render_netrc(const std::vector<NetrcMachine>& machines);

}  // namespace vz::config
