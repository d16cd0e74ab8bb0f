#pragma once
// The crash-report endpoint handed to Nix in /etc/nix/sentry-endpoint: the
// configuration file's choice, else the feature flag's, else the built-in one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/daemon_inner_config.hpp"
#include "orlimar_ivs/recorder.hpp"

namespace vz::config {

inline constexpr std::string_view kSentryEndpointFile = "/etc/nix/sentry-endpoint";
inline constexpr char kSentryEndpointFlag[] = "sentry_report_endpoint";
inline constexpr std::string_view kDefaultSentryEndpoint =
    "https://6d1f0a6c2b9e4f3a8c7d5e4b3a2f1e0d@o4505.ingest.sentry.io/4505871";

// The endpoint to write, or nothing when the file is to be removed. Records
// "sentry_report_endpoint_config" with where the choice came from. Never fails.
boost::asio::awaitable<std::optional<std::string>> maybe_sentry_endpoint(TelemetryConfig telemetry,
                                                                         orlimar_ivs::Recorder recorder);

// The feature flag's setting, or one holding the built-in endpoint.
boost::asio::awaitable<SentryConfig> sentry_from_posthog(orlimar_ivs::Recorder recorder);

// Writes the endpoint as the file's whole content, or removes the file; a
// failure is only logged as a warning.
boost::asio::awaitable<void> apply_sentry_endpoint(std::filesystem::path file, std::optional<std::string> endpoint);

}  // namespace vz::config
