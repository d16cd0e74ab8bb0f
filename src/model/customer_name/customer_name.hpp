#pragma once
// A customer name: printable ASCII only, trimmed and lower-cased on
// construction.

#include <string>
#include <string_view>

namespace vz::model {

class CustomerName {
public:
    // Throws vz::Error "customer name contains non-ascii characters", or
    // "customer name contains control characters" for one left after trimming.
    static CustomerName create(std::string_view text);

    const std::string& str() const noexcept { return name_; }
    // CustomerName("acme")
    std::string debug() const;

private:
    explicit CustomerName(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Equal length and equal bytes after mapping A–Z to a–z.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

}  // namespace vz::model
