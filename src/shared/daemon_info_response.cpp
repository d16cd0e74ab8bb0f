/*
 * Writes the daemon's info reply as JSON or debug text and reads it back. The two optional
 * versions need helpers in each direction, while the feature lists go through the generic field
 * handling. Keys written by to_json_text must match those in the reader's shape.
 */
#include "shared/daemon_info_response.hpp"

#include "error/error.hpp"
#include "json/record.hpp"
#include "util/debug.hpp"

#include <nlohmann/json.hpp>

namespace vz::shared {
namespace {

nlohmann::ordered_json version_json(const std::optional<Version>& version) {
    return version ? nlohmann::ordered_json(version->to_string()) : nlohmann::ordered_json(nullptr);
}

// Version 1.2.3 gives Some(1.2.3), an absent one None; callers pass it to field_raw because it is
// already formatted.
std::string version_debug(const std::optional<Version>& version) {
    return version ? "Some(" + version->to_string() + ")" : "None";
}

}  // namespace

std::string DaemonInfoResponse::to_json_text() const {
    nlohmann::ordered_json out;
    out["supported_features"] = supported_features;
    out["enrolled_features"] = enrolled_features;
    out["version"] = version_json(version);
    out["latest_version"] = version_json(latest_version);
    return out.dump();
}

std::string DaemonInfoResponse::debug() const {
    return DebugStruct("DaemonInfoResponse")
        .field("supported_features", supported_features)
        .field("enrolled_features", enrolled_features)
        .field_raw("version", version_debug(version))
        .field_raw("latest_version", version_debug(latest_version))
        .finish();
}

}  // namespace vz::shared

namespace vz::json {
namespace {

std::optional<Version> read_version(Reader& in) {
    // Null has to be tried first, since read_string expects a string.
    if (in.read_null()) return std::nullopt;
    const std::string text = in.read_string();
    try {
        return Version::parse(text);
    } catch (const vz::Error& e) {
        // Rethrown as a JsonError, so a malformed version fails like other bad JSON input.
        throw JsonError::custom(e.display());
    }
}

}  // namespace

shared::DaemonInfoResponse Read<shared::DaemonInfoResponse>::read(Reader& in) {
    using R = shared::DaemonInfoResponse;
    static constexpr auto shape = record<R>(
        "DaemonInfoResponse", field("supported_features", &R::supported_features, defaulted),
        field("enrolled_features", &R::enrolled_features, defaulted),
        field("version", &R::version, &read_version), field("latest_version", &R::latest_version, &read_version));
    return shape.read(in);
}

}  // namespace vz::json
