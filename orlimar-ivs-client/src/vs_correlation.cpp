/*
 * Reads telemetry identifiers handed over by another tool, from an environment variable or a file,
 * into one `Correlation`. Two layouts are accepted: `parse_correlation_inputs` lets the JSON
 * reader pick the matching record, and the `into_correlation` overload for that record converts
 * it. `import` tries the environment, then the file, then settles for an empty record. A malformed
 * document is logged at trace level and counts as absent.
 */
#include "vs_correlation.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <variant>

#include "error/error.hpp"
#include "json/json.hpp"
#include "logging/target.hpp"

namespace orlimar_ivs {

namespace {

namespace json = vz::json;

const vz::log::Target kLog{"orlimar_ivs_client::vs_correlation"};

using GroupIds = std::map<std::string, std::optional<std::string>>;

// Groups given as an object, or null for none.
GroupIds read_group_ids(json::Reader& in) {
    if (in.read_null()) return {};
    return json::read<GroupIds>(in);
}

// The plain layout; the keys it does not name, as they came.
struct CorrelationRecord {
    std::optional<std::string> distinct_id;
    std::optional<std::string> anon_distinct_id;
    std::optional<std::string> session_id;
    std::optional<std::string> window_id;
    std::optional<std::string> device_id;
    GroupIds groups;
    json::Members additional_properties;
};

// The layout of the continuous-integration action, around a plain record.
struct ActionRecord {
    // The one identifier here that is not optional, and so what sets this layout apart from the
    // plain one.
    std::string repository;
    std::optional<std::string> run;
    std::optional<std::string> run_differentiator;
    std::optional<std::string> workflow;
    GroupIds groups;
    CorrelationRecord correlation;
};

using CorrelationInputs = std::variant<ActionRecord, CorrelationRecord>;

}  // namespace
}  // namespace orlimar_ivs

// The `Read` specializations stand between the two halves of the namespace because they need the
// records above and must be declared before `from_text` uses them below. This one comes first, as
// the action's shape refers to it.
template <>
struct vz::json::Read<orlimar_ivs::CorrelationRecord> {
    using Record = orlimar_ivs::CorrelationRecord;
    static constexpr auto shape = json::record<Record>(
        "Correlation", json::field("distinct_id", &Record::distinct_id),
        json::field("$anon_distinct_id", &Record::anon_distinct_id),
        json::field("$session_id", &Record::session_id), json::field("$window_id", &Record::window_id),
        json::field("$device_id", &Record::device_id),
        json::field("$groups", &Record::groups, &orlimar_ivs::read_group_ids, json::Presence::optional),
        json::rest(&Record::additional_properties));
};

template <>
struct vz::json::Read<orlimar_ivs::ActionRecord> {
    using Record = orlimar_ivs::ActionRecord;
    // `flatten` reads the plain record's keys from the same level as the action's own, not from a
    // nested object. `groups` and `$groups` are therefore separate keys, and a document may carry
    // both.
    static constexpr auto shape = json::record<Record>(
        "OrlimarTsGitHubAction", json::field("repository", &Record::repository), json::field("run", &Record::run),
        json::field("run_differentiator", &Record::run_differentiator), json::field("workflow", &Record::workflow),
        json::field("groups", &Record::groups, &orlimar_ivs::read_group_ids, json::Presence::optional),
        json::flatten(&Record::correlation, json::Read<orlimar_ivs::CorrelationRecord>::shape));
};

template <>
struct vz::json::Read<orlimar_ivs::CorrelationInputs> {
    using Inputs = orlimar_ivs::CorrelationInputs;
    // The order matters: the plain record collects keys it does not know, so, tried first, it
    // would also accept an action document and leave `repository` among the additional properties.
    static constexpr auto shape = json::untagged<Inputs>(
        "CorrelationInputs", json::alternative<Inputs, orlimar_ivs::ActionRecord>(),
        json::alternative<Inputs, orlimar_ivs::CorrelationRecord>());
};

namespace orlimar_ivs {

namespace {

Correlation into_correlation(CorrelationRecord record) {
    Correlation c;
    c.distinct_id = std::move(record.distinct_id);
    c.anon_distinct_id = std::move(record.anon_distinct_id);
    c.session_id = std::move(record.session_id);
    c.window_id = std::move(record.window_id);
    c.device_id = std::move(record.device_id);
    // Groups with a null id are kept here; `groups_as_hashmap` leaves them out later.
    c.groups = std::move(record.groups);
    // Of a key given twice, the later value stands.
    for (auto& [key, value] : record.additional_properties) c.additional_properties[key] = std::move(value);
    return c;
}

// Fills the gaps of the embedded record from the action's own keys.
Correlation into_correlation(ActionRecord action) {
    Correlation c = into_correlation(std::move(action.correlation));
    // The embedded record's own value wins. With `repository` "a/b" and no `distinct_id`, the
    // result is "a/b"; with `distinct_id` "u1" it stays "u1". After this line `distinct_id` is
    // always set, while the three below may remain empty.
    if (!c.distinct_id) c.distinct_id = std::move(action.repository);
    if (!c.session_id) c.session_id = std::move(action.run);
    if (!c.window_id) c.window_id = std::move(action.run_differentiator);
    if (!c.device_id) c.device_id = std::move(action.workflow);
    // Merges both group maps without null ids, the embedded record's last so that it wins. From
    // `groups` {org: x, team: y} and `$groups` {org: z, team: null} comes {org: z, team: y}: the
    // null is skipped and does not erase y.
    GroupIds groups;
    for (auto& [type, id] : action.groups) {
        if (id) groups[type] = std::move(id);
    }
    for (auto& [type, id] : c.groups) {
        if (id) groups[type] = std::move(id);
    }
    c.groups = std::move(groups);
    return c;
}

}  // namespace

Correlation parse_correlation_inputs(std::string_view text) {
    CorrelationInputs inputs = json::from_text<CorrelationInputs>(text);
    // The visitor selects the overload by the layout that was read, and moves out of it, since
    // `inputs` is not used again.
    return std::visit([](auto& layout) { return into_correlation(std::move(layout)); }, inputs);
}

// `file` is not opened here; it only appears in the log line for a malformed value.
std::optional<Correlation> Correlation::import_from_env(const std::filesystem::path& file) {
    auto span = kLog.info_span("import_from_env").enter();
    const char* value = std::getenv("ORLIMAR_CORRELATION");
    if (!value) return std::nullopt;
    try {
        return parse_correlation_inputs(value);
    } catch (const vz::Error& e) {
        kLog.trace({vz::log::field("e", e.display()), vz::log::field("IDENTITY_FILE", file.string())},
                   "ORLIMAR_CORRELATION contained a malformed document");
        // Returning nothing, rather than throwing, lets `import` go on to the file.
        return std::nullopt;
    }
}

std::optional<Correlation> Correlation::import_from_file(const std::filesystem::path& file) {
    auto span = kLog.info_span("import_from_file").enter();
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators leave the stream's state alone, so the check below fires when the
    // file could not be opened. An empty file passes it and goes to the parser.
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
    // A malformed variable gives the same empty result as an unset one, so the file is consulted
    // in both cases. Once the variable parses, the file is not read and the two are never merged.
    if (auto from_env = import_from_env(file)) return std::move(*from_env);
    if (auto from_file = import_from_file(file)) return std::move(*from_file);
    return Correlation{};
}

Groups Correlation::groups_as_hashmap() const {
    Groups out;
    for (const auto& [type, id] : groups) {
        // Groups without an id are dropped, as the values of `Groups` have no way to be absent.
        if (id) out[type] = *id;
    }
    return out;
}

}  // namespace orlimar_ivs
