/*
 * Parses, prints and orders semantic versions. Parser walks the text once from left to right and
 * throws an Error at the first thing that does not fit, so a Version it returns has used up the
 * whole text. Pre-release and build metadata are kept as dotted text without their leading sign,
 * and an empty string means the part is absent; printing and comparison both rely on that. The
 * comparison goes through the three numbers, then the pre-release, then the build metadata.
 */
#include "util/semver.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/ascii.hpp"
#include "util/debug.hpp"

namespace vz {
namespace {

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty identifier as well; identifiers() has refused those before it asks.
bool is_numeric(std::string_view identifier) {
    for (const char c : identifier)
        if (!is_digit(c)) return false;
    return true;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Version parse() {
        if (text_.empty()) throw Error("empty string, expected a semver version");
        Version version;
        version.major = number("major");
        dot("minor");
        version.minor = number("minor");
        dot("patch");
        version.patch = number("patch");
        // The plus sign is not an identifier character, so it ends the pre-release: 1.2.3-rc.1+5
        // gives `rc.1` and `5`. A further hyphen is one and stays in the identifier.
        if (peek() == '-') {
            ++pos_;
            version.pre = identifiers("pre-release identifier", true);
        }
        if (peek() == '+') {
            ++pos_;
            version.build = identifiers("build metadata", false);
        }
        if (pos_ < text_.size()) {
            // identifiers() never returns an empty string, so the parts that are filled tell how
            // far the parse came: for 1.2.3x the message names the patch number.
            const char* after = version.build.empty() ? (version.pre.empty() ? "patch version number"
                                                                             : "pre-release identifier")
                                                      : "build metadata";
            throw Error(fmt::format("unexpected character {} after {}", debug_quoted_char(text_[pos_]),
                                    after));
        }
        return version;
    }

private:
    // Past the end this gives a null character, which matches nothing the parser looks for; at_end
    // tells the end from a real null in the text.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }

    std::uint64_t number(std::string_view what) {
        if (at_end())
            throw Error(fmt::format("unexpected end of input while parsing {} version number", what));
        if (!is_digit(peek()))
            throw Error(fmt::format("unexpected character {} while parsing {} version number",
                                    debug_quoted_char(peek()), what));
        // A lone zero is fine, as in 0.1.0; only a zero with another digit after it is refused.
        if (peek() == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))
            throw Error(fmt::format("invalid leading zero in {} version number", what));
        std::uint64_t value = 0;
        while (!at_end() && is_digit(peek())) {
            const std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, so nothing wraps. The maximum is 18446744073709551615:
            // after 1844674407370955161 a digit 5 gives a bound of that same value and passes,
            // while a 6 lowers the bound by one and throws.
            if (value > (UINT64_MAX - digit) / 10)
                throw Error(fmt::format("value of {} version number exceeds u64::MAX", what));
            value = value * 10 + digit;
            ++pos_;
        }
        return value;
    }

    // `next` is the number expected after the dot, so 1.2 is reported as ending while parsing the
    // patch number.
    void dot(std::string_view next) {
        if (at_end())
            throw Error(fmt::format("unexpected end of input while parsing {} version number", next));
        if (peek() != '.')
            throw Error(fmt::format("unexpected character {} while parsing {} version number",
                                    debug_quoted_char(peek()), next));
        ++pos_;
    }

    std::string identifiers(std::string_view what, bool numeric_without_leading_zero) {
        const std::size_t start = pos_;
        for (;;) {
            const std::size_t begin = pos_;
            while (!at_end() && is_identifier_char(peek())) ++pos_;
            const auto identifier = text_.substr(begin, pos_ - begin);
            if (identifier.empty()) throw Error(fmt::format("empty identifier segment in {}", what));
            // Only the pre-release asks for this: 1.0.0-01 is refused, but 1.0.0+01 is accepted. A
            // single 0 passes, and so does 0a, which is not numeric.
            if (numeric_without_leading_zero && identifier.size() > 1 && identifier[0] == '0' &&
                is_numeric(identifier))
                throw Error(fmt::format("invalid leading zero in {}", what));
            if (peek() != '.' || at_end()) break;
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // Only a view, so the caller's text must outlive the parser; the Version gets copies.
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Numeric identifiers compare by value (arbitrarily long), with fewer leading
// zeros first when the values are equal; they order before alphanumeric ones.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!a_numeric) return a.compare(b) <=> 0;
    // For an identifier of zeros only, find_first_not_of returns npos; the minimum turns that into
    // the size, so the value becomes empty instead of substr throwing.
    const auto a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros, more digits mean a larger number: 9 comes before 10. At equal length
    // the text order is the numeric order.
    if (auto by_length = a_value.size() <=> b_value.size(); by_length != 0) return by_length;
    if (auto by_digits = a_value.compare(b_value) <=> 0; by_digits != 0) return by_digits;
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    for (;;) {
        const auto a_dot = a.find('.');
        const auto b_dot = b.find('.');
        if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0)
            return order;
        // Equal so far and at least one side has run out: the one with identifiers left is
        // greater, so alpha comes before alpha.1.
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
            return (a_dot == std::string_view::npos) == (b_dot == std::string_view::npos)
                       ? std::strong_ordering::equal
                       : (a_dot == std::string_view::npos ? std::strong_ordering::less
                                                          : std::strong_ordering::greater);
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

// An absent pre-release ranks above any pre-release; absent build metadata
// ranks below any build metadata.
std::strong_ordering compare_optional(std::string_view a, std::string_view b, bool absent_is_highest) {
    if (a.empty() || b.empty()) {
        if (a.empty() && b.empty()) return std::strong_ordering::equal;
        // For a pre-release the flag is true, so 1.0.0 ranks above 1.0.0-rc; for build metadata it
        // is false, so 1.0.0 ranks below 1.0.0+1.
        return (a.empty() == absent_is_highest) ? std::strong_ordering::greater
                                                : std::strong_ordering::less;
    }
    return compare_identifiers(a, b);
}

}  // namespace

Version Version::parse(std::string_view text) { return Parser(text).parse(); }

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    // The signs are not stored, so they are put back here; the text of a parsed version parses to
    // the same parts again.
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    if (auto order = compare_optional(a.pre, b.pre, true); order != 0) return order;
    // Build metadata decides last, so versions compare equal only when all five parts are
    // identical; 1.0.0+1 and 1.0.0+01 still differ.
    return compare_optional(a.build, b.build, false);
}

}  // namespace vz
