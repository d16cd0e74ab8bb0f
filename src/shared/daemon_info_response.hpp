#pragma once
// The reply of GET /info: the daemon's features and versions.

#include "json/read.hpp"
#include "util/semver.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vz::shared {

struct DaemonInfoResponse {
    std::vector<std::string> supported_features;
    std::vector<std::string> enrolled_features;
    std::optional<Version> version;
    std::optional<Version> latest_version;

    // Compact JSON, members in declaration order, absent versions as null.
    std::string to_json_text() const;
    std::string debug() const;
    friend bool operator==(const DaemonInfoResponse&, const DaemonInfoResponse&) = default;
};

}  // namespace vz::shared

namespace vz::json {
template <>
struct Read<shared::DaemonInfoResponse> {
    static shared::DaemonInfoResponse read(Reader& in);
};
}  // namespace vz::json
