/*
 * Keeps header fields in the order they were added and finds them by a linear search that ignores
 * ASCII case.
 */
#include "http_client/headers.hpp"

#include <algorithm>

namespace vz::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// The view points into the stored field, so it must not outlive this object or a later add(),
// which may move the fields.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    auto found = std::ranges::find_if(fields_, [&](const Field& f) { return same_header_name(f.first, name); });
    if (found == fields_.end()) return std::nullopt;
    return std::string_view(found->second);
}

}  // namespace vz::http
