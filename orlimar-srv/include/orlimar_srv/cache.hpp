#pragma once
// The SRV client's current candidates; immutable once made, replaced whole.

#include <vector>

#include "orlimar_srv/resolver.hpp"
#include "util/url.hpp"

namespace orlimar_srv {

struct Cache {
    std::vector<vz::Url> candidates;
    Clock::time_point valid_until = Clock::now();

    // Usable: at least one candidate, and `now` not later than valid_until.
    bool is_valid(Clock::time_point now) const { return !candidates.empty() && now <= valid_until; }
};

}  // namespace orlimar_srv
