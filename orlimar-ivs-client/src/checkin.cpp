/*
 * Gives check-ins their equality, debug texts, JSON forms and diffs. Comparison is layered: flags
 * compare by JSON value, flag maps by their flags, and a check-in by its server options and then
 * its map. The diffs lean on the same comparisons, so a flag that compares equal leaves no line in
 * them. Parsing goes through the reader declared in checkin_reading.hpp, while writing is done
 * here by hand and must stay in step with that reader.
 */
#include "orlimar_ivs/checkin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "checkin_reading.hpp"
#include "error/error.hpp"
#include "json/error.hpp"

namespace orlimar_ivs {

std::string_view debug_name(CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::Identity: return "Identity";
        case CompressionAlgorithm::Zstd: return "Zstd";
    }
    // Reached only by a value outside the enumerators; it keeps the function from running off its
    // end.
    return "Identity";
}

// Identity has no encoding to announce, so it gives nullopt rather than a name.
std::optional<std::string_view> content_encoding(CompressionAlgorithm algorithm) {
    if (algorithm == CompressionAlgorithm::Zstd) return "zstd";
    return std::nullopt;
}

// Zstd comes before Identity when the set has it, and Identity is in either list, so the result is
// never empty.
std::vector<CompressionAlgorithm> CompressionSet::algorithms() const {
    if (zstd) return {CompressionAlgorithm::Zstd, CompressionAlgorithm::Identity};
    return {CompressionAlgorithm::Identity};
}

std::string debug_text(const CompressionSet& set) {
    return fmt::format("CompressionSet {{ zstd: {} }}", set.zstd);
}

bool operator==(const JsonFeature& a, const JsonFeature& b) {
    if (!json_equal(a.variant, b.variant)) return false;
    // Presence is compared first, so that the last line may read both payloads once it has seen
    // one. A missing payload differs from a payload holding JSON null.
    if (a.payload.has_value() != b.payload.has_value()) return false;
    return !a.payload || json_equal(*a.payload, *b.payload);
}

namespace {

std::string optional_debug(const std::optional<Json>& value) {
    return value ? fmt::format("Some({})", value->dump()) : std::string("None");
}

bool same_feature(const std::shared_ptr<const JsonFeature>& a, const std::shared_ptr<const JsonFeature>& b) {
    // The pointer test spares a deep comparison when both maps share one flag. Two different
    // pointers are both read, so neither may be null.
    return a == b || *a == *b;
}

// Names are unique in a map, so equal sizes and a match for each name of a prove equality without
// a second pass over b. With {x, y} against {x, z} the sizes agree, but y is not found and the
// result is false.
bool same_features(const FeatureMap& a, const FeatureMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, feature] : a) {
        auto other = b.find(name);
        if (other == b.end() || !same_feature(feature, other->second)) return false;
    }
    return true;
}

}  // namespace

std::string debug_text(const JsonFeature& feature) {
    return fmt::format("Feature {{ variant: {}, payload: {} }}", feature.variant.dump(),
                       optional_debug(feature.payload));
}

bool operator==(const Checkin& a, const Checkin& b) {
    return a.server_options == b.server_options && same_features(a.options, b.options);
}

// A flag "beta" with variant true gives "$feature/beta": true and "$active_feature_flags":
// ["beta"]. Payloads are left out, and with no flags the list is still there, as an empty array.
FeatureFacts Checkin::as_feature_facts() const {
    FeatureFacts facts = Json::object();
    Json names = Json::array();
    for (const auto& [name, feature] : options) {
        names.push_back(name);
        facts["$feature/" + name] = feature->variant;
    }
    facts["$active_feature_flags"] = std::move(names);
    return facts;
}

Checkin parse_checkin(std::string_view text) { return vz::json::from_text<Checkin>(text); }

// Writes the options alone. The reader takes server_options as defaulted, so this form can be read
// back, but the server options do not survive the trip.
Json write_checkin(const Checkin& checkin) {
    Json options = Json::object();
    for (const auto& [name, feature] : checkin.options) {
        Json written = {{"variant", feature->variant}};
        // The payload is written as a string of JSON text, because the reader expects a string and
        // parses it: {"a":1} becomes "{\"a\":1}". Writing the value itself would make the record
        // unreadable.
        if (feature->payload) written["payload"] = feature->payload->dump();
        options[name] = std::move(written);
    }
    return Json{{"options", std::move(options)}};
}

std::vector<std::string> feature_map_diff(const FeatureMap& current, const FeatureMap& previous) {
    std::vector<std::string> lines;
    if (same_features(current, previous)) return lines;
    // The ordered set visits a name found in both maps once, and gives the lines in name order
    // whatever the order of the maps.
    std::set<std::string> names;
    for (const auto& entry : current) names.insert(entry.first);
    for (const auto& entry : previous) names.insert(entry.first);
    for (const auto& name : names) {
        auto now = current.find(name);
        auto before = previous.find(name);
        // A name comes from at least one of the maps, so one missing in current must be in
        // previous and before can be read here.
        if (now == current.end()) {
            lines.push_back(fmt::format("-feature:{}:{}", name, debug_text(*before->second)));
        } else if (before == previous.end()) {
            lines.push_back(fmt::format("+feature:{}:{}", name, debug_text(*now->second)));
        } else if (!same_feature(now->second, before->second)) {
            // The flags differ here, so the variant, the payload or both add a part and the line
            // is never left without one.
            std::vector<std::string> parts;
            if (!json_equal(before->second->variant, now->second->variant)) {
                parts.push_back(fmt::format("variant: {} -> {}", before->second->variant.dump(),
                                            now->second->variant.dump()));
            }
            JsonFeature payload_before{nullptr, before->second->payload};
            JsonFeature payload_now{nullptr, now->second->payload};
            if (!(payload_before == payload_now)) {
                parts.push_back(fmt::format("payload: {} -> {}", optional_debug(before->second->payload),
                                            optional_debug(now->second->payload)));
            }
            lines.push_back(fmt::format("~feature:{}:{}", name, fmt::join(parts, ", ")));
        }
    }
    return lines;
}

// An empty result means no difference, which includes two missing check-ins. Otherwise there is
// one sentence when just one side is missing, or one line for each difference, with the
// compression line ahead of the flags.
std::optional<std::string> checkin_diff(const std::optional<Checkin>& current,
                                        const std::optional<Checkin>& previous) {
    if (!current) {
        if (!previous) return std::nullopt;
        return std::string("Current is none, but previous was not.");
    }
    if (!previous) return std::string("Current is populated, but the previous was None.");
    if (*current == *previous) return std::nullopt;
    std::vector<std::string> lines;
    const auto& before = previous->server_options.compression_algorithms;
    const auto& now = current->server_options.compression_algorithms;
    if (!(before == now)) {
        lines.push_back(fmt::format("Compression algorithms: {} -> {}", debug_text(before), debug_text(now)));
    }
    auto feature_lines = feature_map_diff(current->options, previous->options);
    lines.insert(lines.end(), feature_lines.begin(), feature_lines.end());
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace orlimar_ivs
