#pragma once
// Feature-flag payload records that the managed Nix settings depend on.

#include <cstdint>
#include <string_view>

namespace vz::nix_conf {

inline constexpr char kNativeLinuxBuilderFlag[] = "native-linux-builder";
inline constexpr char kProvenanceFlag[] = "provenance";
inline constexpr char kParallelEvalMaxCoresFlag[] = "parallel-eval-max-cores";

enum class ExternalBuildersState { Allowed, Enabled, Disabled };

// Payload of "native-linux-builder" (not the configuration file's record).
struct BuilderConfig {
    ExternalBuildersState state = ExternalBuildersState::Disabled;
};

// Payload of "provenance".
struct Provenance {
    bool enabled = false;
};

// Payload of "parallel-eval-max-cores".
struct ParallelEvalCores {
    std::uint8_t max_cores = 0;
};

}  // namespace vz::nix_conf
