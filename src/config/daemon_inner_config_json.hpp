/*
 * Ties each configuration record and enumeration to its JSON form by specializing `Read` with a
 * constexpr `shape`. A record's shape pairs JSON keys with member pointers, an enumeration's shape
 * pairs words with values. `DaemonInnerConfig` is the root, and its sections are described by the
 * specializations above it, so a member added to one of the structs also needs a `field` here to
 * be filled from the file.
 */
#pragma once
// How the configuration file's records are read from JSON.

#include "config/daemon_inner_config.hpp"
#include "json/record.hpp"
#include "json/unions.hpp"

namespace vz::json {

template <>
struct Read<config::GarbageCollectionStrategy> {
    static constexpr auto shape = unit_enum<config::GarbageCollectionStrategy>(
        {{"disabled", config::GarbageCollectionStrategy::Disabled},
         {"automatic", config::GarbageCollectionStrategy::Automatic}});
};

template <>
struct Read<config::BuilderConfigState> {
    static constexpr auto shape = unit_enum<config::BuilderConfigState>(
        {{"disabled", config::BuilderConfigState::Disabled}, {"enabled", config::BuilderConfigState::Enabled}});
};

template <>
struct Read<config::GarbageCollectorConfig> {
    static constexpr auto shape = record<config::GarbageCollectorConfig>(
        "GarbageCollectorConfig", field("strategy", &config::GarbageCollectorConfig::strategy, defaulted));
};

template <>
struct Read<config::AuthenticationConfig> {
    // The file's keys are camelCase and the members snake_case; nothing derives one from the
    // other.
    static constexpr auto shape = record<config::AuthenticationConfig>(
        "AuthenticationConfig",
        field("additionalNetrcSources", &config::AuthenticationConfig::additional_netrc_sources));
};

template <>
struct Read<config::BuilderConfig> {
    static constexpr auto shape = record<config::BuilderConfig>(
        "BuilderConfig", field("state", &config::BuilderConfig::state, defaulted),
        field("memoryBytes", &config::BuilderConfig::memory_bytes),
        field("cpuCount", &config::BuilderConfig::cpu_count));
};

template <>
struct Read<config::SentryConfig> {
    // No `defaulted` is needed, as the Tristate itself records an absent key: {} and
    // {"endpoint":null} both load, with different results.
    static constexpr auto shape =
        record<config::SentryConfig>("SentryConfig", field("endpoint", &config::SentryConfig::endpoint));
};

template <>
struct Read<config::TelemetryConfig> {
    static constexpr auto shape =
        record<config::TelemetryConfig>("TelemetryConfig", field("sentry", &config::TelemetryConfig::sentry));
};

template <>
struct Read<config::DaemonInnerConfig> {
    // Each section is `defaulted`, so a file holding just {} loads.
    static constexpr auto shape = record<config::DaemonInnerConfig>(
        "DaemonInnerConfig",
        field("garbageCollector", &config::DaemonInnerConfig::garbage_collector, defaulted),
        field("authentication", &config::DaemonInnerConfig::authentication, defaulted),
        field("builder", &config::DaemonInnerConfig::builder, defaulted),
        field("telemetry", &config::DaemonInnerConfig::telemetry, defaulted));
};

}  // namespace vz::json
