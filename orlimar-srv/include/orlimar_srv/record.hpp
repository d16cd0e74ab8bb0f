#pragma once
// One SRV answer record and its base URL.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/url.hpp"

namespace orlimar_srv {

struct SrvRecord {
    std::string target;  // fully qualified, ending with a dot
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;

    // "<scheme>://<target>:<port>/" (the scheme's default port dropped).
    // Throws vz::Error when the target cannot stand as a URL host.
    static vz::Url parse(const SrvRecord& record, std::string_view scheme);

    friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

}  // namespace orlimar_srv
