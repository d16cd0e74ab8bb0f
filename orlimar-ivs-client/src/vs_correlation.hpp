#pragma once
// The correlation document through which another tool of the maker hands its
// telemetry identifiers to this client.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/storage.hpp"

namespace orlimar_ivs {

inline constexpr std::string_view identity_file = "/var/lib/veltrane/identity.json";

struct Correlation {
    std::optional<std::string> distinct_id;
    std::optional<std::string> anon_distinct_id;
    std::optional<std::string> session_id;
    std::optional<std::string> window_id;
    std::optional<std::string> device_id;
    std::map<std::string, std::optional<std::string>> groups;
    Json additional_properties = Json::object();

    // From ORLIMAR_CORRELATION, else from `file`; the empty record when
    // neither holds a document. Never fails.
    static Correlation import(const std::filesystem::path& file = identity_file);
    static std::optional<Correlation> import_from_env(const std::filesystem::path& file);
    static std::optional<Correlation> import_from_file(const std::filesystem::path& file);

    // Groups whose id is present.
    Groups groups_as_hashmap() const;
};

// Reads a correlation document (the CI layout first, then the plain one).
// Throws vz::Error "data did not match any variant of untagged enum
// CorrelationInputs" when it fits neither.
Correlation parse_correlation_inputs(std::string_view text);

}  // namespace orlimar_ivs
