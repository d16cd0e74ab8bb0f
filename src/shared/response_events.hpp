#pragma once
// The API event record: what the daemon tells local clients about builds.
// Written as compact JSON on /events and /events/recent, read back by the
// command line.

#include "json/read.hpp"
#include "util/time.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vz::shared {

// When a build ran; `duration` is stop minus start and may be negative.
struct Timing {
    TimePoint start_time;
    TimePoint stop_time;
    std::chrono::nanoseconds duration{};
    friend bool operator==(const Timing&, const Timing&) = default;
};

struct BuiltPathResponseEventV1 {
    std::string drv;
    std::vector<std::string> outputs;
    std::optional<Timing> timing;
    std::optional<nlohmann::json> provenance;
    friend bool operator==(const BuiltPathResponseEventV1&, const BuiltPathResponseEventV1&) = default;
};

struct BuildFailureResponseEventV1 {
    std::string drv;
    std::optional<Timing> timing;
    std::optional<nlohmann::json> provenance;
    friend bool operator==(const BuildFailureResponseEventV1&, const BuildFailureResponseEventV1&) = default;
};

struct HashMismatchResponseEventV1 {
    std::string drv;
    std::vector<std::string> bad;
    std::string good;
    friend bool operator==(const HashMismatchResponseEventV1&, const HashMismatchResponseEventV1&) = default;
};

using ResponseEventsV1 =
    std::variant<BuiltPathResponseEventV1, BuildFailureResponseEventV1, HashMismatchResponseEventV1>;

// The versioned envelope ("v": "1").
struct ResponseEvents {
    ResponseEventsV1 v1;
    friend bool operator==(const ResponseEvents&, const ResponseEvents&) = default;
};

// Appends the event's compact JSON to `out`. A timing whose whole seconds are
// negative or do not fit 32 bits is left out. Throws vz::Error when a text is
// not valid UTF-8 ("path contains invalid UTF-8 characters").
void write_json(const ResponseEvents& event, std::string& out);
std::string to_json_text(const ResponseEvents& event);

}  // namespace vz::shared

namespace vz::json {
template <>
struct Read<shared::Timing> {
    static shared::Timing read(Reader& in);
};
template <>
struct Read<shared::BuiltPathResponseEventV1> {
    static shared::BuiltPathResponseEventV1 read(Reader& in);
};
template <>
struct Read<shared::BuildFailureResponseEventV1> {
    static shared::BuildFailureResponseEventV1 read(Reader& in);
};
template <>
struct Read<shared::HashMismatchResponseEventV1> {
    static shared::HashMismatchResponseEventV1 read(Reader& in);
};
template <>
struct Read<shared::ResponseEventsV1> {
    static shared::ResponseEventsV1 read(Reader& in);
};
template <>
struct Read<shared::ResponseEvents> {
    static shared::ResponseEvents read(Reader& in);
};
}  // namespace vz::json
