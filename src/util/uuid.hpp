#pragma once
// UUIDs (RFC 9562): random version 4, time-ordered version 7, parsing and the
// lower-case hyphenated text form.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vz {

// Fills `out` from the operating system's random source (getrandom). Throws
// vz::Error when the source fails.
void fill_random(std::span<std::uint8_t> out);

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;  // the nil UUID
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    static Uuid new_v4();
    // Version 7 from the current wall-clock time.
    static Uuid new_v7();
    // Version 7 from `unix_millis` and 10 random bytes (of which 74 bits are used).
    static Uuid v7_from(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random);

    // Accepts the hyphenated form, 32 digits without hyphens, the braced form
    // and the "urn:uuid:" form, in either case. Throws vz::Error with a text
    // naming the problem.
    static Uuid parse(std::string_view text);

    // 36 characters, 8-4-4-4-12 lower-case hexadecimal digits.
    std::string to_string() const;
    const Bytes& bytes() const noexcept { return bytes_; }
    unsigned version() const noexcept { return bytes_[6] >> 4; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace vz
