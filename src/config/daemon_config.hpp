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
#include "config/sentry_endpoint.hpp"
#include "config/service_endpoints.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "util/secret.hpp"

namespace vz::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/veltrane/config.json";

// Debug form of the file's settings, every member by name.
std::string debug_form(const DaemonInnerConfig& config);

// Reads and parses the file; writes nothing and reads no other file.
boost::asio::awaitable<DaemonInnerConfig> load_no_side_effects(std::filesystem::path path);

// Where load() looks for the default file and writes the crash-report endpoint.
struct LoadLocations {
    std::filesystem::path default_config = std::filesystem::path(kDefaultConfigPath);
    std::filesystem::path sentry_endpoint_file = std::filesystem::path(kSentryEndpointFile);
};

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

    // Reads the file (the --config-file value, else the default file when it
    // exists) and, when there is one, brings the crash-report endpoint file in
    // line and merges the extra netrc sources. Without a file: the defaults,
    // no combined netrc, nothing written and the recorder unused.
    static boost::asio::awaitable<DaemonConfig> load(std::optional<std::filesystem::path> config_file,
                                                     ServiceEndpoints endpoints, orlimar_ivs::Recorder recorder,
                                                     LoadLocations locations = {});

    // Writes the netrc at `netrc_path`: the service's three entries carrying
    // `token` (when given), then the combined netrc's entries.
    boost::asio::awaitable<void> realize_new_netrc(std::filesystem::path netrc_path,
                                                   std::optional<SecretString> token) const;

    // A deep copy; the combined netrc is copied into its own wiping holder.
    DaemonConfig clone() const;

    // Only the name: no secret reaches a log through it.
    std::string debug() const { return "DaemonConfig"; }

    DaemonInnerConfig inner;
    ServiceEndpoints endpoints;
    std::optional<InnerNetrc> netrc;
};

}  // namespace vz::config
