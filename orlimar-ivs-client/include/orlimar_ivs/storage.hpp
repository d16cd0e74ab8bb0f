#pragma once
// The telemetry identity: identifier types, the record that survives restarts
// and the interface of its keeper.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orlimar_ivs/checkin.hpp"
#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs {

// A UUID version 7 text, lower-case hyphenated.
class AnonymousDistinctId {
public:
    static AnonymousDistinctId make();  // a fresh one
    explicit AnonymousDistinctId(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const AnonymousDistinctId&, const AnonymousDistinctId&) = default;

private:
    std::string text_;
};

// "OIVS-DEV-" followed by a UUID version 7 text.
class DeviceId {
public:
    static DeviceId make();  // a fresh one
    explicit DeviceId(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const DeviceId&, const DeviceId&) = default;

private:
    std::string text_;
};

using DistinctId = std::string;
using Groups = std::map<std::string, std::string>;

// The identity record, written with its keys in declaration order.
struct StoredProperties {
    AnonymousDistinctId anonymous_distinct_id;
    std::optional<DistinctId> distinct_id;
    DeviceId device_id;
    Groups groups;
    Checkin checkin;

    // Compares identifiers, groups and the check-in's options and server options.
    friend bool operator==(const StoredProperties& a, const StoredProperties& b);
};

// Reads the record from JSON text (an object, or an array in field order).
// Throws vz::Error with the JSON reader's text and position: "missing field
// `…`", "duplicate field `…`", a type error or a syntax error.
StoredProperties parse_stored_properties(std::string_view text);
// The record's compact JSON text, keys in declaration order.
std::string stored_properties_text(const StoredProperties& properties);

// The keeper of the identity record. Failures are thrown as vz::Error whose
// display text the collator logs.
class Storage {
public:
    virtual ~Storage() = default;
    // The kept record, or none when nothing is kept yet.
    virtual boost::asio::awaitable<std::optional<StoredProperties>> load() = 0;
    virtual boost::asio::awaitable<void> store(StoredProperties properties) = 0;
};

}  // namespace orlimar_ivs
