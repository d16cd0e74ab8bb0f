#pragma once
// The records of the daemon's configuration file (/etc/veltrane/config.json).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/tristate.hpp"

namespace vz::config {

enum class GarbageCollectionStrategy { Disabled, Automatic };

struct GarbageCollectorConfig {
    GarbageCollectionStrategy strategy = GarbageCollectionStrategy::Automatic;
    friend bool operator==(const GarbageCollectorConfig&, const GarbageCollectorConfig&) = default;
};

struct AuthenticationConfig {
    std::vector<std::string> additional_netrc_sources;  // paths, exactly as written
    friend bool operator==(const AuthenticationConfig&, const AuthenticationConfig&) = default;
};

enum class BuilderConfigState { Disabled, Enabled };

// The configuration file's Linux builder section.
struct BuilderConfig {
    BuilderConfigState state = BuilderConfigState::Enabled;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::int64_t> cpu_count;
    friend bool operator==(const BuilderConfig&, const BuilderConfig&) = default;
};

// The crash-report setting. `endpoint` keeps three states apart: not given,
// given as none (null) and given as a text.
struct SentryConfig {
    json::Tristate<std::string> endpoint;
    friend bool operator==(const SentryConfig&, const SentryConfig&) = default;
};

struct TelemetryConfig {
    std::optional<SentryConfig> sentry;
    friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

// The file's content; a default-constructed value is what applies without a file.
struct DaemonInnerConfig {
    GarbageCollectorConfig garbage_collector;
    AuthenticationConfig authentication;
    BuilderConfig builder;
    TelemetryConfig telemetry;
    friend bool operator==(const DaemonInnerConfig&, const DaemonInnerConfig&) = default;
};

}  // namespace vz::config
