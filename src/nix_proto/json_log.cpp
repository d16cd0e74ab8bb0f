/*
 * Reads JSON log lines tagged by an action member into result, start, stop and msg records, and
 * prints the records in a debug form. A line is first read in one pass that expects the tag in
 * front; if that throws, it is read again and the later reading decides the outcome.
 * read_known_result runs the first pass in a checking mode, as it returns only results of the two
 * known types. Result payloads are held as generic JSON values until the type is known and are
 * then converted by the functions whose names begin with as_.
 */
#include "nix_proto/json_log.hpp"

#include <array>
#include <limits>

#include "util/debug.hpp"

namespace vz::nix_proto::json_log {
namespace {

using json::JsonError;
using json::Reader;
using json::Unexpected;
using Value = nlohmann::json;

// Indexed by NamedBuildStatus, in named_status as well as in name_of, so the order must match the
// enumerators. A swapped pair would give wrong statuses without an error.
constexpr std::array<std::string_view, 16> kStatusNames = {
    "Built", "Substituted", "AlreadyValid", "PermanentFailure", "InputRejected", "OutputRejected",
    "TransientFailure", "CachedFailure", "TimedOut", "MiscFailure", "DependencyFailed",
    "LogLimitExceeded", "NotDeterministic", "ResolvesToAlreadyValid", "NoSubstituters", "Cancelled",
};

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinTimestamp = -62135596800;
constexpr std::int64_t kMaxTimestamp = 253402300799;

// ---- reading the buffered tree of a result line -----------------------------

Unexpected unexpected_of(const Value& v) {
    // The JSON library parses non-negative integers as number_unsigned and negative ones as
    // number_integer, so both need a case to report the value found.
    switch (v.type()) {
        case Value::value_t::null: return Unexpected::null();
        case Value::value_t::boolean: return Unexpected::boolean(v.get<bool>());
        case Value::value_t::number_unsigned: return Unexpected::unsigned_integer(v.get<std::uint64_t>());
        case Value::value_t::number_integer: return Unexpected::signed_integer(v.get<std::int64_t>());
        case Value::value_t::number_float: return Unexpected::floating(v.get<double>());
        case Value::value_t::string: return Unexpected::string(v.get_ref<const std::string&>());
        case Value::value_t::array: return Unexpected::sequence();
        default: return Unexpected::map();
    }
}

// Called ahead of member lookups so that an array or a string is reported as a wrong type and not
// as a missing field.
const Value& expect_object(const Value& v, std::string_view expected) {
    if (!v.is_object()) throw JsonError::invalid_type(unexpected_of(v), expected);
    return v;
}

// A member that is present but null passes here, and the conversion that follows judges the null.
// The reference points into the object, which must outlive it.
const Value& required(const Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw JsonError::missing_field(key);
    return *it;
}

// Absent and null both give nothing.
const Value* optional_member(const Value& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string as_string(const Value& v) {
    if (!v.is_string()) throw JsonError::invalid_type(unexpected_of(v), "a string");
    return v.get<std::string>();
}

std::uint64_t as_u64(const Value& v) {
    // Tested first because is_number_integer is also true for unsigned values. In parsed text,
    // what reaches the second test is negative: -1 is reported as a bad value, while 1.5 or a
    // string is a wrong type.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) throw JsonError::invalid_value(unexpected_of(v), "u64");
    throw JsonError::invalid_type(unexpected_of(v), "u64");
}

bool as_bool(const Value& v) {
    if (!v.is_boolean()) throw JsonError::invalid_type(unexpected_of(v), "a boolean");
    return v.get<bool>();
}

// Copies the elements, so the list stays valid after the source tree is gone.
std::vector<Value> as_list(const Value& v) {
    if (!v.is_array()) throw JsonError::invalid_type(unexpected_of(v), "a sequence");
    return std::vector<Value>(v.begin(), v.end());
}

// Runs f and turns store path and hash errors into a JsonError with the same message, so that
// read_known_result, which catches JsonError to try again, also sees these as a refused line.
// Other exceptions pass through.
template <class F>
auto refusing_with_message(F&& f) {
    try {
        return f();
    } catch (const StorePathError& e) {
        throw JsonError::custom(e.what());
    } catch (const HashError& e) {
        throw JsonError::custom(e.what());
    }
}

StorePath as_store_path(const Value& v) {
    std::string text = as_string(v);
    return refusing_with_message([&] { return StorePath::new_from_base_name(text); });
}

Hash as_hash(const Value& v) {
    std::string text = as_string(v);
    return refusing_with_message([&] { return Hash::try_from(std::move(text)); });
}

std::optional<NamedBuildStatus> named_status(std::string_view text) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == text) return static_cast<NamedBuildStatus>(i);
    }
    return std::nullopt;
}

// Accepts a string, or an object whose single member is null. "Built" and {"Built": null} give the
// same named status; an unknown string such as "Foo" is kept as text, but {"Foo": null} is
// refused.
BuildStatus as_build_status(const Value& v) {
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (auto named = named_status(text)) return *named;
        return text;
    }
    // The size is tested before the first member is read, since an empty object has none.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        if (auto named = named_status(v.begin().key())) return *named;
    }
    throw JsonError::custom("data did not match any variant of untagged enum BuildStatus");
}

// A string becomes an opaque path and an object with a string drvPath a built one; other members
// of the object are ignored. The empty catch lets a malformed store path fall through to the same
// message as a wrong shape.
DerivedPath as_derived_path(const Value& v) {
    try {
        if (v.is_string()) return DerivedPathOpaque{StorePath::new_from_base_name(v.get_ref<const std::string&>())};
        if (v.is_object()) {
            auto drv = v.find("drvPath");
            if (drv != v.end() && drv->is_string()) {
                return DerivedPathBuilt{StorePath::new_from_base_name(drv->get_ref<const std::string&>())};
            }
        }
    } catch (const StorePathError&) {
    }
    throw JsonError::custom("data did not match any variant of untagged enum DerivedPath");
}

// Gives nothing for a missing, fractional, textual or out-of-range time instead of throwing, so a
// bad time does not refuse the record around it.
std::optional<std::int64_t> as_timestamp(const Value* v) {
    if (v == nullptr) return std::nullopt;
    std::int64_t seconds = 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // Compared while still unsigned, because the cast could wrap: 18446744073709551615 would
        // become -1 and pass the range test below.
        if (u > static_cast<std::uint64_t>(kMaxTimestamp)) return std::nullopt;
        seconds = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        seconds = v->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (seconds < kMinTimestamp || seconds > kMaxTimestamp) return std::nullopt;
    return seconds;
}

BuiltOutput as_built_output(const Value& v) {
    expect_object(v, "struct BuiltOutput");
    StorePath path = as_store_path(required(v, "outPath"));
    std::vector<std::string> signatures;
    // One signature that is not a string refuses the whole output.
    for (const auto& s : as_list(required(v, "signatures"))) signatures.push_back(as_string(s));
    return BuiltOutput{std::move(path), std::move(signatures)};
}

std::map<DerivationOutputName, BuiltOutput> as_built_outputs(const Value& v) {
    if (!v.is_object()) throw JsonError::invalid_type(unexpected_of(v), "a map");
    std::map<DerivationOutputName, BuiltOutput> outputs;
    for (auto it = v.begin(); it != v.end(); ++it) {
        // The member name is checked too, and a refusal is reported as a JsonError like that of a
        // bad path.
        auto name = refusing_with_message([&] { return DerivationOutputName::create(it.key()); });
        outputs.insert_or_assign(std::move(name), as_built_output(it.value()));
    }
    return outputs;
}

// Wrong values are reported ahead of missing members: with a numeric path and no success, the
// error concerns the path. Members with unknown names are skipped.
BuildResult as_build_result(const Value& v) {
    expect_object(v, "struct BuildResult");
    // Members are read in their order of appearance, missing ones checked after.
    std::optional<DerivedPath> path;
    std::optional<bool> success;
    std::optional<BuildStatus> status;
    std::optional<std::map<DerivationOutputName, BuiltOutput>> built_outputs;
    std::optional<Value> provenance;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (key == "path") {
            path = as_derived_path(*it);
        } else if (key == "success") {
            success = as_bool(*it);
        } else if (key == "status") {
            status = as_build_status(*it);
        } else if (key == "builtOutputs") {
            // Null counts as absent here and for provenance, while for path, success and status
            // the conversion refuses it.
            if (!it->is_null()) built_outputs = as_built_outputs(*it);
        } else if (key == "provenance") {
            if (!it->is_null()) provenance = *it;
        }
    }
    if (!path) throw JsonError::missing_field("path");
    if (!success) throw JsonError::missing_field("success");
    if (!status) throw JsonError::missing_field("status");
    // The optionals may be dereferenced because the three checks above have passed. Timing starts
    // empty and is filled in below.
    BuildResult result{std::move(*path), *success, std::move(*status), std::nullopt, std::move(built_outputs),
                       std::move(provenance)};
    auto start = as_timestamp(optional_member(v, "startTime"));
    auto stop = as_timestamp(optional_member(v, "stopTime"));
    // A timing needs both ends: if one time is missing or unusable, neither is kept and the result
    // is still accepted.
    if (start && stop) result.timing = Timing{*start, *stop};
    return result;
}

HashMismatch as_hash_mismatch(const Value& v) {
    expect_object(v, "struct HashMismatch");
    // Kept as text and not parsed as a store path, unlike the paths of a build result.
    std::string store_path = as_string(required(v, "storePath"));
    Hash got = as_hash(required(v, "got"));
    Hash wanted = as_hash(required(v, "wanted"));
    return HashMismatch{std::move(store_path), std::move(got), std::move(wanted)};
}

// The fields member must be present and an array, while a missing or null payload leaves the
// optional empty.
GenericPayload as_generic_payload(const Value& v) {
    GenericPayload payload{as_list(required(v, "fields"))};
    if (const Value* p = optional_member(v, "payload")) payload.payload = *p;
    return payload;
}

ResultMsg read_result(Value object) {
    auto type_it = object.find("type");
    if (type_it == object.end()) throw JsonError::missing_field("type");
    const std::uint64_t type = as_u64(*type_it);
    // The number was copied out above, as erasing invalidates the iterator.
    object.erase(type_it);
    // The two known types look only at the payload member. Other types keep their number and take
    // fields and payload from the object, so a line of an unlisted type is still accepted.
    switch (type) {
        case 109: return ResultMsg{HashMismatchMsg{as_hash_mismatch(required(object, "payload"))}};
        case 110: return ResultMsg{BuildResultMsg{as_build_result(required(object, "payload"))}};
        default: return ResultMsg{UnknownResult{type, as_generic_payload(object)}};
    }
}

// ---- reading start, stop and msg lines member by member ----------------------

// What becomes of the members read: kept in the record, or only checked as
// strictly as reading them would (the line is accepted or refused alike and
// the record comes out with empty members).
enum class Use { keep, check };

// The general case reads the value and drops it. The specializations below let the reader check
// the value instead, and must be declared before code that would instantiate the general form for
// their types.
template <class T>
void check_as(Reader& in) {
    (void)json::read<T>(in);
}
template <>
void check_as<std::string>(Reader& in) {
    in.check_string();
}
template <>
void check_as<std::vector<Value>>(Reader& in) {
    // Elements are checked as they are reached and none is collected.
    in.read_array("a sequence", [](Reader::Array& array) {
        while (array.next()) array.element().check_value();
        return 0;
    });
}
template <>
void check_as<std::optional<std::vector<Value>>>(Reader& in) {
    // Null is accepted in place of the list; anything else must be an array.
    if (!in.read_null()) check_as<std::vector<Value>>(in);
}

// A member that may appear once.
template <Use U, class T>
class Once {
public:
    // A repeated member is refused before its value is read: in {"id": 1, "id": 2} the second key
    // raises the error.
    void read(Reader::Object& object) {
        if (seen_) throw JsonError::duplicate_field(object.key());
        seen_ = true;
        // In check mode value_ keeps its default, so take later gives 0, an empty string or an
        // empty optional.
        if constexpr (U == Use::keep) value_ = json::read<T>(object.value());
        else check_as<T>(object.value());
    }
    bool seen() const noexcept { return seen_; }
    // Moves the value out, so it is meant to be called once, after the members have been read.
    T take(std::string_view key) {
        if (!seen_) throw JsonError::missing_field(key);
        return std::move(value_);
    }

private:
    bool seen_ = false;
    T value_{};
};

// The members after the tag. The tag itself is hidden when they are read
// from buffered content; read from the line itself, a second one is refused.
// Members skipped are checked as strictly as the buffered reading checks them.
void refuse_second_action(std::string_view key) {
    if (key == "action") throw JsonError::duplicate_field("action");
}

// The one member `name` of a record that has no other (msg, stop).
template <Use U, class T>
T read_only_member(Reader::Object& object, std::string_view name) {
    Once<U, T> member;
    while (object.next_key()) {
        // Each key is followed by a read of its value, for members with other names too, so bad
        // content in those still refuses the line.
        auto key = object.key();
        refuse_second_action(key);
        if (key == name) member.read(object);
        else object.value().check_value();
    }
    return member.take(name);
}

// The default argument lets read_buffered name the function with empty angle brackets and get the
// keeping mode; start and stop do the same.
template <Use U = Use::keep>
Msg read_msg_members(Reader::Object& object) {
    return Msg{read_only_member<U, std::string>(object, "msg")};
}

template <Use U = Use::keep>
Start read_start_members(Reader::Object& object) {
    // The members may come in any order, as they are collected in the loop and taken after it.
    Once<U, std::uint64_t> id, parent;
    Once<U, std::optional<std::vector<Value>>> fields;
    Once<U, std::string> text;
    while (object.next_key()) {
        auto key = object.key();
        refuse_second_action(key);
        if (key == "id") id.read(object);
        else if (key == "parent") parent.read(object);
        else if (key == "fields") fields.read(object);
        else if (key == "text") text.read(object);
        else object.value().check_value();
    }
    Start start;
    // Missing members are reported in the order of these calls, whatever the order in the line: if
    // id and text are both absent, the error names id.
    start.id = id.take("id");
    start.parent = parent.take("parent");
    // take throws for a member that was not seen, so the optional fields member needs this guard;
    // id, parent and text are required.
    if (fields.seen()) start.fields = fields.take("fields");
    start.text = text.take("text");
    return start;
}

template <Use U = Use::keep>
Stop read_stop_members(Reader::Object& object) {
    return Stop{read_only_member<U, std::uint64_t>(object, "id")};
}

// A result's members after the tag, read from the line itself. Of repeated
// members the last counts, as in the generic value the buffered reading
// builds; the members that matter are read as they come, the payload as a
// generic value since its meaning depends on a type that may follow it.
// Results of known types are always kept whole.
template <Use U>
ResultMsg read_result_members(Reader::Object& object) {
    // Plain optionals stand here in place of Once, so a repeated member overwrites the earlier
    // value: after type 109 and then type 110, the result is read as 110.
    std::optional<std::uint64_t> type;
    std::optional<Value> payload;
    std::optional<std::vector<Value>> fields;
    while (object.next_key()) {
        auto key = object.key();
        refuse_second_action(key);
        Reader& value = object.value();
        if (key == "type") {
            type = json::read<std::uint64_t>(value);
        } else if (key == "payload") {
            payload = value.read_json();
        } else if (key == "fields") {
            // In check mode an empty list records that fields was present, which is what the
            // missing-field test below looks at.
            if constexpr (U == Use::keep) fields = json::read<std::vector<Value>>(value);
            else check_as<std::vector<Value>>(value), fields.emplace();
        } else {
            value.check_value();
        }
    }
    if (!type) throw JsonError::missing_field("type");
    // Used only for the two known types and only after the loop, so the payload may stand before
    // or after the type. A null payload counts as present and is then refused as not being an
    // object.
    const auto required_payload = [&]() -> const Value& {
        if (!payload) throw JsonError::missing_field("payload");
        return *payload;
    };
    switch (*type) {
        case 109: return ResultMsg{HashMismatchMsg{as_hash_mismatch(required_payload())}};
        case 110: return ResultMsg{BuildResultMsg{as_build_result(required_payload())}};
        default: {
            // Unknown types require fields but no payload, and a null payload is treated as
            // absent, as in as_generic_payload.
            if (!fields) throw JsonError::missing_field("fields");
            GenericPayload generic{std::move(*fields)};
            if (payload && !payload->is_null()) generic.payload = std::move(*payload);
            return ResultMsg{UnknownResult{*type, std::move(generic)}};
        }
    }
}

// The position in this list is the index that the switches in read_tag_first and read_buffered
// work on, so entries and cases must change together.
constexpr std::array<std::string_view, 4> kActions = {"result", "start", "stop", "msg"};
constexpr std::string_view kExpected = "internally tagged enum LogMessage";

// The reading of every line Nix writes: its tag comes first, so the line is
// read in one pass. Throws for any other line, which is then read from
// buffered content instead.
template <Use U>
LogMessage read_tag_first(Reader& in) {
    return in.read_object(kExpected, [](Reader::Object& object) {
        // An empty object or another first key is reported as a missing action, even if the tag
        // follows later; the callers answer the error with another reading.
        if (!object.next_key() || object.key() != "action") throw JsonError::missing_field("action");
        switch (object.value().read_variant_identifier(kActions)) {
            case 0: return LogMessage{read_result_members<U>(object)};
            case 1: return LogMessage{read_start_members<U>(object)};
            case 2: return LogMessage{read_stop_members<U>(object)};
            default: return LogMessage{read_msg_members<U>(object)};
        }
    });
}

// The reading of any line: the whole line is checked and its tag found, then
// its content is read again from the buffered text.
LogMessage read_buffered(Reader& in) {
    const auto tagged = in.read_internally_tagged(kExpected, "action", kActions);
    // Content is read with the tag left out, so the member readers do not take it for a second
    // action.
    Reader body = in.content(tagged.captured, "action");
    switch (tagged.index) {
        case 0: {
            // A result is accepted only as an object, because its members are looked up by name.
            if (tagged.array_form) throw JsonError::invalid_type(Unexpected::sequence(), "internally tagged enum ResultMsg");
            // In a generic tree the last of repeated members counts, and the type can be looked up
            // before the payload wherever it stands.
            Value object = body.read_json();
            object.erase("action");
            return LogMessage{read_result(std::move(object))};
        }
        // Start, stop and msg use the same member readers as the one-pass reading, here always in
        // keep mode.
        case 1: return LogMessage{body.read_object("struct Start", read_start_members<>)};
        case 2: return LogMessage{body.read_object("struct Stop", read_stop_members<>)};
        default: return LogMessage{body.read_object("struct Msg", read_msg_members<>)};
    }
}

// Gives nothing both for start, stop and msg lines and for results of other types, so the caller
// cannot tell these apart.
std::optional<ResultMsg> known_result(LogMessage&& message) {
    auto* result = std::get_if<ResultMsg>(&message.value);
    if (!result || std::holds_alternative<UnknownResult>(result->value)) return std::nullopt;
    return std::move(*result);
}

// A named status prints as its bare name and a free text inside Unknown, which keeps the two
// apart.
std::string debug_status(const BuildStatus& status) {
    if (const auto* named = std::get_if<NamedBuildStatus>(&status)) return std::string(name_of(*named));
    return DebugTuple("Unknown").field(std::get<std::string>(status)).finish();
}

// dump without arguments gives compact JSON on a single line.
std::string debug_json(const Value& v) { return v.dump(); }

std::string debug_json_list(const std::vector<Value>& list) {
    DebugList out;
    for (const auto& v : list) out.entry_raw(debug_json(v));
    return out.finish();
}

}  // namespace

// Returns a result of type 109 or 110, gives nothing for other accepted lines, and throws for a
// line that the second reading refuses as well. Known results are built in full even in check
// mode, so the first pass can return them directly.
std::optional<ResultMsg> read_known_result(std::string_view line) {
    json::Reader in(line);
    try {
        LogMessage checked = read_tag_first<Use::check>(in);
        // Stands inside the try block, so an error raised at the end of the line also leads to the
        // second reading.
        in.finish();
        return known_result(std::move(checked));
    } catch (const JsonError&) {
    }
    // Starts over from the text, as the first reader has already been advanced. Errors of this
    // reading reach the caller, while those of the first are dropped.
    return known_result(json::from_text<LogMessage>(line));
}

// The value is used as an index without a check, so it must be one of the listed statuses.
std::string_view name_of(NamedBuildStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::string Msg::debug() const { return DebugStruct("Msg").field("msg", msg).finish(); }

// Absent fields print as None and a present list as Some, even when it is empty, so the two stay
// distinct.
std::string Start::debug() const {
    return DebugStruct("Start")
        .field("id", id)
        .field("parent", parent)
        .field_raw("fields", fields ? "Some(" + debug_json_list(*fields) + ")" : "None")
        .field("text", text)
        .finish();
}

std::string Stop::debug() const { return DebugStruct("Stop").field("id", id).finish(); }

// field_raw takes text that is already in debug form, here from the hash's own function, while
// field is given the plain value.
std::string HashMismatch::debug() const {
    return DebugStruct("HashMismatch")
        .field("store_path", store_path)
        .field_raw("got", debug_form(got))
        .field_raw("wanted", debug_form(wanted))
        .finish();
}

std::string HashMismatchMsg::debug() const {
    return DebugStruct("HashMismatchMsg").field("payload", payload).finish();
}

std::string BuildResult::debug() const {
    // The branches put the struct inside the name of its kind, so a path prints as Opaque or Built
    // around its own members.
    std::string path_text = std::visit(
        [](const auto& p) {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, DerivedPathOpaque>) {
                return DebugTuple("Opaque").field_raw(DebugStruct("DerivedPathOpaque").field("path", p.path).finish()).finish();
            } else {
                return DebugTuple("Built").field_raw(DebugStruct("DerivedPathBuilt").field("drv_path", p.drv_path).finish()).finish();
            }
        },
        path);
    std::string timing_text = "None";
    if (timing) {
        timing_text = "Some(" +
                      DebugStruct("Timing").field("start_time", timing->start_time).field("stop_time", timing->stop_time).finish() +
                      ")";
    }
    std::string outputs_text = "None";
    if (built_outputs) {
        DebugMap map;
        // The map is walked in key order, so the output does not depend on the order in which the
        // outputs were read.
        for (const auto& [name, output] : *built_outputs) {
            map.entry_raw(debug_form(name), DebugStruct("BuiltOutput")
                                                .field("path", output.path)
                                                .field("signatures", output.signatures)
                                                .finish());
        }
        outputs_text = "Some(" + map.finish() + ")";
    }
    return DebugStruct("BuildResult")
        .field_raw("path", path_text)
        .field("success", success)
        .field_raw("status", debug_status(status))
        .field_raw("timing", timing_text)
        .field_raw("built_outputs", outputs_text)
        .field_raw("provenance", provenance ? "Some(" + debug_json(*provenance) + ")" : "None")
        .finish();
}

std::string BuildResultMsg::debug() const {
    return DebugStruct("BuildResultMsg").field("payload", payload).finish();
}

std::string GenericPayload::debug() const {
    return DebugStruct("GenericPayload")
        .field_raw("fields", debug_json_list(fields))
        .field_raw("payload", payload ? "Some(" + debug_json(*payload) + ")" : "None")
        .finish();
}

// Unknown prints two values, the type number and the payload, because its name alone does not tell
// which type was read.
std::string ResultMsg::debug() const {
    return std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, HashMismatchMsg>) return DebugTuple("HashMismatch").field(r).finish();
            else if constexpr (std::is_same_v<T, BuildResultMsg>) return DebugTuple("BuildResult").field(r).finish();
            else return DebugTuple("Unknown").field(r.type).field(r.payload).finish();
        },
        value);
}

std::string LogMessage::debug() const {
    // Indexed by the position of the held alternative, so the names must keep the order of the
    // variant's types.
    static constexpr std::array<std::string_view, 4> kNames = {"Result", "Start", "Stop", "Msg"};
    return std::visit([&](const auto& v) { return DebugTuple(kNames[value.index()]).field(v).finish(); }, value);
}

}  // namespace vz::nix_proto::json_log

namespace vz::json {

nix_proto::json_log::LogMessage Read<nix_proto::json_log::LogMessage>::read(Reader& in) {
    using namespace nix_proto::json_log;
    // Taken before anything is consumed, as a failed attempt may stop in the middle of the line.
    const Reader::Mark start = in.mark();
    try {
        return read_tag_first<Use::keep>(in);
    } catch (const Error&) {
        // The first error is dropped: a line with its tag in a later place can still be read, and
        // for a bad line the buffered reading supplies the error.
        in.rewind(start);
    }
    return read_buffered(in);
}

}  // namespace vz::json
