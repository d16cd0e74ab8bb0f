#pragma once
// RFC 3339 date-times: formatting with a numeric offset or "Z", and parsing of
// any valid RFC 3339 text into an instant with nanoseconds.

#include <chrono>
#include <string>
#include <string_view>

namespace vz {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
TimePoint now();

// Offset of the local time zone from UTC at instant `t`.
std::chrono::seconds local_utc_offset(TimePoint t);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]±HH:MM": the time at `offset`
// from UTC (a zero offset is written "+00:00"). The fraction is left out when
// zero, else written with the fewest of 3, 6 or 9 digits that hold it exactly.
// Offsets are whole minutes; seconds of an offset are dropped.
std::string format_rfc3339(TimePoint t, std::chrono::seconds offset);

// The same in UTC with the suffix "Z".
std::string format_rfc3339_utc(TimePoint t);

// The same at the local offset of the machine (via local_utc_offset).
std::string format_rfc3339_local(TimePoint t);

// Parses "date T time (Z | ±HH:MM)" as RFC 3339 defines it ("t" and "z" accepted,
// any number of fraction digits, of which the first nine count, a leap second
// 60 read as the first instant of the next minute). Throws vz::Error.
TimePoint parse_rfc3339(std::string_view text);

// The same, except that a valid time beyond what TimePoint holds (before 1677
// or after 2262) gives the first or last whole day it holds instead of an
// error.
TimePoint parse_rfc3339_clamped(std::string_view text);

// The same to the whole second (the fraction is dropped), for a time of any
// year RFC 3339 can write (0000 to 9999).
std::chrono::sys_seconds parse_rfc3339_seconds(std::string_view text);

}  // namespace vz
