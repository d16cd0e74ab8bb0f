#include "orlimar_ivs/storage.hpp"

#include "error/error.hpp"
#include "json_reading.hpp"
#include "util/uuid.hpp"

namespace orlimar_ivs {

AnonymousDistinctId AnonymousDistinctId::make() { return AnonymousDistinctId(vz::Uuid::new_v7().to_string()); }

DeviceId DeviceId::make() { return DeviceId("OIVS-DEV-" + vz::Uuid::new_v7().to_string()); }

bool operator==(const StoredProperties& a, const StoredProperties& b) {
    return a.anonymous_distinct_id == b.anonymous_distinct_id && a.distinct_id == b.distinct_id &&
           a.device_id == b.device_id && a.groups == b.groups && a.checkin == b.checkin;
}

namespace {

std::string read_text(const Json& value) {
    if (!value.is_string()) throw vz::Error(json_reading::invalid_type(value, "a string"));
    return value.get<std::string>();
}

StoredProperties read_record(const Json& value, const std::set<std::string>* duplicated) {
    json_reading::Record record(value, "StoredProperties",
                                {"anonymous_distinct_id", "distinct_id", "device_id", "groups", "checkin"}, 3,
                                duplicated);
    StoredProperties properties{
        AnonymousDistinctId(read_text(record.required("anonymous_distinct_id"))),
        std::nullopt,
        DeviceId(read_text(record.required("device_id"))),
        {},
        {},
    };
    if (const Json* id = record.optional("distinct_id"); id && !id->is_null()) {
        properties.distinct_id = read_text(*id);
    }
    if (const Json* groups = record.optional("groups")) {
        if (!groups->is_object()) throw vz::Error(json_reading::invalid_type(*groups, "a map"));
        for (auto it = groups->begin(); it != groups->end(); ++it) {
            properties.groups[it.key()] = read_text(it.value());
        }
    }
    if (const Json* checkin = record.optional("checkin")) properties.checkin = read_checkin(*checkin);
    return properties;
}

}  // namespace

StoredProperties read_stored_properties(const Json& value) { return read_record(value, nullptr); }

StoredProperties parse_stored_properties(std::string_view text) {
    auto document = json_reading::parse_document(text);
    return read_record(document.value, &document.duplicated);
}

std::string stored_properties_text(const StoredProperties& properties) {
    nlohmann::ordered_json record;
    record["anonymous_distinct_id"] = properties.anonymous_distinct_id.text();
    record["distinct_id"] = properties.distinct_id ? nlohmann::ordered_json(*properties.distinct_id) : nullptr;
    record["device_id"] = properties.device_id.text();
    record["groups"] = nlohmann::ordered_json(properties.groups);
    record["checkin"] = nlohmann::ordered_json::parse(write_checkin(properties.checkin).dump());
    return record.dump();
}

}  // namespace orlimar_ivs
