#pragma once
// The start-up filter, built from the environment variable VELTRANE_NIX_LOG.

#include "logging/directive.hpp"
#include "logging/filter.hpp"

#include <optional>
#include <ostream>
#include <string_view>

namespace vz::log {

inline constexpr const char* kLogEnvVar = "VELTRANE_NIX_LOG";
// The log target of the program's own modules.
inline constexpr std::string_view kProgramTarget = "veltrane_zivi";

// "veltrane_zivi=info".
Directive default_directive();

// The filter for the variable's value (nullopt when it is unset): its valid
// comma-separated directives, each invalid piece reported on `warnings` as
// "ignoring `{piece}`: {error}" and skipped. The default directive alone when
// the value is unset, empty, not UTF-8 or holds no valid directive.
Filter filter_from_env(std::optional<std::string_view> value, std::ostream& warnings);

// filter_from_env for this process's VELTRANE_NIX_LOG, reporting on standard error.
Filter filter_from_process_env();

}  // namespace vz::log
