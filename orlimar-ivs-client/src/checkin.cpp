#include "orlimar_ivs/checkin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "error/error.hpp"
#include "json_reading.hpp"
#include "logging/target.hpp"

namespace orlimar_ivs {

namespace {
const vz::log::Target compression_log{"orlimar_ivs_client::compression_set"};
}  // namespace

std::string_view debug_name(CompressionAlgorithm algorithm) {
    switch (algorithm) {
        case CompressionAlgorithm::Identity: return "Identity";
        case CompressionAlgorithm::Zstd: return "Zstd";
    }
    return "Identity";
}

std::optional<std::string_view> content_encoding(CompressionAlgorithm algorithm) {
    if (algorithm == CompressionAlgorithm::Zstd) return "zstd";
    return std::nullopt;
}

std::vector<CompressionAlgorithm> CompressionSet::algorithms() const {
    if (zstd) return {CompressionAlgorithm::Zstd, CompressionAlgorithm::Identity};
    return {CompressionAlgorithm::Identity};
}

std::string debug_text(const CompressionSet& set) {
    return fmt::format("CompressionSet {{ zstd: {} }}", set.zstd);
}

bool operator==(const JsonFeature& a, const JsonFeature& b) {
    if (!json_equal(a.variant, b.variant)) return false;
    if (a.payload.has_value() != b.payload.has_value()) return false;
    return !a.payload || json_equal(*a.payload, *b.payload);
}

namespace {

std::string optional_debug(const std::optional<Json>& value) {
    return value ? fmt::format("Some({})", value->dump()) : std::string("None");
}

bool same_feature(const std::shared_ptr<const JsonFeature>& a, const std::shared_ptr<const JsonFeature>& b) {
    return a == b || *a == *b;
}

bool same_features(const FeatureMap& a, const FeatureMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, feature] : a) {
        auto other = b.find(name);
        if (other == b.end() || !same_feature(feature, other->second)) return false;
    }
    return true;
}

std::optional<CompressionAlgorithm> algorithm_named(std::string_view name) {
    if (name == "identity") return CompressionAlgorithm::Identity;
    if (name == "zstd") return CompressionAlgorithm::Zstd;
    return std::nullopt;
}

// Reads an algorithm as its name or as {name: null}; none for anything else.
std::optional<CompressionAlgorithm> read_algorithm(const Json& element) {
    if (element.is_string()) return algorithm_named(element.get_ref<const std::string&>());
    if (element.is_object() && element.size() == 1 && element.begin().value().is_null()) {
        return algorithm_named(element.begin().key());
    }
    return std::nullopt;
}

CompressionSet read_compression_set(const Json& value) {
    if (!value.is_array()) throw vz::Error(json_reading::invalid_type(value, "a sequence"));
    CompressionSet set{.zstd = false};
    for (const auto& element : value) {
        auto algorithm = read_algorithm(element);
        if (!algorithm) {
            auto e = fmt::format("unknown variant {}, expected `identity` or `zstd`", element.dump());
            compression_log.trace({vz::log::field("e", e)}, "Unsupported compression algorithm");
            continue;
        }
        if (*algorithm == CompressionAlgorithm::Zstd) set.zstd = true;
    }
    return set;
}

ServerOptions read_server_options(const Json& value) {
    json_reading::Record record(value, "ServerOptions", {"compression_algorithms"});
    return ServerOptions{read_compression_set(record.required("compression_algorithms"))};
}

std::shared_ptr<const JsonFeature> read_feature(const Json& value) {
    json_reading::Record record(value, "Feature", {"variant", "payload"}, 1);
    JsonFeature feature{record.required("variant"), std::nullopt};
    if (const Json* payload = record.optional("payload")) {
        feature.payload = json_reading::json_string(*payload);
    }
    return std::make_shared<const JsonFeature>(std::move(feature));
}

}  // namespace

std::string debug_text(const JsonFeature& feature) {
    return fmt::format("Feature {{ variant: {}, payload: {} }}", feature.variant.dump(),
                       optional_debug(feature.payload));
}

bool operator==(const Checkin& a, const Checkin& b) {
    return a.server_options == b.server_options && same_features(a.options, b.options);
}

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

namespace {

Checkin read_checkin_record(const Json& value, const std::set<std::string>* duplicated) {
    json_reading::Record record(value, "Checkin", {"server_options", "options"}, 0, duplicated);
    Checkin checkin;
    if (const Json* options = record.optional("server_options")) {
        checkin.server_options = read_server_options(*options);
    }
    const Json& options = record.required("options");
    if (!options.is_object()) throw vz::Error(json_reading::invalid_type(options, "a map"));
    for (auto it = options.begin(); it != options.end(); ++it) {
        checkin.options[it.key()] = read_feature(it.value());
    }
    return checkin;
}

}  // namespace

Checkin read_checkin(const Json& value) { return read_checkin_record(value, nullptr); }

Checkin parse_checkin(std::string_view text) {
    auto document = json_reading::parse_document(text);
    return read_checkin_record(document.value, &document.duplicated);
}

Json write_checkin(const Checkin& checkin) {
    Json options = Json::object();
    for (const auto& [name, feature] : checkin.options) {
        Json written = {{"variant", feature->variant}};
        if (feature->payload) written["payload"] = feature->payload->dump();
        options[name] = std::move(written);
    }
    return Json{{"options", std::move(options)}};
}

std::vector<std::string> feature_map_diff(const FeatureMap& current, const FeatureMap& previous) {
    std::vector<std::string> lines;
    if (same_features(current, previous)) return lines;
    std::set<std::string> names;
    for (const auto& entry : current) names.insert(entry.first);
    for (const auto& entry : previous) names.insert(entry.first);
    for (const auto& name : names) {
        auto now = current.find(name);
        auto before = previous.find(name);
        if (now == current.end()) {
            lines.push_back(fmt::format("-feature:{}:{}", name, debug_text(*before->second)));
        } else if (before == previous.end()) {
            lines.push_back(fmt::format("+feature:{}:{}", name, debug_text(*now->second)));
        } else if (!same_feature(now->second, before->second)) {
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
