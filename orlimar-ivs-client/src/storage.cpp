/*
 * Makes new identifiers and carries the stored properties to and from JSON text. Reading takes two
 * steps: the text is read into StoredRecord, whose identifiers are plain strings, and
 * parse_stored_properties then moves them into their own types. Writing builds the object by hand
 * under the same keys, so a new field has to be added to the record, its shape, both functions and
 * the comparison.
 */
#include "orlimar_ivs/storage.hpp"

#include "checkin_reading.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "util/uuid.hpp"

namespace orlimar_ivs {

AnonymousDistinctId AnonymousDistinctId::make() { return AnonymousDistinctId(vz::Uuid::new_v7().to_string()); }

DeviceId DeviceId::make() { return DeviceId("OIVS-DEV-" + vz::Uuid::new_v7().to_string()); }

bool operator==(const StoredProperties& a, const StoredProperties& b) {
    return a.anonymous_distinct_id == b.anonymous_distinct_id && a.distinct_id == b.distinct_id &&
           a.device_id == b.device_id && a.groups == b.groups && a.checkin == b.checkin;
}

namespace {

// The record as it is written, before its identifiers get their types.
struct StoredRecord {
    std::string anonymous_distinct_id;
    std::optional<DistinctId> distinct_id;
    std::string device_id;
    Groups groups;
    Checkin checkin;
};

}  // namespace
}  // namespace orlimar_ivs

template <>
struct vz::json::Read<orlimar_ivs::StoredRecord> {
    using Record = orlimar_ivs::StoredRecord;
    // The keys have to match those stored_properties_text writes, or a record written here could
    // not be read back. Only the groups and the check-in are marked as defaulted.
    static constexpr auto shape = json::record<Record>(
        "StoredProperties", json::field("anonymous_distinct_id", &Record::anonymous_distinct_id),
        json::field("distinct_id", &Record::distinct_id), json::field("device_id", &Record::device_id),
        json::field("groups", &Record::groups, json::defaulted),
        json::field("checkin", &Record::checkin, json::defaulted));
};

namespace orlimar_ivs {

StoredProperties parse_stored_properties(std::string_view text) {
    StoredRecord record = vz::json::from_text<StoredRecord>(text);
    return StoredProperties{AnonymousDistinctId(std::move(record.anonymous_distinct_id)),
                            std::move(record.distinct_id), DeviceId(std::move(record.device_id)),
                            std::move(record.groups), std::move(record.checkin)};
}

std::string stored_properties_text(const StoredProperties& properties) {
    nlohmann::ordered_json record;
    record["anonymous_distinct_id"] = properties.anonymous_distinct_id.text();
    // An absent distinct id is written as an explicit null, so the key is in every record.
    record["distinct_id"] = properties.distinct_id ? nlohmann::ordered_json(*properties.distinct_id) : nullptr;
    record["device_id"] = properties.device_id.text();
    record["groups"] = nlohmann::ordered_json(properties.groups);
    // The check-in is dumped and parsed again to become an ordered_json value, which keeps its
    // members in the order of that dump.
    record["checkin"] = nlohmann::ordered_json::parse(write_checkin(properties.checkin).dump());
    return record.dump();
}

}  // namespace orlimar_ivs
