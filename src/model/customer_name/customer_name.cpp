/*
 * Turns raw text into a CustomerName by checking, trimming, checking again and lower-casing, in
 * that order, and compares strings without regard to ASCII case through the same helper.
 */
#include "model/customer_name/customer_name.hpp"

#include "error/error.hpp"
#include "util/debug.hpp"

namespace vz::model {
namespace {
constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

CustomerName CustomerName::create(std::string_view text) {
    // Covers the untrimmed text. The cast matters where char is signed and such bytes are
    // negative.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) throw Error("customer name contains non-ascii characters");
    const std::size_t begin = text.find_first_not_of(kAsciiSpace);
    // Empty or blank text yields an empty name, not an error.
    if (begin == std::string_view::npos) return CustomerName(std::string());
    const std::size_t end = text.find_last_not_of(kAsciiSpace);
    // end is the index of the last kept character, hence the + 1: "  AcmeCorp  " gives begin 2,
    // end 9 and length 8.
    std::string name(text.substr(begin, end - begin + 1));
    // The name is shown on users' terminals: an escape in it would drive them.
    for (char c : name)
        if (c < 0x20 || c == 0x7F) throw Error("customer name contains control characters");
    for (char& c : name) c = lower(c);
    return CustomerName(std::move(name));
}

std::string CustomerName::debug() const { return "CustomerName(" + debug_quoted(name_) + ")"; }

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace vz::model
