#pragma once
// The targets the SRV client accepts.

#include <optional>
#include <string>
#include <vector>

#include "util/url.hpp"

namespace orlimar_srv {

struct AllowedHost {
    enum class Kind { DomainSuffix, Ipv4, Ipv6 };
    Kind kind;
    // DomainSuffix: compared byte for byte with the end of the host text
    // (lower case, ending with a dot; a leading dot matches whole labels).
    // Ipv4 / Ipv6: the address in its usual text form.
    std::string value;

    static AllowedHost domain_suffix(std::string suffix) { return {Kind::DomainSuffix, std::move(suffix)}; }

    // Whether `url`'s host matches this entry; a URL without a host matches nothing.
    bool matches(const vz::Url& url) const;
};

// Absent: everything is accepted; present: only what matches an entry.
bool is_allowed(const std::optional<std::vector<AllowedHost>>& allowed, const vz::Url& url);

}  // namespace orlimar_srv
