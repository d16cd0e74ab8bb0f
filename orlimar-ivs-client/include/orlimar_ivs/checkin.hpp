#pragma once
// The records of a check-in with the telemetry service: the reply with its
// feature flags and server options, the feature facts derived from it, the
// difference text between two replies and the accepted body encodings.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs {

// Request-body encodings, in declaration order.
enum class CompressionAlgorithm { Identity, Zstd };

std::string_view debug_name(CompressionAlgorithm algorithm);
// "zstd" for Zstd, none for Identity.
std::optional<std::string_view> content_encoding(CompressionAlgorithm algorithm);
// The body as the algorithm encodes it: one zstd frame at level 3, or the
// bytes unchanged. Throws vz::Error when the compressor fails.
std::string compress(CompressionAlgorithm algorithm, std::string_view body);

// The encodings that the service accepts; Identity is always a member.
struct CompressionSet {
    bool zstd = true;
    // The algorithms to try, in order: Zstd (when allowed), then Identity.
    std::vector<CompressionAlgorithm> algorithms() const;
    friend bool operator==(const CompressionSet&, const CompressionSet&) = default;
};
// "CompressionSet { zstd: true }"
std::string debug_text(const CompressionSet& set);

struct ServerOptions {
    CompressionSet compression_algorithms;
    friend bool operator==(const ServerOptions&, const ServerOptions&) = default;
};

// One feature flag: its variant and an optional payload.
template <class P>
struct Feature {
    Json variant;
    std::optional<P> payload;
};
using JsonFeature = Feature<Json>;
bool operator==(const JsonFeature& a, const JsonFeature& b);
// "Feature { variant: …, payload: Some(…) }"
std::string debug_text(const JsonFeature& feature);

// Flags of a check-in, shared read-only between copies.
using FeatureMap = std::map<std::string, std::shared_ptr<const JsonFeature>>;

// Event properties derived from a check-in: "$active_feature_flags" and one
// "$feature/<name>" per flag. An empty object when there is no check-in.
using FeatureFacts = Json;

struct Checkin {
    ServerOptions server_options;
    FeatureMap options;

    FeatureFacts as_feature_facts() const;
    friend bool operator==(const Checkin& a, const Checkin& b);
};

// Reads one JSON document holding a check-in reply (object or two-element
// array). Throws vz::Error with the JSON reader's text, position included,
// when the text is not a check-in reply.
Checkin parse_checkin(std::string_view text);
// {"options":{name:{"variant":…,"payload":"<json text>"}}}; server options are never written.
Json write_checkin(const Checkin& checkin);

// The "Checked in" difference text of a new check-in (absent for a failed one)
// against the stored one; none when nothing changed.
std::optional<std::string> checkin_diff(const std::optional<Checkin>& current,
                                        const std::optional<Checkin>& previous);
// Lines describing the difference of two flag maps, names in byte order.
std::vector<std::string> feature_map_diff(const FeatureMap& current, const FeatureMap& previous);

}  // namespace orlimar_ivs
