#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka {

// "YYYY-MM-DDTHH:MM:SSZ" for the instant `unix_seconds` after the epoch (floor: -1 is
// 1969-12-31T23:59:59Z). Years 0000-9999 give the 20-character form. Instants outside them
// are still written, as "-0001-…" or "10000-…", so nothing is silently clamped; such text
// is not RFC 3339 and parse_rfc3339 refuses it.
std::string format_rfc3339_utc(std::int64_t unix_seconds);

// True when the day exists in the proleptic Gregorian calendar: month 1 to 12, day 1 to
// the month's length, February having 29 days in years divisible by 4 except centuries
// not divisible by 400.
bool is_gregorian_date(int year, int month, int day);

// The current system time, whole seconds (the fraction is dropped).
std::string format_rfc3339_utc_now();

struct Rfc3339Options {
    // A single space in place of the `T` between date and time.
    bool allow_space_separator = false;
    // Second 60. Whether a leap second was really inserted at that minute is not checked.
    bool allow_leap_second = false;
};

// The fields as written (wall-clock time in the written offset) and the instant they name.
struct Rfc3339Time {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The fraction digits as written, without the '.'; empty when there is none.
    std::string fraction;
    // The fraction in nanoseconds; digits beyond the ninth are dropped.
    std::uint32_t nanoseconds = 0;
    // The written offset east of UTC; 0 for `Z` and for "-00:00".
    int offset_minutes = 0;
    // True when the time was written with `Z` or `z` rather than a numeric offset.
    bool utc_z = false;
    // The instant in whole seconds since the epoch, rounded down: the fraction never
    // moves it, so "1969-12-31T23:59:59.5Z" is -1. Second 60 is counted as plain
    // arithmetic, the same instant as second 0 of the next minute.
    std::int64_t unix_seconds = 0;
};

struct Rfc3339Error {
    std::string message;
};

// Strict RFC 3339 date-time: the whole text must match, with the calendar checked on the
// written date (before the offset is applied) under the Gregorian leap rule.
tl::expected<Rfc3339Time, Rfc3339Error> parse_rfc3339(std::string_view text, Rfc3339Options options = {});

} // namespace selka
