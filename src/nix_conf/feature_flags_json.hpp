/*
 * Tells the JSON reader how to fill the feature-flag records, tying each key to a member and
 * giving each record the name its refusals show. BuilderConfig has the enumeration as its member,
 * whose reader is therefore declared above it.
 */
#pragma once
// How the feature-flag payloads are read from JSON.

#include "json/record.hpp"
#include "json/unions.hpp"
#include "nix_conf/feature_flags.hpp"

namespace vz::json {

template <>
struct Read<nix_conf::ExternalBuildersState> {
    static constexpr auto shape = unit_enum<nix_conf::ExternalBuildersState>(
        {{"allowed", nix_conf::ExternalBuildersState::Allowed},
         {"enabled", nix_conf::ExternalBuildersState::Enabled},
         {"disabled", nix_conf::ExternalBuildersState::Disabled}});
};

template <>
struct Read<nix_conf::BuilderConfig> {
    static constexpr auto shape =
        record<nix_conf::BuilderConfig>("BuilderConfig", field("state", &nix_conf::BuilderConfig::state));
};

template <>
struct Read<nix_conf::Provenance> {
    static constexpr auto shape =
        record<nix_conf::Provenance>("Provenance", field("enabled", &nix_conf::Provenance::enabled));
};

// The member is a std::uint8_t, so the reader takes 0 to 255 and refuses 256 or -1 instead of
// wrapping them.
template <>
struct Read<nix_conf::ParallelEvalCores> {
    static constexpr auto shape = record<nix_conf::ParallelEvalCores>(
        "ParallelEvalCores", field("max_cores", &nix_conf::ParallelEvalCores::max_cores));
};

}  // namespace vz::json
