#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/unix_time.hpp"

namespace selka {
namespace {

constexpr Rfc3339Options kStrict{};
constexpr Rfc3339Options kSpaceSeparator{.allow_space_separator = true};
constexpr Rfc3339Options kLeapSecond{.allow_leap_second = true};

struct FormatCase {
    std::string_view name;
    std::int64_t unix_seconds;
    std::string_view expected;
};

constexpr FormatCase kFormatCases[] = {
    {"epoch", 0, "1970-01-01T00:00:00Z"},
    {"leap_day_2000", 951'782'400, "2000-02-29T00:00:00Z"},
    {"past_int32", 2'147'483'648, "2038-01-19T03:14:08Z"},
    {"one_second_before_epoch", -1, "1969-12-31T23:59:59Z"},
    {"one_day_before_epoch", -86'400, "1969-12-31T00:00:00Z"},
    {"before_1937_offset_example", -1'041'337'173, "1937-01-01T11:40:27Z"},
    {"first_day_of_year_one", -62'135'596'800, "0001-01-01T00:00:00Z"},
    {"first_day_of_year_zero", -62'167'219'200, "0000-01-01T00:00:00Z"},
    {"last_second_of_9999", 253'402'300'799, "9999-12-31T23:59:59Z"},
};

TEST(Rfc3339, FormatsUnixSecondsAndParsesThemBack) {
    for (const auto& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_rfc3339_utc(c.unix_seconds), c.expected);
        const auto parsed = parse_rfc3339(c.expected);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->unix_seconds, c.unix_seconds);
    }
}

TEST(Rfc3339, FormatsYearsBeyondFourDigitsWithoutClamping) {
    constexpr FormatCase kCases[] = {
        {"year_10000", 253'402'300'800, "10000-01-01T00:00:00Z"},
        {"year_minus_one", -62'167'219'201, "-0001-12-31T23:59:59Z"},
        {"int64_max", INT64_MAX, "292277026596-12-04T15:30:07Z"},
        {"int64_min", INT64_MIN, "-292277022657-01-27T08:29:52Z"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_rfc3339_utc(c.unix_seconds), c.expected);
        EXPECT_FALSE(parse_rfc3339(c.expected).has_value());
    }
}

TEST(Rfc3339, FormatsNowAsWholeSecondsOfTheSystemClock) {
    const auto seconds_now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
            .time_since_epoch()
            .count();
    };
    const std::int64_t before = seconds_now();
    const std::string text = format_rfc3339_utc_now();
    const std::int64_t after = seconds_now();

    ASSERT_EQ(text.size(), 20u) << text;
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed->utc_z);
    EXPECT_GE(parsed->unix_seconds, before);
    EXPECT_LE(parsed->unix_seconds, after);
}

struct AcceptCase {
    std::string_view name;
    std::string_view text;
    Rfc3339Options options;
    std::int64_t unix_seconds;
    int offset_minutes;
    bool utc_z;
    std::uint32_t nanoseconds;
};

constexpr AcceptCase kAcceptCases[] = {
    {"upper_z", "1970-01-01T00:00:00Z", kStrict, 0, 0, true, 0},
    {"lower_z_and_t", "1970-01-01t00:00:00z", kStrict, 0, 0, true, 0},
    {"negative_offset", "1996-12-19T16:39:57-08:00", kStrict, 851'042'397, -480, false, 0},
    {"positive_offset_with_fraction", "1937-01-01T12:00:27.87+00:20", kStrict, -1'041'337'173, 20, false,
     870'000'000},
    {"offset_crosses_into_previous_year", "2000-01-01T00:30:00+01:00", kStrict, 946'683'000, 60, false, 0},
    {"largest_positive_offset", "2024-02-29T23:59:59+23:59", kStrict, 1'709'164'859, 1'439, false, 0},
    {"largest_negative_offset", "2000-02-29T12:00:00-23:59", kStrict, 951'911'940, -1'439, false, 0},
    {"negative_zero_offset", "1970-01-01T00:00:00-00:00", kStrict, 0, 0, false, 0},
    {"one_digit_fraction", "1985-04-12T23:20:50.5Z", kStrict, 482'196'050, 0, true, 500'000'000},
    {"two_digit_fraction", "1985-04-12T23:20:50.52Z", kStrict, 482'196'050, 0, true, 520'000'000},
    {"nine_digit_fraction", "1985-04-12T23:20:50.123456789Z", kStrict, 482'196'050, 0, true, 123'456'789},
    {"long_fraction_truncated", "1985-04-12T23:20:50.1234567891234Z", kStrict, 482'196'050, 0, true,
     123'456'789},
    {"fraction_floors_before_epoch", "1969-12-31T23:59:59.5Z", kStrict, -1, 0, true, 500'000'000},
    {"near_whole_fraction_floors_before_epoch", "1969-12-31T23:59:59.999999999999Z", kStrict, -1, 0, true,
     999'999'999},
    {"leap_day_2024", "2024-02-29T00:00:00Z", kStrict, 1'709'164'800, 0, true, 0},
    {"leap_day_2000_divisible_by_400", "2000-02-29T00:00:00Z", kStrict, 951'782'400, 0, true, 0},
    {"year_zero", "0000-01-01T00:00:00Z", kStrict, -62'167'219'200, 0, true, 0},
    {"space_separator_with_option", "1970-01-01 00:00:00Z", kSpaceSeparator, 0, 0, true, 0},
    {"leap_second_with_option", "1990-12-31T15:59:60-08:00", kLeapSecond, 662'688'000, -480, false, 0},
};

TEST(Rfc3339, ParsesWellFormedDateTimes) {
    for (const auto& c : kAcceptCases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_rfc3339(c.text, c.options);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->unix_seconds, c.unix_seconds);
        EXPECT_EQ(parsed->offset_minutes, c.offset_minutes);
        EXPECT_EQ(parsed->utc_z, c.utc_z);
        EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
    }
}

TEST(Rfc3339, KeepsTheWrittenWallClockFields) {
    const auto parsed = parse_rfc3339("2024-02-29T23:59:60.0120+05:30", kLeapSecond);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->year, 2024);
    EXPECT_EQ(parsed->month, 2);
    EXPECT_EQ(parsed->day, 29);
    EXPECT_EQ(parsed->hour, 23);
    EXPECT_EQ(parsed->minute, 59);
    EXPECT_EQ(parsed->second, 60);
    EXPECT_EQ(parsed->fraction, "0120");
    EXPECT_EQ(parsed->nanoseconds, 12'000'000u);
    EXPECT_EQ(parsed->offset_minutes, 330);
    EXPECT_FALSE(parsed->utc_z);
    // 23:59:60 local is 00:00:00 of the next local day: 2024-03-01T00:00:00+05:30.
    EXPECT_EQ(parsed->unix_seconds, 1'709'231'400);
}

struct RefuseCase {
    std::string_view name;
    std::string_view text;
    Rfc3339Options options;
    std::string_view expected_message;
};

constexpr std::string_view kMalformed = "malformed RFC 3339 date-time";

constexpr RefuseCase kRefuseCases[] = {
    {"month_zero", "2023-00-10T00:00:00Z", kStrict, "month out of range"},
    {"month_thirteen", "2023-13-10T00:00:00Z", kStrict, "month out of range"},
    {"day_zero", "2023-01-00T00:00:00Z", kStrict, "day out of range"},
    {"day_thirty_two", "2023-01-32T00:00:00Z", kStrict, "day out of range"},
    {"april_thirty_one", "2023-04-31T00:00:00Z", kStrict, "day does not exist in that month"},
    {"february_thirty", "2024-02-30T00:00:00Z", kStrict, "day does not exist in that month"},
    {"leap_day_of_common_year", "2023-02-29T00:00:00Z", kStrict, "day does not exist in that month"},
    {"leap_day_of_century_not_divisible_by_400", "1900-02-29T00:00:00Z", kStrict,
     "day does not exist in that month"},
    {"hour_twenty_four", "2023-01-01T24:00:00Z", kStrict, "hour out of range"},
    {"minute_sixty", "2023-01-01T00:60:00Z", kStrict, "minute out of range"},
    {"second_sixty_by_default", "2016-12-31T23:59:60Z", kStrict, "second out of range"},
    {"second_sixty_one_even_with_leap_option", "2016-12-31T23:59:61Z", kLeapSecond, "second out of range"},
    {"offset_hour_twenty_four", "2023-01-01T00:00:00+24:00", kStrict, "offset hour out of range"},
    {"offset_minute_sixty", "2023-01-01T00:00:00+23:60", kStrict, "offset minute out of range"},
    {"space_separator_by_default", "2023-01-01 00:00:00Z", kStrict, kMalformed},
    {"two_spaces_with_option", "2023-01-01  00:00:00Z", kSpaceSeparator, kMalformed},
    {"other_separator", "2023-01-01X00:00:00Z", kStrict, kMalformed},
    {"missing_separator", "2023-01-0100:00:00Z", kStrict, kMalformed},
    {"trailing_space", "2023-01-01T00:00:00Z ", kStrict, kMalformed},
    {"trailing_junk_after_offset", "2023-01-01T00:00:00+01:00x", kStrict, kMalformed},
    {"offset_after_z", "2023-01-01T00:00:00Z+01:00", kStrict, kMalformed},
    {"leading_space", " 2023-01-01T00:00:00Z", kStrict, kMalformed},
    {"missing_seconds", "2023-01-01T00:00Z", kStrict, kMalformed},
    {"missing_zone", "2023-01-01T00:00:00", kStrict, kMalformed},
    {"single_digit_month", "2023-1-01T00:00:00Z", kStrict, kMalformed},
    {"single_digit_hour", "2023-01-01T0:00:00Z", kStrict, kMalformed},
    {"five_digit_year", "20230-01-01T00:00:00Z", kStrict, kMalformed},
    {"signed_year", "+2023-01-01T00:00:00Z", kStrict, kMalformed},
    {"empty_fraction", "2023-01-01T00:00:00.Z", kStrict, kMalformed},
    {"comma_fraction", "2023-01-01T00:00:00,5Z", kStrict, kMalformed},
    {"offset_without_colon", "2023-01-01T00:00:00+0100", kStrict, kMalformed},
    {"offset_without_minutes", "2023-01-01T00:00:00+01", kStrict, kMalformed},
    {"lower_case_zone_name", "2023-01-01T00:00:00utc", kStrict, kMalformed},
    {"fullwidth_digit", "\uFF12023-01-01T00:00:00Z", kStrict, kMalformed},
    {"embedded_nul", std::string_view("2023-01-01T00:00:00\0Z", 21), kStrict, kMalformed},
    {"empty", "", kStrict, kMalformed},
};

TEST(Rfc3339, RefusesMalformedOrNonexistentDateTimes) {
    for (const auto& c : kRefuseCases) {
        const auto parsed = parse_rfc3339(c.text, c.options);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message, c.expected_message) << c.name;
    }
}

TEST(UnixTime, NowIsTheSystemClockInWholeSeconds) {
    const auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = seconds_now();
    const std::uint64_t now = unix_now_secs_or_zero();
    const auto after = seconds_now();
    EXPECT_LE(static_cast<std::uint64_t>(before), now);
    EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

} // namespace
} // namespace selka
