/*
 * Builds the fixed wording of the typed reader's errors. Unexpected renders a found value as a
 * short description, and the JsonError factories combine such descriptions, names or lengths with
 * what was expected. The named factories go through custom, so they start as data errors without a
 * position. The position comes later through set_position, which rebuilds the full text from the
 * bare message. The spellings of floats and strings matter to the character, since the tests
 * compare them exactly.
 */
#include "json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace vz::json {
namespace {

// A float as the reader we are compatible with prints it: the shortest
// digits that read back to the same value, never in exponent notation, with
// ".0" added when there is no decimal point.
std::string float_text(double value) {
    // NaN and infinity have no digits or exponent, and the code below relies on finding an 'e'.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // The longest shortest-form double takes 24 characters, such as -1.7976931348623157e+308, so
    // the buffer suffices and result.ec is not consulted.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
    // How many digits stand before the decimal point: scientific form has one, and the exponent
    // shifts the point. 1.5e-07 has digits "15" and gives -6; 1.5e+00 gives 1.
    const int integer_digits = exponent + 1;
    if (integer_digits <= 0) {
        out += "0.";
        // For 1.5e-07 this adds six zeros, making 0.00000015.
        out.append(static_cast<std::size_t>(-integer_digits), '0');
        out += digits;
    } else if (static_cast<std::size_t>(integer_digits) >= digits.size()) {
        out += digits;
        // Pads up to the decimal point: 1.8446744073709552e+19 has 17 digits and needs 20, so
        // three zeros follow, then ".0".
        out.append(static_cast<std::size_t>(integer_digits) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(integer_digits));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(integer_digits));
    }
    return out;
}

// A string in double quotes with the escapes of a debug rendering.
std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        // Each continue moves the loop on to the next byte, past the checks below; only the
        // default case reaches them.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xa0) {
            // C1 control characters (U+0080 to U+009F).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
            ++i;
        } else {
            // Other bytes are copied one at a time, so a multi-byte character such as c3 a9 comes
            // out unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

Unexpected Unexpected::boolean(bool value) { return Unexpected(fmt::format("boolean `{}`", value)); }
Unexpected Unexpected::unsigned_integer(std::uint64_t value) { return Unexpected(fmt::format("integer `{}`", value)); }
Unexpected Unexpected::signed_integer(std::int64_t value) { return Unexpected(fmt::format("integer `{}`", value)); }
Unexpected Unexpected::floating(double value) { return Unexpected(fmt::format("floating point `{}`", float_text(value))); }
Unexpected Unexpected::string(std::string_view value) { return Unexpected("string " + quoted(value)); }
Unexpected Unexpected::null() { return Unexpected("null"); }
Unexpected Unexpected::sequence() { return Unexpected("sequence"); }
Unexpected Unexpected::map() { return Unexpected("map"); }
Unexpected Unexpected::other(std::string text) { return Unexpected(std::move(text)); }

// The base is initialised first and gets a copy; only then is message moved into message_.
JsonError::JsonError(Category category, std::string message)
    : TypedError(message), category_(category), message_(std::move(message)) {}

JsonError JsonError::custom(std::string message) { return JsonError(Category::data, std::move(message)); }

JsonError JsonError::missing_field(std::string_view name) { return custom(fmt::format("missing field `{}`", name)); }

JsonError JsonError::duplicate_field(std::string_view name) { return custom(fmt::format("duplicate field `{}`", name)); }

JsonError JsonError::invalid_type(const Unexpected& found, std::string_view expected) {
    return custom(fmt::format("invalid type: {}, expected {}", found.text(), expected));
}

JsonError JsonError::invalid_value(const Unexpected& found, std::string_view expected) {
    return custom(fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected) {
    return custom(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError JsonError::unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    // Handled first because the last branch would otherwise print "one of " with nothing after it.
    if (expected.empty()) return custom(fmt::format("unknown variant `{}`, there are no variants", found));
    std::string list;
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return custom(fmt::format("unknown variant `{}`, expected {}", found, list));
}

void JsonError::set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
    // message_ stays without the position, so a second call replaces the old position instead of
    // adding another.
    set_message(Typed{}, fmt::format("{} at line {} column {}", message_, line, column));
}

}  // namespace vz::json
