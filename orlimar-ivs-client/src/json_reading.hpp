#pragma once
// Reading declared records out of JSON values with the reader's usual texts:
// "missing field `x`", "duplicate field `x`", "invalid type: …, expected …",
// "invalid length n, expected struct X with m elements".

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs::json_reading {

// A parsed document and the keys of its top-level object that occurred twice.
struct Document {
    Json value;
    std::set<std::string> duplicated;
};
// Parses one JSON document (white space around it allowed). Throws vz::Error
// with the parser's text.
Document parse_document(std::string_view text);

// "invalid type: string \"x\", expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// The declared fields of a record, read from an object or from an array that
// holds them in declaration order (at least `min_elements` of them).
class Record {
public:
    Record(const Json& value, std::string_view name, std::vector<std::string_view> fields,
           std::size_t min_elements = 0, const std::set<std::string>* duplicated = nullptr);

    // The field's value; throws "missing field `x`" when absent.
    const Json& required(std::string_view field) const;
    // The field's value, or null when absent.
    const Json* optional(std::string_view field) const;

private:
    const Json* find(std::string_view field) const;

    const Json& value_;
    std::string name_;
    std::vector<std::string_view> fields_;
};

// A JSON string whose content is JSON text, parsed.
Json json_string(const Json& value);

}  // namespace orlimar_ivs::json_reading
