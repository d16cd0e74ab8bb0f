/*
 * Parses JSON text and checks values against a declared list of fields, reporting problems as
 * vz::Error. A caller parses a document first, then builds a Record over its value, optionally
 * passing the repeated keys the parse collected, and finally asks for fields by name. The Record
 * hides whether the value was an object or an array. It refers to the value without copying it, so
 * the value must outlive it.
 */
#include "json_reading.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error/error.hpp"

namespace orlimar_ivs::json_reading {

namespace {

std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

Document parse_document(std::string_view text) {
    Document document;
    // A stack with one key set per object still open, so equal keys in different objects are not
    // taken for repeats.
    std::vector<std::set<std::string>> seen;
    auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: seen.emplace_back(); break;
            case Json::parse_event_t::object_end: seen.pop_back(); break;
            case Json::parse_event_t::key:
                // The insert runs at each depth, but only depth 1, the top-level object's own
                // keys, is reported: {"a":1,"a":2} yields "a", while {"b":{"a":1,"a":2}} yields
                // nothing. Repeats must be caught during parsing, since the finished object holds
                // a key once.
                if (!seen.back().insert(parsed.get<std::string>()).second && depth == 1) {
                    document.duplicated.insert(parsed.get<std::string>());
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        document.value = Json::parse(text.begin(), text.end(), track);
    } catch (const Json::exception& e) {
        throw vz::Error(e.what());
    }
    return document;
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

Record::Record(const Json& value, std::string_view name, std::vector<std::string_view> fields,
               std::size_t min_elements, const std::set<std::string>* duplicated)
    : value_(value), name_(name), fields_(std::move(fields)) {
    // Zero means that an array must hold all the fields. With three fields and a minimum of 2,
    // arrays of two or three elements pass, and one or four are refused.
    if (min_elements == 0) min_elements = fields_.size();
    if (value.is_array()) {
        if (value.size() < min_elements || value.size() > fields_.size()) {
            throw vz::Error(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(),
                                        name_, fields_.size(), fields_.size() == 1 ? "" : "s"));
        }
        return;
    }
    if (!value.is_object()) throw vz::Error(invalid_type(value, fmt::format("struct {}", name_)));
    // Only declared fields are checked, in declaration order; a repeated key that the record does
    // not know is ignored. Missing fields are not noticed here but when required() asks for them.
    if (duplicated) {
        for (auto field : fields_) {
            if (duplicated->contains(std::string(field))) {
                throw vz::Error(fmt::format("duplicate field `{}`", field));
            }
        }
    }
}

const Json* Record::find(std::string_view field) const {
    if (value_.is_array()) {
        // An undeclared name gives fields_.size(), which the constructor ensures is not below the
        // array's size, so it comes out as absent, as does a field left off the end.
        auto at = std::find(fields_.begin(), fields_.end(), field) - fields_.begin();
        return static_cast<std::size_t>(at) < value_.size() ? &value_[at] : nullptr;
    }
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
}

const Json& Record::required(std::string_view field) const {
    // Only absence throws; a field that is present with the value null is returned.
    if (const Json* found = find(field)) return *found;
    throw vz::Error(fmt::format("missing field `{}`", field));
}

const Json* Record::optional(std::string_view field) const { return find(field); }

Json json_string(const Json& value) {
    if (!value.is_string()) throw vz::Error(invalid_type(value, "a string"));
    try {
        // The value is decoded a second time: the string "[1]" becomes an array with one number.
        return Json::parse(value.get_ref<const std::string&>());
    } catch (const Json::exception& e) {
        throw vz::Error(e.what());
    }
}

}  // namespace orlimar_ivs::json_reading
