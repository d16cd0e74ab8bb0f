#pragma once
// Semantic Versioning 2.0.0: strict parsing, canonical text and a total order
// (SemVer precedence, then build metadata as the final tie-break, so two
// versions compare equal only when their texts are identical).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vz {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-" and "+"; empty when absent.
    std::string pre;
    std::string build;

    // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no "v" prefix, no blanks,
    // no leading zeros in numbers or numeric pre-release identifiers. Throws
    // vz::Error with a text that names the problem.
    static Version parse(std::string_view text);

    std::string to_string() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

}  // namespace vz
