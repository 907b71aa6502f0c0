// The RFC 3339 reader against a reading of its own, under every combination of the
// options: the same texts are accepted, with the same fields and the same instant,
// computed here by counting days year by year rather than by the reader's formula.
// Canonical UTC text is what the writer writes for its instant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "platform/rfc3339.hpp"

namespace {

using selka::Rfc3339Options;
using selka::fuzz::printable;

// What `recognise` reads from a text, as written: the local date and time before the offset is
// applied, and the fraction's digits without the dot, empty when there is none.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string fraction;
    bool utc_z = false;
    int offset_minutes = 0;
};

bool is_leap(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must already be 1 to 12, since it indexes the table; `recognise` tests the month before
// it asks for the length.
int month_length(int year, int month) {
    constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// Days from 0000-01-01 to the first of January of `year` (0 or later): 365 a year plus
// one for each leap year before it, year 0 included.
std::int64_t days_before_year(std::int64_t year) {
    // The formula below would give 1 here, because -1 / 4 and the other divisions truncate to 0
    // while the final 1 is still added.
    if (year == 0) return 0;
    const std::int64_t last = year - 1;
    // The divisions count leap years from year 1 to `last`, so the 1 adds year 0. For year 5: 1825
    // + 1 - 0 + 0 + 1 = 1827.
    return 365 * year + last / 4 - last / 100 + last / 400 + 1;
}

// Zero for 0000-01-01; 0000-03-01 gives 31 + 29 + 1 - 1 = 60. The date must be a valid one.
std::int64_t days_since_year_zero(int year, int month, int day) {
    std::int64_t days = days_before_year(year);
    for (int m = 1; m < month; ++m)
        days += month_length(year, m);
    return days + day - 1;
}

// Reads `count` ASCII digits at `at`.
std::optional<int> number_at(std::string_view text, std::size_t at, std::size_t count) {
    if (text.size() < at + count) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A position past the end answers false, so callers can probe without testing the length first.
bool byte_at(std::string_view text, std::size_t at, std::string_view allowed) {
    return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

// date-time = full-date ("T" / "t" [/ " "]) partial-time time-offset, checked field by
// field against its range and the calendar.
std::optional<Fields> recognise(std::string_view text, const Rfc3339Options& options) {
    Fields f;
    auto year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2);
    auto hour = number_at(text, 11, 2), minute = number_at(text, 14, 2), second = number_at(text, 17, 2);
    // The seconds end at index 18, so from here on the text has at least 19 bytes.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!byte_at(text, 4, "-") || !byte_at(text, 7, "-") || !byte_at(text, 13, ":") ||
        !byte_at(text, 16, ":"))
        return std::nullopt;
    if (!byte_at(text, 10, options.allow_space_separator ? "Tt " : "Tt")) return std::nullopt;
    f.year = *year, f.month = *month, f.day = *day, f.hour = *hour, f.minute = *minute, f.second = *second;
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > month_length(f.year, f.month))
        return std::nullopt;
    // With the option on, second 60 is accepted in any minute, not just at 23:59.
    if (f.hour > 23 || f.minute > 59 || f.second > (options.allow_leap_second ? 60 : 59)) return std::nullopt;

    std::size_t at = 19;
    if (byte_at(text, at, ".")) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // A dot needs at least one digit after it; there is no upper limit on their number.
        if (end == at + 1) return std::nullopt;
        f.fraction = std::string(text.substr(at + 1, end - at - 1));
        at = end;
    }
    if (byte_at(text, at, "Zz")) {
        f.utc_z = true;
        return at + 1 == text.size() ? std::optional(f) : std::nullopt;
    }
    if (!byte_at(text, at, "+-")) return std::nullopt;
    // The offset is exactly six bytes, such as "+05:30", and must end the text.
    auto offset_hour = number_at(text, at + 1, 2), offset_minute = number_at(text, at + 4, 2);
    if (!offset_hour || !offset_minute || !byte_at(text, at + 3, ":") || at + 6 != text.size())
        return std::nullopt;
    if (*offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330. "-00:00"
    // gives 0, like "Z", but leaves `utc_z` false.
    f.offset_minutes = (text[at] == '-' ? -1 : 1) * (*offset_hour * 60 + *offset_minute);
    return f;
}

// Digits past the ninth are cut off, not rounded, and missing ones count as zero: "5" gives
// 500000000, an empty fraction 0.
std::uint32_t fraction_nanoseconds(std::string_view fraction) {
    std::string nine(fraction.substr(0, 9));
    nine.resize(9, '0');
    return static_cast<std::uint32_t>(std::stoul(nine));
}

// For a text already recognised, 20 bytes ending in "Z" leave no room for a fraction. Second 60 is
// excluded because its instant is also that of the next minute's second 0, so the text cannot be
// recovered from it.
bool is_canonical_utc(std::string_view text, const Fields& f) {
    return text.size() == 20 && text[10] == 'T' && text[19] == 'Z' && f.second < 60;
}

void check_options(std::string_view text, const Rfc3339Options& options) {
    const std::string about = fmt::format("input \"{}\" (space {}, leap second {})", printable(text),
                                          options.allow_space_separator, options.allow_leap_second);
    auto parsed = selka::parse_rfc3339(text, options);
    auto expected = recognise(text, options);
    FUZZ_CHECK(parsed.has_value() == expected.has_value(),
               about + (parsed ? " is accepted" : " is refused: " + parsed.error().message));
    // Both sides agree by now, so `expected` holds fields whenever `parsed` does.
    if (!parsed) return;

    const selka::Rfc3339Time& t = *parsed;
    const Fields& f = *expected;
    FUZZ_CHECK(t.year == f.year && t.month == f.month && t.day == f.day && t.hour == f.hour &&
                   t.minute == f.minute && t.second == f.second,
               about + " reads other fields");
    FUZZ_CHECK(t.fraction == f.fraction && t.nanoseconds == fraction_nanoseconds(f.fraction),
               about + fmt::format(" reads the fraction as \"{}\", {} ns", t.fraction, t.nanoseconds));
    FUZZ_CHECK(t.utc_z == f.utc_z && t.offset_minutes == f.offset_minutes,
               about + fmt::format(" reads offset {} minutes", t.offset_minutes));

    constexpr std::int64_t kSecondsPerDay = 86'400;
    const std::int64_t days = days_since_year_zero(f.year, f.month, f.day) - days_since_year_zero(1970, 1, 1);
    // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600.
    const std::int64_t instant = days * kSecondsPerDay + f.hour * 3'600 + f.minute * 60 + f.second -
                                 std::int64_t{f.offset_minutes} * 60;
    FUZZ_CHECK(t.unix_seconds == instant,
               about + fmt::format(" is instant {}, not {}", t.unix_seconds, instant));

    // An offset can carry the instant outside years 0000-9999, as 0000-01-01T00:00:00+00:01 does,
    // hence the length test before reading back. The fraction is not passed to the writer, so only
    // whole seconds are compared.
    const std::string written = selka::format_rfc3339_utc(t.unix_seconds);
    if (is_canonical_utc(text, f))
        FUZZ_CHECK(written == text, about + " is written back as \"" + written + "\"");
    // The writer's text for any instant of years 0000-9999 reads back as that instant.
    if (written.size() == 20) {
        auto again = selka::parse_rfc3339(written);
        FUZZ_CHECK(again && again->unix_seconds == t.unix_seconds,
                   about + " is written as \"" + written + "\", which reads as another instant");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same text goes through all four combinations: one with a space separator, otherwise
    // valid, must be refused in the first two and accepted in the last two.
    for (bool space : {false, true})
        for (bool leap : {false, true})
            check_options(text, {.allow_space_separator = space, .allow_leap_second = leap});
    return 0;
}
