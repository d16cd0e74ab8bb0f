/*
 * Converts between instants in nanoseconds and RFC 3339 text. Formatting shifts the instant by the
 * offset and then prints it as if it were UTC, so one function writes the date and time for all
 * the formatters. Parsing moves one forward-only cursor over the text: parse_seconds reads the
 * fields and checks them, and parse adds the limits of TimePoint. A parser object is good for one
 * parse, since the cursor is not reset.
 */
#include "util/time.hpp"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"

namespace vz {
namespace {

// time_test.cpp compares these four texts exactly.
constexpr std::string_view invalid_characters = "input contains invalid characters";
constexpr std::string_view premature_end = "premature end of input";
constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view impossible = "no possible date and time matching input";

// `nanos` is from 0 to 999'999'999. 120'000'000 divides by a million and gives ".120"; 1'000
// divides only by a thousand and gives ".000001".
std::string format_fraction(std::int64_t nanos) {
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// Date and time of day of `t` (already shifted to the wanted offset).
std::string format_local_part(TimePoint t) {
    // floor, not truncation, keeps the time of day from going negative before 1970: half a second
    // before the epoch is day -1 at 23:59:59.5.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<std::chrono::nanoseconds> time{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       format_fraction(time.subseconds().count()));
}

class Rfc3339Parser {
public:
    explicit Rfc3339Parser(std::string_view text) : text_(text) {}

    // `clamp`: a valid time beyond what TimePoint holds gives the first or
    // last whole day it holds instead of an error.
    TimePoint parse(bool clamp) {
        const auto [seconds_since_epoch, nanos] = parse_seconds();
        // 9'223'372'035 seconds, one less than the quotient, so that the multiplication and the
        // added fraction below stay within 64 bits.
        constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
        if (seconds_since_epoch > limit || seconds_since_epoch < -limit) {
            if (!clamp) throw Error(std::string(out_of_range));
            // 106'751 days, or 9'223'286'400 seconds: 2262-04-11 on one side of the epoch and
            // 1677-09-22 on the other.
            constexpr std::int64_t whole_days = limit / 86400 * 86400;
            return TimePoint{std::chrono::seconds{seconds_since_epoch > 0 ? whole_days : -whole_days}};
        }
        return TimePoint{std::chrono::nanoseconds{seconds_since_epoch * 1'000'000'000 + nanos}};
    }

    // Seconds since the epoch and the nanoseconds of the fraction.
    std::pair<std::int64_t, std::int64_t> parse_seconds() {
        const int year_value = digits(4);
        expect('-');
        const int month_value = digits(2);
        expect('-');
        const int day_value = digits(2);
        expect_either('T', 't');
        const int hour = digits(2);
        expect(':');
        const int minute = digits(2);
        expect(':');
        const int second = digits(2);
        const std::int64_t nanos = fraction();
        const int offset_minutes = offset();
        if (pos_ != text_.size()) throw Error("trailing input");

        // Runs after the whole text was read, so bad syntax is reported before a bad value in
        // these fields. Second 60 passes in any minute; the sum below carries it into the next
        // one.
        if (month_value < 1 || month_value > 12 || day_value < 1 || day_value > 31 || hour > 23 ||
            minute > 59 || second > 60)
            throw Error(std::string(out_of_range));
        const std::chrono::year_month_day date{std::chrono::year{year_value},
                                               std::chrono::month{static_cast<unsigned>(month_value)},
                                               std::chrono::day{static_cast<unsigned>(day_value)}};
        // Catches days that the month lacks, such as 2025-02-29 or April 31.
        if (!date.ok()) throw Error(std::string(impossible));

        // The 64-bit factor widens the product, which for the year 9999 passes 253 billion. The
        // offset is subtracted to get UTC: 06:06:07+01:00 becomes 05:06:07.
        return {std::chrono::sys_days{date}.time_since_epoch().count() * std::int64_t{86400} + hour * 3600 +
                    minute * 60 + second - std::int64_t{offset_minutes} * 60,
                nanos};
    }

private:
    char next() {
        if (pos_ >= text_.size()) throw Error(std::string(premature_end));
        return text_[pos_++];
    }

    void expect(char wanted) {
        if (next() != wanted) throw Error(std::string(invalid_characters));
    }

    void expect_either(char a, char b) {
        const char c = next();
        if (c != a && c != b) throw Error(std::string(invalid_characters));
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Reads exactly `count` digits; a short field such as "3-" fails on the hyphen.
    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = next();
            if (!is_digit(c)) throw Error(std::string(invalid_characters));
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // Nanoseconds of an optional fraction; digits beyond the ninth are ignored.
    std::int64_t fraction() {
        if (pos_ >= text_.size() || text_[pos_] != '.') return 0;
        ++pos_;
        std::int64_t nanos = 0;
        int count = 0;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
            ++count;
            ++pos_;
        }
        // A dot needs at least one digit: in ".Z" the "Z" is an invalid character, while a dot
        // that ends the text is a premature end.
        if (count == 0) throw Error(std::string(pos_ < text_.size() ? invalid_characters : premature_end));
        // Scales short fractions to nanoseconds: ".1" reads 1 and gains eight zeros.
        for (int i = count; i < 9; ++i) nanos *= 10;
        return nanos;
    }

    // The offset east of UTC in minutes.
    int offset() {
        const char sign = next();
        if (sign == 'Z' || sign == 'z') return 0;
        if (sign != '+' && sign != '-') throw Error(std::string(invalid_characters));
        const int hours = digits(2);
        expect(':');
        const int minutes = digits(2);
        if (hours > 23 || minutes > 59) throw Error(std::string(out_of_range));
        // "-09:30" gives -570; "-00:00" gives 0, the same as "Z".
        const int total = hours * 60 + minutes;
        return sign == '-' ? -total : total;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::chrono::seconds local_utc_offset(TimePoint t) {
    using std::chrono::system_clock;
    // Rounds down, so an instant before 1970 with a fraction does not move to the following
    // second.
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t seconds =
        system_clock::to_time_t(std::chrono::time_point_cast<system_clock::duration>(whole_seconds));
    std::tm local{};
    // An instant that cannot be converted gets the offset of UTC.
    if (::localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds{0};
    return std::chrono::seconds{local.tm_gmtoff};
}

std::string format_rfc3339(TimePoint t, std::chrono::seconds offset) {
    // The same whole minutes shift the time and are printed, so the text still names the instant
    // `t` when the offset has odd seconds.
    const auto offset_minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
    // The sign is written apart from the digits: -30 minutes divides to hour 0, which would lose
    // it.
    const auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{}{}{:02}:{:02}", format_local_part(t + std::chrono::minutes{offset_minutes}),
                       offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::string format_rfc3339_utc(TimePoint t) { return format_local_part(t) + "Z"; }

std::string format_rfc3339_local(TimePoint t) { return format_rfc3339(t, local_utc_offset(t)); }

TimePoint parse_rfc3339(std::string_view text) { return Rfc3339Parser(text).parse(false); }

TimePoint parse_rfc3339_clamped(std::string_view text) { return Rfc3339Parser(text).parse(true); }

// Skips parse and its nanosecond limit, which is why years such as 9999 work here.
std::chrono::sys_seconds parse_rfc3339_seconds(std::string_view text) {
    return std::chrono::sys_seconds{std::chrono::seconds{Rfc3339Parser(text).parse_seconds().first}};
}

}  // namespace vz
