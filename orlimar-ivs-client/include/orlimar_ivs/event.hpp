#pragma once
// One assembled telemetry event and the person properties of identity changes.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/system_snapshot.hpp"

namespace orlimar_ivs {

inline constexpr std::string_view library_name = "orlimar-ivs-client";
inline constexpr std::string_view library_version = "0.6.3";

// The "$set" and "$set_once" maps of "$identify" and "$set" events.
struct IdentifyProperties {
    Json set = Json::object();
    Json set_once = Json::object();

    // {"$set": …, "$set_once": …}
    Json as_map() const;
};
std::string debug_text(const IdentifyProperties& properties);

struct EventProperties {
    std::string anon_distinct_id;
    std::string device_id;
    std::string session_id;
    std::map<std::string, std::string> groups;
    SystemSnapshot snapshot;
    Json facts = Json::object();
    FeatureFacts featurefacts = Json::object();
    std::optional<Json> properties;
};

struct Event {
    std::string name;
    std::string distinct_id;
    std::string uuid;       // UUID version 4, hyphenated lower case
    std::string timestamp;  // RFC 3339 in UTC with "+00:00"
    EventProperties properties;
    // Not written: recorded while serving a local user other than root. Such
    // events are the first to go when the submitter's buffer is full.
    bool caused_by_peer = false;
};

// The event's compact JSON text: the declared keys in declaration order, then
// the snapshot, facts, feature facts and caller properties written in place,
// without checking for keys already written.
std::string event_text(const Event& event);

// An event as it waits to be sent: its text, which is all it holds (the
// assembled event holds several times as much), and whether a peer caused it.
struct WrittenEvent {
    std::string text;
    bool caused_by_peer = false;
};
// The event written, holding no more than its text; throws when it cannot be
// written.
WrittenEvent written_event(const Event& event);

}  // namespace orlimar_ivs
