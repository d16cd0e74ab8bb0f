#pragma once
// An ordered list of HTTP header fields whose names compare without regard to
// ASCII case, as HTTP defines them.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::http {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Field>::const_iterator;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    // Appends a field; an existing field of the same name stays.
    void add(std::string name, std::string value);
    // The value of the first field called `name`, if there is one.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// Equality of header names (ASCII letters compared without case).
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace vz::http
