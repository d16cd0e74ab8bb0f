/*
 * Scans the entry vector from the front for both writing and lookup, so a name appears at most
 * once and order of first insertion is kept.
 */
#include "nix_conf/nix_config.hpp"

#include <algorithm>

namespace vz::nix_conf {

void NixConfig::insert(std::string name, std::string value) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.first == name; });
    if (found != entries_.end()) {
        found->second = std::move(value);
    } else {
        entries_.emplace_back(std::move(name), std::move(value));
    }
}

// The pointer refers into the vector, so inserting a new name may invalidate it; an unknown name
// gives null.
const std::string* NixConfig::find(std::string_view name) const {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.first == name; });
    return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace vz::nix_conf
