#pragma once
// Compact JSON output of the records in this module.

#include <string>
#include <string_view>

namespace vz::shared {

// Appends `text` as a JSON string literal. Throws vz::Error with
// `invalid_utf8_message` when `text` is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, std::string_view invalid_utf8_message);

}  // namespace vz::shared
