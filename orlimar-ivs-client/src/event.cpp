/*
 * Renders telemetry events as JSON text and identify properties as a JSON object. The event text
 * is put together by hand: fixed members come first, then the snapshot's members, then the loose
 * property objects, all inside one "properties" object. Commas are the delicate part, because each
 * helper relies on what was written before it. Names and values pass through the JSON library's
 * dump, which does the quoting and escaping.
 */
#include "orlimar_ivs/event.hpp"

#include <fmt/format.h>

#include "logging/target.hpp"

namespace orlimar_ivs {

namespace {

const vz::log::Target recorder_log{"orlimar_ivs_client::recorder"};

// Appends the object's members ("k":v pairs) to `out`, comma-separated.
void append_members(std::string& out, const Json& object) {
    // The comma goes before each pair, so `out` must already hold a member of the same object; an
    // empty object adds nothing.
    for (auto it = object.begin(); it != object.end(); ++it) {
        out += ',';
        out += Json(it.key()).dump();
        out += ':';
        out += it.value().dump();
    }
}

}  // namespace

Json IdentifyProperties::as_map() const {
    Json value;
    try {
        value = Json{{"$set", set}, {"$set_once", set_once}};
    } catch (const std::exception& e) {
        // `value` is still null after an exception, so control also reaches the second message
        // below, and the caller gets an empty object rather than an error.
        auto self = debug_text(*this);
        std::string_view error = e.what();
        recorder_log.error({vz::log::field("self", self), vz::log::field("error", error)},
                           "IdentifyProperties cannot convert to a Map");
    }
    if (value.is_object()) return value;
    auto self = debug_text(*this);
    recorder_log.error({vz::log::field("self", self)}, "IdentifyProperties did not serialize to an Object");
    return Json::object();
}

std::string debug_text(const IdentifyProperties& properties) {
    return fmt::format("IdentifyProperties {{ set: {}, set_once: {} }}", properties.set.dump(),
                       properties.set_once.dump());
}

std::string event_text(const Event& event) {
    const auto& p = event.properties;
    std::string out;
    out.reserve(1024);
    out += R"({"name":)" + Json(event.name).dump();
    out += R"(,"distinct_id":)" + Json(event.distinct_id).dump();
    out += R"(,"uuid":)" + Json(event.uuid).dump();
    out += R"(,"timestamp":)" + Json(event.timestamp).dump();
    out += R"(,"properties":{"$anon_distinct_id":)" + Json(p.anon_distinct_id).dump();
    out += R"(,"$device_id":)" + Json(p.device_id).dump();
    out += R"(,"$lib":)" + Json(library_name).dump();
    out += R"(,"$lib_version":)" + Json(library_version).dump();
    out += R"(,"$session_id":)" + Json(p.session_id).dump();
    out += R"(,"$groups":)" + Json(p.groups).dump();
    out += ',';
    // This text is set between a comma written here and the leading commas of append_members, so
    // it must bring neither a leading nor a trailing one.
    out += snapshot_members_text(p.snapshot);
    // Nothing is merged: a key present in two of these sources appears twice in the text, the
    // event's own properties coming last.
    append_members(out, p.facts);
    append_members(out, p.featurefacts);
    if (p.properties) append_members(out, *p.properties);
    // A plain string, not a format string, so these are two real braces: one closes "properties",
    // the other the event.
    out += "}}";
    return out;
}

WrittenEvent written_event(const Event& event) {
    WrittenEvent written{event_text(event), event.caused_by_peer};
    // The text was built with 1024 bytes reserved; this asks for the unused part to be given back.
    written.text.shrink_to_fit();
    return written;
}

}  // namespace orlimar_ivs
