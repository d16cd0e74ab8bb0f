#pragma once
// The daemon's effective configuration: the file's settings, the service
// endpoints and the combined netrc derived from the file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/daemon_inner_config.hpp"
#include "config/inner_netrc.hpp"
#include "main/service_endpoints.hpp"

namespace orlimar_ivs {
class Recorder;
}

namespace vz::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/veltrane/config.json";

// Debug form of the file's settings, every member by name.
std::string debug_form(const DaemonInnerConfig& config);

// Reads and parses the file; writes nothing and reads no other file.
boost::asio::awaitable<DaemonInnerConfig> load_no_side_effects(std::filesystem::path path);

class DaemonConfig {
public:
    DaemonConfig(DaemonInnerConfig inner, ServiceEndpoints endpoints, std::optional<InnerNetrc> netrc)
        : inner(std::move(inner)), endpoints(std::move(endpoints)), netrc(std::move(netrc)) {}

    // The path to read: the --config-file value when it can be examined (an
    // error report otherwise), else the default path when it can be examined,
    // else nothing.
    static std::optional<std::filesystem::path> config_path(
        const std::optional<std::filesystem::path>& config_file,
        const std::filesystem::path& default_path = std::filesystem::path(kDefaultConfigPath));

    // A deep copy; the combined netrc is copied into its own wiping holder.
    DaemonConfig clone() const;

    // Only the name: no secret reaches a log through it.
    std::string debug() const { return "DaemonConfig"; }

    DaemonInnerConfig inner;
    ServiceEndpoints endpoints;
    std::optional<InnerNetrc> netrc;
};

}  // namespace vz::config
