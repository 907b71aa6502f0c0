#include "profile/profile_values.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "profile/zone_fixture.hpp"
#include "support/json_text.hpp"

namespace selka {
namespace {

using test::json_of;

struct CleanCase {
    std::string_view name;
    std::string_view value; // JSON text
    std::size_t max_chars;
    std::optional<std::string_view> clean;
    bool required_passes;
};

TEST(ProfileValues, CleansTextByItsRules) {
    const CleanCase cases[] = {
        {"trimmed", R"("  Ana Lima  ")", 80, "Ana Lima", true},
        {"blanks count before trimming", R"("  Ana  ")", 6, std::nullopt, false},
        {"exactly the limit", R"("abcde")", 5, "abcde", true},
        {"characters not bytes", "\"\xc3\xa9\xc3\xa9\xc3\xa9\"", 3, "\xc3\xa9\xc3\xa9\xc3\xa9", true},
        {"unicode blanks trimmed", "\"\xe3\x80\x80x\xc2\xa0\"", 3, "x", true},
        {"tab refused", R"("a\tb")", 80, std::nullopt, false},
        {"line break refused", R"("a\nb")", 80, std::nullopt, false},
        {"c1 control refused", R"("a\u0085b")", 80, std::nullopt, false},
        {"del refused", R"("a\u007fb")", 80, std::nullopt, false},
        {"token refused", R"("key sk-abcdefghijklmnop")", 80, std::nullopt, false},
        {"only blanks", R"("   ")", 80, "", false},
        {"empty", R"("")", 80, "", false},
        {"number", "5", 80, std::nullopt, false},
        {"null", "null", 80, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Json value = json_of(c.value);
        const auto clean = clean_profile_text(value, c.max_chars);
        EXPECT_EQ(clean.has_value(), c.clean.has_value()) << c.name;
        if (clean && c.clean) {
            EXPECT_EQ(*clean, *c.clean) << c.name;
        }
        EXPECT_EQ(clean_required_text(value, c.max_chars).has_value(), c.required_passes) << c.name;
    }
}

struct DateCase {
    std::string_view text;
    bool date;
    bool date_or_time;
};

constexpr DateCase kDateCases[] = {
    {"2024-02-29", true, true},
    {"2023-02-29", false, false},
    {"2000-02-29", true, true},
    {"1900-02-29", false, false},
    {"2024-04-31", false, false},
    {"2024-12-31", true, true},
    {"2024-13-01", false, false},
    {"2024-00-10", false, false},
    {"0000-01-01", false, false},
    {"0001-01-01", true, true},
    {"2024-5-01", false, false},
    {"2024/05/01", false, false},
    {"2024-05-01T09:00:00Z", false, true},
    {"2024-05-01T23:59:59Z", false, true},
    {"2024-05-01T24:00:00Z", false, false},
    {"2024-05-01T10:60:00Z", false, false},
    {"2024-05-01T10:00:60Z", false, false},
    {"2024-05-01T10:00:00+02:00", false, false},
    {"2024-05-01T10:00:00z", false, false},
    {"2024-05-01t10:00:00Z", false, false},
    {"2024-05-01T10:00:00.5Z", false, false},
    {"2023-02-29T10:00:00Z", false, false},
    {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01", false, false},
    {"", false, false},
};

TEST(ProfileValues, KnowsCalendarDatesAndUtcTimes) {
    for (const auto& c : kDateCases) {
        EXPECT_EQ(is_calendar_date(c.text), c.date) << c.text;
        EXPECT_EQ(is_date_or_utc_datetime(c.text), c.date_or_time) << c.text;
    }
}

struct AmountCase {
    std::string_view name;
    std::optional<std::string_view> value; // JSON text; nullopt: no member
    bool refused;
    std::optional<std::string_view> amount;
};

TEST(ProfileValues, NormalizesAmounts) {
    const AmountCase cases[] = {
        {"no member", std::nullopt, false, std::nullopt},
        {"null", "null", false, std::nullopt},
        {"empty text", R"("")", false, std::nullopt},
        {"whole", R"("12")", false, "12"},
        {"one decimal", R"("12.5")", false, "12.5"},
        {"two decimals", R"("12.50")", false, "12.50"},
        {"fifteen digits", R"("123456789012345")", false, "123456789012345"},
        {"json integer", "12", false, "12"},
        {"json fraction", "12.5", false, "12.5"},
        {"three decimals", R"("12.505")", true, std::nullopt},
        {"negative", R"("-3")", true, std::nullopt},
        {"negative number", "-3", true, std::nullopt},
        {"thousands separator", R"("1,200.00")", true, std::nullopt},
        {"hexadecimal", R"("0x10")", true, std::nullopt},
        {"inner blank", R"("12 50")", true, std::nullopt},
        {"surrounding blank", R"(" 12")", true, std::nullopt},
        {"sixteen digits", R"("1234567890123456")", true, std::nullopt},
        {"two dots", R"("1.2.3")", true, std::nullopt},
        {"trailing dot", R"("12.")", true, std::nullopt},
        {"leading dot", R"(".5")", true, std::nullopt},
        {"exponent number", "1e300", true, std::nullopt},
        {"boolean", "true", true, std::nullopt},
        {"array", "[12]", true, std::nullopt},
        {"object", R"({"v":12})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Json> value = c.value ? std::optional<Json>(json_of(*c.value)) : std::nullopt;
        const auto amount = normalize_amount(value ? &*value : nullptr);
        ASSERT_EQ(!amount.has_value(), c.refused) << c.name;
        if (amount) {
            EXPECT_EQ(*amount, c.amount ? std::optional<std::string>(*c.amount) : std::nullopt) << c.name;
        }
    }
}

struct CountryCase {
    std::string_view name;
    std::optional<std::string_view> value;
    std::optional<std::string_view> code;
};

TEST(ProfileValues, ReadsCountryCodes) {
    const CountryCase cases[] = {
        {"missing", std::nullopt, ""},
        {"null", "null", ""},
        {"empty", R"("")", ""},
        {"upper", R"("DE")", "DE"},
        {"trimmed", R"(" DE")", std::nullopt},
        {"lower", R"("de")", std::nullopt},
        {"three", R"("DEU")", std::nullopt},
        {"number", "49", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Json> value = c.value ? std::optional<Json>(json_of(*c.value)) : std::nullopt;
        const auto code = normalize_country_code(value ? &*value : nullptr);
        EXPECT_EQ(code, c.code ? std::optional<std::string>(*c.code) : std::nullopt) << c.name;
    }
}

struct ZoneCase {
    std::string_view name;
    std::string_view value;
    std::optional<std::string_view> in_database; // the answer with the database check
    bool keeps_name_rules;                       // the answer with the name rules alone
};

TEST(ProfileValues, KnowsTimeZonesByNameAndDatabase) {
    const test::ZoneFixture zones;
    const std::string zone_of_100 = "\"Europe/" + std::string(93, 'a') + "\"";
    const std::string long_zone = "\"Europe/" + std::string(94, 'a') + "\"";
    const ZoneCase cases[] = {
        {"zone file", R"("Europe/Berlin")", "Europe/Berlin", true},
        {"trimmed", R"(" Europe/Berlin ")", "Europe/Berlin", true},
        {"utc through a link", R"("UTC")", "UTC", true},
        {"not in the database", R"("Europe/Atlantis")", std::nullopt, true},
        {"a directory", R"("Europe")", std::nullopt, false},
        {"directory with slash", R"("Europe/")", std::nullopt, true},
        {"no slash and not utc", R"("GMT")", std::nullopt, false},
        {"lower-case utc", R"("utc")", std::nullopt, false},
        {"leading slash", R"("/etc/passwd")", std::nullopt, false},
        {"climbing", R"("Europe/../../etc/passwd")", std::nullopt, false},
        {"dot in name", R"("Etc/UTC.bak")", std::nullopt, false},
        {"blank inside", R"("Europe/New York")", std::nullopt, false},
        {"non-ascii", "\"Europe/Z\xc3\xbcrich\"", std::nullopt, false},
        {"empty", R"("")", std::nullopt, false},
        {"not a text", "1", std::nullopt, false},
        {"100 characters", zone_of_100, std::nullopt, true},
        {"101 characters", long_zone, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Json value = json_of(c.value);
        const auto known = is_known_timezone(value, zones.rules());
        EXPECT_EQ(known, c.in_database ? std::optional<std::string>(*c.in_database) : std::nullopt) << c.name;
        const ZoneRules names_only{.root = zones.rules().root, .require_database_entry = false};
        EXPECT_EQ(is_known_timezone(value, names_only).has_value(), c.keeps_name_rules) << c.name;
        EXPECT_FALSE(is_known_timezone(value, zones.missing()).has_value()) << c.name;
    }
}

} // namespace
} // namespace selka
