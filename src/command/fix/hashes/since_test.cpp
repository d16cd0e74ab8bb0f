/*
 * Checks how the text of a since option becomes the daemon's request target. The helper query runs
 * parse_since against the fixed kNow and feeds the result to events_target, so each expected
 * string covers parsing, conversion to UTC and cutting to whole seconds together. Refused texts go
 * to parse_since directly.
 */
#include "command/fix/hashes/events.hpp"

#include "error/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vz::command::fix_hashes {
namespace {

// 2025-04-11T14:45:50.250Z
const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2025) / std::chrono::April / 11) + std::chrono::hours(14) +
    std::chrono::minutes(45) + std::chrono::seconds(50) + std::chrono::milliseconds(250);

std::string query(std::string_view since) { return events_target(parse_since(since, kNow)); }

TEST(Since, AcceptedFormsGiveTheQueryInWholeSecondsUtc) {
    // The quarter second in kNow shows the order of work: 50.250 s less 251 ms is 49.999 s, cut to
    // 49. A month counts as 30.44 days, so "1M" goes back 30 days, 10:33:36.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-04-11T14:45:50Z", "2025-04-11T14:45:50Z"},
        {"2025-04-11T14:45:50.999+02:00", "2025-04-11T12:45:50Z"},
        {"2025-04-11t14:45:50-0130", "2025-04-11T16:15:50Z"},
        {"2025-04-11 14:45:50 UTC", "2025-04-11T14:45:50Z"},
        {"1960-01-01T00:00:00z", "1960-01-01T00:00:00Z"},
        {"2025-04-11 14:45:50", "2025-04-11T14:45:50Z"},
        {"2025-04-11T14:45:50.123456789", "2025-04-11T14:45:50Z"},
        {"2016-12-31T23:59:60", "2016-12-31T23:59:59Z"},
        {"2 hours", "2025-04-11T12:45:50Z"},
        {"30 minutes", "2025-04-11T14:15:50Z"},
        {"1h 30m", "2025-04-11T13:15:50Z"},
        {"1h30m", "2025-04-11T13:15:50Z"},
        {"1M", "2025-03-12T04:12:14Z"},
        {"251ms", "2025-04-11T14:45:49Z"},
        {"5", "1970-01-01T00:00:05Z"},
        {"+5", "1970-01-01T00:00:05Z"},
        {"-1", "1969-12-31T23:59:59Z"},
        // Outside the years 0 to 9999: clamped.
        {"-99999999999", "0000-01-01T00:00:00Z"},
        {"999999999999", "9999-12-31T23:59:59Z"},
    };
    for (const auto& [since, expected] : cases) EXPECT_EQ(query(since), "/events/recent?since=" + expected) << since;
    EXPECT_EQ(events_target(std::nullopt), "/events/recent");
}

TEST(Since, RefusesTextsOfNoForm) {
    // A time before 1970 is refused here without a zone, while the accepted 1960 case carries a
    // "z".
    for (std::string_view text : {"", "-", "+", "yesterday", "2 fortnights", "2025-04-11", "2025-13-01T00:00:00Z",
                                  "2025-02-30 00:00:00", "1969-12-31T23:59:59", "5 H", "1.5h", "99999999999999999999",
                                  "2025-04-11T14:45:50.Z", "2025-04-11T14:45:50.1234567890"}) {
        try {
            parse_since(text, kNow);
            // Reached only when nothing was thrown; a plain EXPECT_THROW would not check the
            // message.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.display(), fmt::format("Could not parse {} as a UTC timestamp or relative time range", text));
        }
    }
}

TEST(Since, ARelativeTimeBeyondEveryDateIsAnError) {
    // The text has a valid form, yet it is not clamped as large counts of bare seconds are.
    EXPECT_THROW(parse_since("100000000 years", kNow), Error);
}

}  // namespace
}  // namespace vz::command::fix_hashes
