/*
 * Writes build events as compact JSON by appending to a caller's string, and reads them back
 * through declarative record shapes. On the way out, write_json adds the version envelope and
 * std::visit picks the append_body overload, which writes the type tag and then the fields in a
 * fixed order. On the way in, the outer reader picks by "v", the inner one by "c", and the chosen
 * record takes the remaining fields from the same flat object. Tag and key strings appear
 * separately in the writer and the readers, so a change to one needs the same change in the other.
 */
#include "shared/response_events.hpp"

#include "error/error.hpp"
#include "json/record.hpp"
#include "json/unions.hpp"
#include "shared/json_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace vz::shared {
namespace {

// Given to append_json_string for each string field, so a bad hash value is reported with this
// text too.
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Writes the key without escaping, so pass only literals that need none. The comma before it is
// the caller's job.
void append_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out += "\":";
}

// The timing's whole seconds when it is written at all.
std::optional<std::uint32_t> written_seconds(const Timing& timing) {
    // duration_cast truncates toward zero: -500ms becomes 0 and is still written, while -2s stays
    // -2 and is dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.duration).count();
    // Checked before the cast, which would otherwise wrap: 4294967295 passes, but 4294967296 would
    // turn into 0.
    if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(seconds);
}

// Starts with a comma, so it must follow at least one field. A timing that is absent or out of
// range leaves no key at all, unlike provenance, which is written as null.
void append_timing(std::string& out, const std::optional<Timing>& timing) {
    if (!timing) return;
    const auto seconds = written_seconds(*timing);
    if (!seconds) return;
    out += ",\"timing\":{\"startTime\":\"";
    out += format_rfc3339_utc(timing->start_time);
    out += "\",\"stopTime\":\"";
    out += format_rfc3339_utc(timing->stop_time);
    out += "\",\"durationSeconds\":";
    fmt::format_to(std::back_inserter(out), "{}", *seconds);
    out.push_back('}');
}

void append_provenance(std::string& out, const std::optional<nlohmann::json>& provenance) {
    out += ",\"provenance\":";
    // An empty optional and a held JSON null give the same output, so a reader cannot tell them
    // apart.
    if (!provenance || provenance->is_null()) {
        out += "null";
        return;
    }
    try {
        // dump() throws on strings that are not valid UTF-8; the library's exception is replaced
        // here so that it does not leave this function.
        out += provenance->dump();
    } catch (const nlohmann::json::exception&) {
        throw current_error();
    }
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, items[i], kInvalidPath);
    }
    out.push_back(']');
}

// write_json has just written `"c":`, so each overload must begin with its tag as the value and
// leave the closing brace to write_json.
void append_body(std::string& out, const BuiltPathResponseEventV1& event) {
    out += "\"BuiltPathResponseEventV1\",";
    append_key(out, "drv");
    append_json_string(out, event.drv, kInvalidPath);
    out.push_back(',');
    append_key(out, "outputs");
    append_string_list(out, event.outputs);
    append_timing(out, event.timing);
    append_provenance(out, event.provenance);
}

void append_body(std::string& out, const BuildFailureResponseEventV1& event) {
    out += "\"BuildFailureResponseEventV1\",";
    append_key(out, "drv");
    append_json_string(out, event.drv, kInvalidPath);
    append_timing(out, event.timing);
    append_provenance(out, event.provenance);
}

void append_body(std::string& out, const HashMismatchResponseEventV1& event) {
    out += "\"HashMismatchResponseEventV1\",";
    append_key(out, "drv");
    append_json_string(out, event.drv, kInvalidPath);
    out.push_back(',');
    append_key(out, "bad");
    append_string_list(out, event.bad);
    out.push_back(',');
    append_key(out, "good");
    append_json_string(out, event.good, kInvalidPath);
}

}  // namespace

void write_json(const ResponseEvents& event, std::string& out) {
    // Remembers where this event begins, since the buffer may already hold other text.
    const std::size_t start = out.size();
    try {
        out += "{\"v\":\"1\",\"c\":";
        std::visit([&](const auto& record) { append_body(out, record); }, event.v1);
        out.push_back('}');
    } catch (...) {
        // Fields are appended as they are checked, so a failure can come halfway through. Cutting
        // back to the old length keeps a partial event out of the caller's buffer.
        out.resize(start);
        throw;
    }
}

std::string to_json_text(const ResponseEvents& event) {
    std::string out;
    out.reserve(128);
    write_json(event, out);
    return out;
}

}  // namespace vz::shared

namespace vz::json {
namespace {

// Turns a time parsing failure into a JsonError, so a bad timestamp fails in the same way as any
// other malformed field.
TimePoint read_time(Reader& in) {
    const std::string text = in.read_string();
    try {
        return parse_rfc3339(text);
    } catch (const vz::Error& e) {
        throw JsonError::custom(e.display());
    }
}

std::chrono::nanoseconds read_duration(Reader& in) {
    return std::chrono::seconds(in.read_integer<std::uint32_t>());
}

}  // namespace

shared::Timing Read<shared::Timing>::read(Reader& in) {
    // The duration is taken as written and not recomputed from the two times, so a 7.5 second
    // build reads back with a duration of 7 seconds.
    static constexpr auto shape = record<shared::Timing>(
        "Timing", field("startTime", &shared::Timing::start_time, &read_time),
        field("stopTime", &shared::Timing::stop_time, &read_time),
        field("durationSeconds", &shared::Timing::duration, &read_duration));
    return shape.read(in);
}

shared::BuiltPathResponseEventV1 Read<shared::BuiltPathResponseEventV1>::read(Reader& in) {
    using E = shared::BuiltPathResponseEventV1;
    static constexpr auto shape =
        record<E>("BuiltPathResponseEventV1", field("drv", &E::drv), field("outputs", &E::outputs),
                  field("timing", &E::timing), field("provenance", &E::provenance));
    return shape.read(in);
}

shared::BuildFailureResponseEventV1 Read<shared::BuildFailureResponseEventV1>::read(Reader& in) {
    using E = shared::BuildFailureResponseEventV1;
    static constexpr auto shape = record<E>("BuildFailureResponseEventV1", field("drv", &E::drv),
                                            field("timing", &E::timing), field("provenance", &E::provenance));
    return shape.read(in);
}

shared::HashMismatchResponseEventV1 Read<shared::HashMismatchResponseEventV1>::read(Reader& in) {
    using E = shared::HashMismatchResponseEventV1;
    static constexpr auto shape = record<E>("HashMismatchResponseEventV1", field("drv", &E::drv),
                                            field("bad", &E::bad), field("good", &E::good));
    return shape.read(in);
}

shared::ResponseEventsV1 Read<shared::ResponseEventsV1>::read(Reader& in) {
    using V = shared::ResponseEventsV1;
    // These names must equal the tags that the append_body overloads write.
    static constexpr auto shape = internally_tagged<V>(
        "ResponseEventsV1", "c", alternative<V, shared::BuiltPathResponseEventV1>("BuiltPathResponseEventV1"),
        alternative<V, shared::BuildFailureResponseEventV1>("BuildFailureResponseEventV1"),
        alternative<V, shared::HashMismatchResponseEventV1>("HashMismatchResponseEventV1"));
    return shape.read(in);
}

shared::ResponseEvents Read<shared::ResponseEvents>::read(Reader& in) {
    using V = shared::ResponseEvents;
    static constexpr auto shape = internally_tagged<V>(
        "ResponseEvents", "v",
        alternative<V>("1", +[](Reader& content) { return V{json::read<shared::ResponseEventsV1>(content)}; }));
    // The content passed on still includes "c", which the inner reader needs to choose the record.
    return shape.read(in);
}

}  // namespace vz::json
