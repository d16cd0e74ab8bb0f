#include "vs_correlation.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <span>

#include "error/error.hpp"
#include "json_reading.hpp"
#include "logging/target.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target kLog{"orlimar_ivs_client::vs_correlation"};

constexpr std::string_view no_variant = "data did not match any variant of untagged enum CorrelationInputs";

struct NoMatch {};

// An optional text: absent or null gives none; any other type does not match.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw NoMatch{};
    return it->get<std::string>();
}

std::map<std::string, std::optional<std::string>> optional_groups(const Json& object, std::string_view key) {
    std::map<std::string, std::optional<std::string>> groups;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return groups;
    if (!it->is_object()) throw NoMatch{};
    for (auto g = it->begin(); g != it->end(); ++g) {
        if (g->is_null()) {
            groups[g.key()] = std::nullopt;
        } else if (g->is_string()) {
            groups[g.key()] = g->get<std::string>();
        } else {
            throw NoMatch{};
        }
    }
    return groups;
}

constexpr std::string_view correlation_keys[] = {"distinct_id", "$anon_distinct_id", "$session_id", "$window_id",
                                                 "$device_id", "$groups"};
constexpr std::string_view action_keys[] = {"repository", "run", "run_differentiator", "workflow", "groups"};

bool listed(std::string_view key, std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Correlation read_correlation(const Json& value, const std::set<std::string>& duplicated, bool skip_action_keys) {
    if (!value.is_object()) throw NoMatch{};
    for (auto key : correlation_keys) {
        if (duplicated.contains(std::string(key))) throw NoMatch{};
    }
    Correlation c;
    c.distinct_id = optional_text(value, "distinct_id");
    c.anon_distinct_id = optional_text(value, "$anon_distinct_id");
    c.session_id = optional_text(value, "$session_id");
    c.window_id = optional_text(value, "$window_id");
    c.device_id = optional_text(value, "$device_id");
    c.groups = optional_groups(value, "$groups");
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (listed(it.key(), correlation_keys)) continue;
        if (skip_action_keys && listed(it.key(), action_keys)) continue;
        c.additional_properties[it.key()] = it.value();
    }
    return c;
}

Correlation read_action(const Json& value, const std::set<std::string>& duplicated) {
    if (!value.is_object() || !value.contains("repository") || !value["repository"].is_string()) throw NoMatch{};
    for (auto key : action_keys) {
        if (duplicated.contains(std::string(key))) throw NoMatch{};
    }
    auto repository = value["repository"].get<std::string>();
    auto run = optional_text(value, "run");
    auto run_differentiator = optional_text(value, "run_differentiator");
    auto workflow = optional_text(value, "workflow");
    auto action_groups = optional_groups(value, "groups");
    Correlation c = read_correlation(value, duplicated, true);
    if (!c.distinct_id) c.distinct_id = repository;
    if (!c.session_id) c.session_id = run;
    if (!c.window_id) c.window_id = run_differentiator;
    if (!c.device_id) c.device_id = workflow;
    std::map<std::string, std::optional<std::string>> groups;
    for (auto& [type, id] : action_groups) {
        if (id) groups[type] = id;
    }
    for (auto& [type, id] : c.groups) {
        if (id) groups[type] = id;
    }
    c.groups = std::move(groups);
    return c;
}

}  // namespace

Correlation parse_correlation_inputs(std::string_view text) {
    auto document = json_reading::parse_document(text);
    try {
        return read_action(document.value, document.duplicated);
    } catch (const NoMatch&) {
    }
    try {
        return read_correlation(document.value, document.duplicated, false);
    } catch (const NoMatch&) {
    }
    throw vz::Error(std::string(no_variant)).without_location();
}

std::optional<Correlation> Correlation::import_from_env(const std::filesystem::path& file) {
    auto span = kLog.info_span("import_from_env").enter();
    const char* value = std::getenv("ORLIMAR_CORRELATION");
    if (!value) return std::nullopt;
    try {
        return parse_correlation_inputs(value);
    } catch (const vz::Error& e) {
        kLog.trace({vz::log::field("e", e.display()), vz::log::field("IDENTITY_FILE", file.string())},
                   "ORLIMAR_CORRELATION contained a malformed document");
        return std::nullopt;
    }
}

std::optional<Correlation> Correlation::import_from_file(const std::filesystem::path& file) {
    auto span = kLog.info_span("import_from_file").enter();
    std::ifstream in(file, std::ios::binary);
    std::string text(in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string());
    if (!in) {
        std::string e = std::error_code(errno, std::generic_category()).message();
        kLog.trace({vz::log::field("e", e), vz::log::field("IDENTITY_FILE", file.string())},
                   "Error loading the identity file");
        return std::nullopt;
    }
    try {
        return parse_correlation_inputs(text);
    } catch (const vz::Error& e) {
        kLog.trace({vz::log::field("e", e.display()), vz::log::field("IDENTITY_FILE", file.string())},
                   "Identity file contained a malformed document");
        return std::nullopt;
    }
}

Correlation Correlation::import(const std::filesystem::path& file) {
    auto span = kLog.info_span("import").enter();
    if (auto from_env = import_from_env(file)) return std::move(*from_env);
    if (auto from_file = import_from_file(file)) return std::move(*from_file);
    return Correlation{};
}

Groups Correlation::groups_as_hashmap() const {
    Groups out;
    for (const auto& [type, id] : groups) {
        if (id) out[type] = *id;
    }
    return out;
}

}  // namespace orlimar_ivs
