#pragma once
// The daemon's netrc: the administrator's extra netrc sources merged once by
// fixed rules, and the file written from them plus the service's own entries.

#include <cstddef>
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
// The daemon's netrc is never larger: its writer refuses to write more, the
// administrator's entries are merged only as far as they leave room for the
// service's three, and its readers read this far.
inline constexpr std::size_t kNetrcFileLimit = 1024 * 1024;
// The room kept for the service's three entries, each with a token of at most
// 64 KiB.
inline constexpr std::size_t kServiceEntriesRoom = 256 * 1024;

// Merges the sources in order. Refused sources and entries are logged and
// counted, never fatal; a service address without a host is. A source whose
// entries would take the merged ones past kNetrcFileLimit less
// kServiceEntriesRoom is refused whole.
boost::asio::awaitable<InnerNetrc> load_combined_netrc(ServiceEndpoints endpoints,
                                                       std::vector<std::string> additional_netrc_sources,
                                                       orlimar_ivs::Recorder recorder);

// The file's text: one line per machine, each followed by a line feed; a lone
// line feed when there is none.
SecretString render_netrc(const std::vector<NetrcMachine>& machines);

}  // namespace vz::config
