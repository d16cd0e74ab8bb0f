// The `--since` parser: RFC 3339-like date-times, relative spans and UNIX
// seconds, tried in that order.

#include "command/fix/hashes/events.hpp"

#include "error/error.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace vz::command::fix_hashes {
namespace {

namespace chrono = std::chrono;

// A cursor over the text with the small readers the forms need.
struct Cursor {
    std::string_view text;
    // Never moves past text.size(), which keeps the subtraction in digits from wrapping around.
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool peek(char c) const { return at < text.size() && text[at] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++at;
        return true;
    }
    // Reads exactly `count` digits. On failure the cursor stays put, but `value` may already hold
    // the digits before the bad character, so it is meaningful only after true.
    bool digits(std::size_t count, int& value) {
        if (text.size() - at < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        at += count;
        return true;
    }
    // One or more digits (up to `most`); false when none.
    std::size_t run_of_digits(std::size_t most = std::string_view::npos) {
        std::size_t n = 0;
        while (at + n < text.size() && n < most && std::isdigit(static_cast<unsigned char>(text[at + n]))) ++n;
        at += n;
        return n;
    }
    void spaces() {
        while (peek(' ')) ++at;
    }
};

// Filled field by field while parsing; the ranges are checked only at the end of date_time, so the
// values mean nothing if that returns false.
struct DateTime {
    int year, month, day, hour, minute, second;
};

// YYYY-MM-DD, a separator, HH:MM:SS; a second of 60 counts as 59.
bool date_time(Cursor& in, DateTime& out, bool lowercase_t) {
    // A mismatch leaves the cursor wherever it stopped, so callers give up on the whole form
    // instead of reading on.
    if (!(in.digits(4, out.year) && in.take('-') && in.digits(2, out.month) && in.take('-') &&
          in.digits(2, out.day)))
        return false;
    if (!(in.take('T') || in.take(' ') || (lowercase_t && in.take('t')))) return false;
    if (!(in.digits(2, out.hour) && in.take(':') && in.digits(2, out.minute) && in.take(':') &&
          in.digits(2, out.second)))
        return false;
    const chrono::year_month_day date{chrono::year(out.year), chrono::month(static_cast<unsigned>(out.month)),
                                      chrono::day(static_cast<unsigned>(out.day))};
    // The calendar check covers month lengths and leap years: 2023-02-29 is refused, 2024-02-29
    // accepted.
    if (!date.ok() || out.hour > 23 || out.minute > 59 || out.second > 60) return false;
    // Clamping keeps 23:59:60 on its own day, as 23:59:59, instead of rolling over to the next
    // midnight.
    if (out.second == 60) out.second = 59;
    return true;
}

// Expects fields that date_time has accepted; it does no range checks itself.
chrono::sys_seconds to_seconds(const DateTime& t) {
    const chrono::year_month_day date{chrono::year(t.year), chrono::month(static_cast<unsigned>(t.month)),
                                      chrono::day(static_cast<unsigned>(t.day))};
    return chrono::sys_days(date) + chrono::hours(t.hour) + chrono::minutes(t.minute) + chrono::seconds(t.second);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Date, time, optional fraction, optional spaces and a zone.
std::optional<chrono::sys_seconds> with_zone(std::string_view text) {
    Cursor in{text};
    DateTime t{};
    if (!date_time(in, t, true)) return std::nullopt;
    // Fraction digits are checked but dropped, so 12:00:00.9Z means 12:00:00. A dot without digits
    // is refused.
    if (in.take('.') && in.run_of_digits() == 0) return std::nullopt;
    in.spaces();
    const std::string_view rest = text.substr(in.at);
    chrono::seconds offset{0};
    if (rest == "Z" || rest == "z" || equals_ignoring_case(rest, "UTC")) {
        offset = chrono::seconds(0);
    } else {
        const bool negative = in.peek('-');
        // A text that ends without a zone also fails here, which leaves it to without_zone.
        if (!(in.take('+') || in.take('-'))) return std::nullopt;
        int h = 0;
        int m = 0;
        if (!in.digits(2, h)) return std::nullopt;
        // The colon is optional, so +0530 and +05:30 mean the same.
        in.take(':');
        if (!in.digits(2, m) || !in.done() || h > 23 || m > 59) return std::nullopt;
        offset = chrono::hours(h) + chrono::minutes(m);
        if (negative) offset = -offset;
    }
    // The offset says how far the written time is ahead of UTC, so it is subtracted:
    // 12:00:00+02:00 becomes 10:00:00 UTC, and 12:00:00-05:00 becomes 17:00:00.
    return to_seconds(t) - offset;
}

// Exactly the date and time, read as UTC, optionally with 1 to 9 fraction
// digits and "Z" or "+00:00".
std::optional<chrono::sys_seconds> without_zone(std::string_view text) {
    Cursor in{text};
    DateTime t{};
    // Years before 1970 are refused only in this form; with_zone has no such bound.
    if (!date_time(in, t, false) || t.year < 1970) return std::nullopt;
    if (in.take('.')) {
        // Reading up to ten digits is enough to tell nine, which is allowed, from too many,
        // without running through a longer fraction.
        const std::size_t n = in.run_of_digits(10);
        if (n == 0 || n > 9) return std::nullopt;
    }
    const std::string_view rest = text.substr(in.at);
    if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
    return to_seconds(t);
}

struct Unit {
    std::string_view name;
    // The length of one such unit; even the longest, a year, fits in 64 bits.
    std::int64_t nanoseconds;
};

constexpr std::int64_t kSecond = 1'000'000'000;
// Names are matched exactly, case included, because "m" is a minute and "M" a month. Months and
// years have fixed average lengths, 30.44 and 365.25 days, so a span of "1 month" does not depend
// on the current date.
constexpr Unit kUnits[] = {
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1000}, {"µs", 1000}, {"usec", 1000},
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kSecond}, {"sec", kSecond}, {"secs", kSecond}, {"second", kSecond}, {"seconds", kSecond},
    {"m", 60 * kSecond}, {"min", 60 * kSecond}, {"mins", 60 * kSecond}, {"minute", 60 * kSecond},
    {"minutes", 60 * kSecond},
    {"h", 3600 * kSecond}, {"hr", 3600 * kSecond}, {"hrs", 3600 * kSecond}, {"hour", 3600 * kSecond},
    {"hours", 3600 * kSecond},
    {"d", 86400 * kSecond}, {"day", 86400 * kSecond}, {"days", 86400 * kSecond},
    {"w", 604800 * kSecond}, {"wk", 604800 * kSecond}, {"wks", 604800 * kSecond}, {"week", 604800 * kSecond},
    {"weeks", 604800 * kSecond},
    {"M", 2630016 * kSecond}, {"month", 2630016 * kSecond}, {"months", 2630016 * kSecond},
    {"y", 31557600 * kSecond}, {"yr", 31557600 * kSecond}, {"yrs", 31557600 * kSecond},
    {"year", 31557600 * kSecond}, {"years", 31557600 * kSecond},
};

using Wide = __int128;

// The spans added up, in nanoseconds; none when the text is not a relative time.
std::optional<Wide> relative(std::string_view text) {
    Cursor in{text};
    Wide total = 0;
    bool any = false;
    in.spaces();
    // Each round reads one number and its unit, with spaces optional around both: "1h 30m" and
    // "1h30m" both add 3600 and 1800 seconds.
    while (!in.done()) {
        const std::size_t number_start = in.at;
        if (in.run_of_digits() == 0) return std::nullopt;
        const std::string_view number = text.substr(number_start, in.at - number_start);
        if (number.size() > 30) return std::nullopt;
        Wide value = 0;
        for (char c : number) value = value * 10 + (c - '0');
        in.spaces();
        const std::size_t unit_start = in.at;
        // A unit runs up to the next space or digit, so a sign or a comma becomes part of the name
        // and makes it unknown.
        while (!in.done() && in.text[in.at] != ' ' && !std::isdigit(static_cast<unsigned char>(in.text[in.at])))
            ++in.at;
        const std::string_view name = text.substr(unit_start, in.at - unit_start);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits)
            if (u.name == name) unit = &u;
        // A bare number has an empty unit name and fails here, which is how 1700000000 gets
        // through to unix_seconds.
        if (unit == nullptr) return std::nullopt;
        total += value * unit->nanoseconds;
        if (total > (Wide(1) << 100)) return std::nullopt;
        any = true;
        in.spaces();
    }
    // Empty or blank text never enters the loop; it is not a relative time, rather than a span of
    // zero.
    if (!any) return std::nullopt;
    return total;
}

// An optional sign and decimal digits within a signed 64-bit integer.
std::optional<std::int64_t> unix_seconds(std::string_view text) {
    Cursor in{text};
    const bool negative = in.peek('-');
    // At most one sign is taken: in "+-5" the minus is left over and the digit check below fails.
    if (!in.take('+')) in.take('-');
    const std::size_t start = in.at;
    // The largest 64-bit value has 19 digits, so a longer run is refused before it is added up;
    // leading zeros count towards the 19.
    if (in.run_of_digits() == 0 || !in.done() || in.at - start > 19) return std::nullopt;
    Wide value = 0;
    for (char c : text.substr(start)) value = value * 10 + (c - '0');
    if (negative) value = -value;
    // Nineteen digits can still be too large, such as 9999999999999999999, so the range is checked
    // in the wider type before narrowing.
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Whether `s` seconds from 1970 lie on a day the calendar types can name.
bool representable(Wide s) {
    constexpr Wide limit = Wide(86400) * 365 * 32000;
    return s > -limit && s < limit;
}

}  // namespace

// `now` matters only for relative spans, which count back from it; the other forms name a fixed
// moment.
Since parse_since(std::string_view text, chrono::system_clock::time_point now) {
    if (auto t = with_zone(text)) return *t;
    if (auto t = without_zone(text)) return *t;
    if (auto span = relative(text)) {
        // Widened before subtracting, because an accepted span can be far larger than 64 bits of
        // nanoseconds.
        const Wide now_ns = chrono::duration_cast<chrono::nanoseconds>(now.time_since_epoch()).count();
        const Wide ns = now_ns - *span;
        // Whole seconds, rounded towards the past.
        Wide s = ns / kSecond;
        // Division truncates towards zero, which before 1970 is towards the future: for ns = -1
        // the quotient is 0 and the remainder -1, so s becomes -1.
        if (ns % kSecond < 0) --s;
        if (!representable(s))
            throw Error(fmt::format("The relative time {} reaches further back than a date can be written", text));
        return Since(chrono::seconds(static_cast<std::int64_t>(s)));
    }
    // A number outside the representable range falls through to the same error as unreadable text.
    if (auto s = unix_seconds(text); s && representable(*s)) return Since(chrono::seconds(*s));
    throw Error(fmt::format("Could not parse {} as a UTC timestamp or relative time range", text));
}

}  // namespace vz::command::fix_hashes
