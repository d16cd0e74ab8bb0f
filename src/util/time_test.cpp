/*
 * Checks formatting and parsing of RFC 3339 text against instants built from calendar dates by the
 * standard library. Many cases are variations of one instant, `base`, 2025-03-04 05:06:07 UTC. The
 * local-time test changes the process-wide TZ variable and puts it back, so it must not run beside
 * other threads that use local time.
 */
#include "util/time.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Whole days since the epoch plus the time of day, both in UTC.
TimePoint at(std::chrono::year_month_day date, std::chrono::nanoseconds time_of_day) {
    return TimePoint{std::chrono::sys_days{date}.time_since_epoch() + time_of_day};
}

const TimePoint base = at(2025y / std::chrono::March / 4, 5h + 6min + 7s);

TEST(Rfc3339, FormatsTheFewestFractionDigitsThatHoldTheValue) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0ns, "2025-03-04T05:06:07"},
        {120ms, "2025-03-04T05:06:07.120"},
        {123456us, "2025-03-04T05:06:07.123456"},
        {1us, "2025-03-04T05:06:07.000001"},
        {123456789ns, "2025-03-04T05:06:07.123456789"},
        {1ns, "2025-03-04T05:06:07.000000001"},
    };
    // The two formatters must differ only in the suffix, even at a zero offset.
    for (const auto& [fraction, local] : cases) {
        EXPECT_EQ(format_rfc3339_utc(base + fraction), local + "Z");
        EXPECT_EQ(format_rfc3339(base + fraction, 0s), local + "+00:00");
    }
}

TEST(Rfc3339, FormatsTheTimeAtTheOffset) {
    EXPECT_EQ(format_rfc3339(base + 123456us, 1h), "2025-03-04T06:06:07.123456+01:00");
    // 05:06:07 less nine and a half hours falls on the previous day.
    EXPECT_EQ(format_rfc3339(base, -(9h + 30min)), "2025-03-03T19:36:07-09:30");
    // Half a second before the epoch: a negative count must still give a positive fraction.
    EXPECT_EQ(format_rfc3339(at(1969y / std::chrono::December / 31, 23h + 59min + 59s + 500ms), 0s),
              "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, FormatsLocalTimeWithTheMachinesOffset) {
    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(format_rfc3339_local(base), "2025-03-04T05:06:07+00:00");
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // POSIX TZ rules count west as positive, so CET-1 is one hour east of UTC. In July the summer
    // rule makes it two.
    EXPECT_EQ(format_rfc3339_local(base), "2025-03-04T06:06:07+01:00");
    EXPECT_EQ(format_rfc3339_local(at(2025y / std::chrono::July / 1, 0h)), "2025-07-01T02:00:00+02:00");
    // An unset TZ differs from an empty one, hence the two ways back. The checks above are EXPECT,
    // not ASSERT, so a failure still gets here.
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Rfc3339, ParsesAnyValidText) {
    // Covers lower-case letters, offsets on both sides of UTC, digits past the ninth, a leap
    // second that becomes 2017-01-01, and 29 February of a leap year.
    const std::pair<std::string, TimePoint> cases[] = {
        {"2025-03-04T05:06:07Z", base},
        {"2025-03-04t05:06:07z", base},
        {"2025-03-04T06:06:07.123456+01:00", base + 123456us},
        {"2025-03-03T19:36:07-09:30", base},
        {"2025-03-04T05:06:07.1Z", base + 100ms},
        {"2025-03-04T05:06:07.1234567891234Z", base + 123456789ns},
        {"2025-03-04T05:06:07-00:00", base},
        {"2016-12-31T23:59:60Z", at(2017y / std::chrono::January / 1, 0s)},
        {"2024-02-29T00:00:00Z", at(2024y / std::chrono::February / 29, 0s)},
        {"1970-01-01T00:00:00Z", TimePoint{}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
    // One nanosecond is the smallest step, so any rounding on the way out or back would show.
    const auto round_trip = base + 1ns;
    EXPECT_EQ(parse_rfc3339(format_rfc3339(round_trip, -3h)), round_trip);
}

TEST(Rfc3339, RefusesInvalidText) {
    // "+0100" fails where the colon should be, and 9999-12-31 is a valid date that TimePoint
    // cannot hold.
    const std::pair<std::string, std::string> cases[] = {
        {"2025-03-04 05:06:07Z", "input contains invalid characters"},
        {"2025-03-04T05:06:07", "premature end of input"},
        {"2025-03-04T05:06:07.Z", "input contains invalid characters"},
        {"2025-03-04T05:06:07+0100", "input contains invalid characters"},
        {"2025-03-04T05:06:07Zjunk", "trailing input"},
        {"2025-3-04T05:06:07Z", "input contains invalid characters"},
        {"2025-13-04T05:06:07Z", "input is out of range"},
        {"2025-03-04T24:00:00Z", "input is out of range"},
        {"2025-03-04T05:06:07+24:00", "input is out of range"},
        {"2025-02-29T00:00:00Z", "no possible date and time matching input"},
        {"9999-12-31T23:59:59Z", "input is out of range"},
        {"", "premature end of input"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parse_rfc3339(text);
            // Reached only if nothing was thrown.
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), message);
        }
    }
}

TEST(Rfc3339, ClampedParsingKeepsValidTimesBeyondTheRange) {
    const TimePoint last = parse_rfc3339_clamped("9999-12-31T23:59:59Z");
    // With its offset this is 23:00 UTC on the day before, in year 0, far below the range.
    const TimePoint first = parse_rfc3339_clamped("0001-01-01T00:00:00+01:00");
    EXPECT_EQ(format_rfc3339_utc(last), "2262-04-11T00:00:00Z");
    EXPECT_EQ(format_rfc3339_utc(first), "1677-09-22T00:00:00Z");
    // Different times past the end collapse to the same day.
    EXPECT_EQ(parse_rfc3339_clamped("2999-01-01T00:00:00Z"), last);
    EXPECT_EQ(parse_rfc3339_clamped("2025-03-04T05:06:07.5Z"), parse_rfc3339("2025-03-04T05:06:07.5Z"));
    // Clamping applies to valid times only; month 13 still throws.
    EXPECT_THROW(parse_rfc3339_clamped("2025-13-04T05:06:07Z"), Error);
}

}  // namespace
}  // namespace vz
