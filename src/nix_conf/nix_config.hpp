#pragma once
// An ordered map of Nix setting names to values: entries iterate in the order
// their names were first inserted; inserting a known name replaces its value
// in place.

#include <string>
#include <utility>
#include <vector>

namespace vz::nix_conf {

class NixConfig {
public:
    using Entry = std::pair<std::string, std::string>;

    NixConfig() = default;

    void insert(std::string name, std::string value);
    const std::string* find(std::string_view name) const;

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    friend bool operator==(const NixConfig&, const NixConfig&) = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace vz::nix_conf
