// The weather service's value rules: rounding, the place key and address, the weather
// codes, the label rule and the forecast time form.
#include "weather_service/weather_rules.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace selka::weather {
namespace {

// Every input is rounded, compared exactly as a double, and then used as both coordinates of a
// place key, so the stored number and its two-decimal text are checked together.
TEST(WeatherRules, RoundsCoordinatesToTwoDecimalsHalvesAwayFromZero) {
    struct Case {
        const char* name;
        double input;
        double stored;
        const char* written;
    };
    // 0.125 and -0.125 are exact in binary, so they are true halves and move away from zero to
    // 0.13 and -0.13. 1.005 has no exact double; the nearest one lies slightly below it, so the
    // right answer is 1.00 and not 1.01.
    const Case cases[] = {
        {"half up", 0.125, 0.13, "0.13"},
        {"half down below zero", -0.125, -0.13, "-0.13"},
        {"just under a half as a double", 1.005, 1.0, "1.00"},
        {"tiny negative becomes plain zero", -0.001, 0.0, "0.00"},
        {"negative zero", -0.0, 0.0, "0.00"},
        {"already two decimals", 52.52, 52.52, "52.52"},
        {"pole", -90.0, -90.0, "-90.00"},
    };
    for (const auto& c : cases) {
        const double rounded = round_coordinate(c.input);
        EXPECT_EQ(rounded, c.stored) << c.name;
        // Negative zero equals plain zero in the comparison above, so only the sign bit can tell
        // them apart. Without this rule -0.001 could keep its sign as -0.0 and give one place two
        // spellings in its key.
        EXPECT_FALSE(std::signbit(rounded) && rounded == 0.0) << c.name;
        EXPECT_EQ(place_key(rounded, rounded, "celsius"),
                  std::string(c.written) + "," + c.written + ",celsius")
            << c.name;
    }
}

TEST(WeatherRules, RoundsTemperaturesHalvesAwayFromZero) {
    struct Case {
        const char* name;
        double input;
        std::int64_t expected;
    };
    // -0.5 is the telling case: adding a half and taking the floor would give 0, and so would
    // rounding halves to even. The halves 21.5 and 149.5 come out as 22 and 150 under those rules
    // too.
    const Case cases[] = {
        {"half up", 21.5, 22},     {"half down", -0.5, -1}, {"below half", 10.49, 10},
        {"extreme", -130.0, -130}, {"top", 149.5, 150},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round_temperature(c.input), c.expected) << c.name;
}

TEST(WeatherRules, WritesTheForecastAddressExactly) {
    // The whole string is compared, so the order of the query parameters counts as well as their
    // values. The latitude 1.0 has to be written as 1.00, with the same two decimals as in the
    // place key.
    EXPECT_EQ(forecast_url("api.example", 1.0, -0.13, "fahrenheit"),
              "https://api.example/v1/forecast?latitude=1.00&longitude=-0.13"
              "&current=temperature_2m,weather_code,is_day&hourly=temperature_2m,weather_code,is_day"
              "&daily=weather_code,temperature_2m_max,temperature_2m_min&temperature_unit=fahrenheit"
              "&timezone=auto&forecast_days=7");
    auto request = forecast_request("api.example", 52.52, 13.41, "celsius");
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.https_only);
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(8));
    EXPECT_EQ(request.max_body_bytes, 262'144u);
    // Vectors of pairs compare in order, so a swapped, added or missing header fails just like a
    // changed value.
    const std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", "weather-client/1"},
                                                                   {"Accept", "application/json"}};
    EXPECT_EQ(request.headers, headers);
}

TEST(WeatherRules, NamesEveryWeatherCode) {
    struct Case {
        std::uint64_t code;
        const char* kind;
        const char* label;
    };
    // The codes are matched one by one and not by range: 52 lies between the drizzle codes 51 and
    // 53 and is still unknown. 4, 100 and the largest 64-bit value show that gaps and numbers past
    // the table get the same fallback instead of an error.
    const Case cases[] = {
        {0, "clear", "Clear"},
        {1, "clear", "Mainly clear"},
        {2, "partly", "Partly cloudy"},
        {3, "overcast", "Overcast"},
        {45, "fog", "Fog"},
        {48, "fog", "Fog"},
        {51, "rain", "Drizzle"},
        {53, "rain", "Drizzle"},
        {55, "rain", "Drizzle"},
        {56, "rain", "Freezing drizzle"},
        {57, "rain", "Freezing drizzle"},
        {61, "rain", "Light rain"},
        {63, "rain", "Rain"},
        {65, "rain", "Heavy rain"},
        {66, "rain", "Freezing rain"},
        {67, "rain", "Freezing rain"},
        {71, "snow", "Light snow"},
        {73, "snow", "Snow"},
        {75, "snow", "Heavy snow"},
        {77, "snow", "Snow grains"},
        {80, "rain", "Rain showers"},
        {81, "rain", "Rain showers"},
        {82, "rain", "Rain showers"},
        {85, "snow", "Snow showers"},
        {86, "snow", "Snow showers"},
        {95, "storm", "Thunderstorm"},
        {96, "storm", "Thunderstorm with hail"},
        {99, "storm", "Thunderstorm with hail"},
        {4, "unknown", "Unsettled"},
        {52, "unknown", "Unsettled"},
        {100, "unknown", "Unsettled"},
        {std::numeric_limits<std::uint64_t>::max(), "unknown", "Unsettled"},
    };
    for (const auto& c : cases) {
        // The last member of Cond is the opposite of the second argument, while kind and label
        // stay the same for both values.
        EXPECT_EQ(condition_of(c.code, true), (Cond{c.kind, c.label, false})) << c.code;
        EXPECT_EQ(condition_of(c.code, false), (Cond{c.kind, c.label, true})) << c.code;
    }
}

TEST(WeatherRules, ChecksLabels) {
    struct Case {
        const char* name;
        std::string label;
        bool valid;
    };
    // The limit counts characters, not bytes, and an empty label is allowed. White space is
    // refused only at the ends, where the no-break space counts as white space too; control
    // characters are refused anywhere, including U+0085 and DEL.
    const Case cases[] = {
        {"empty", "", true},
        {"plain", "Home", true},
        {"forty characters", std::string(40, 'a'), true},
        {"forty-one characters", std::string(41, 'a'), false},
        {"forty two-byte characters",
         [] {
             // Forty times the two bytes of one character make 80 bytes, which a limit on bytes
             // would refuse.
             std::string text;
             for (int i = 0; i < 40; ++i)
                 text += "\xc3\xa4";
             return text;
         }(),
         true},
        {"leading space", " Home", false},
        {"trailing no-break space", "Home\xc2\xa0", false},
        {"inner space", "My home", true},
        {"tab inside", "My\thome", false},
        {"C1 control", "Home\xc2\x85x", false},
        {"DEL", "Ho\x7fme", false},
        {"angle bracket", "<b>", false},
        {"broken UTF-8", "Ho\xffme", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_label(c.label), c.valid) << c.name;
}

TEST(WeatherRules, ChecksPlacesAndUnits) {
    struct Case {
        const char* name;
        double latitude;
        double longitude;
        const char* units;
        bool valid;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Both limits are inclusive, so -90 and 180 pass. Not a number needs its own case because its
    // comparisons with < and > are false, so a check that only looks for values beyond the edges
    // would let it through.
    const Case cases[] = {
        {"ordinary", 52.52, 13.41, "celsius", true},     {"edges", -90, 180, "fahrenheit", true},
        {"latitude beyond", 90.01, 0, "celsius", false}, {"longitude beyond", 0, -180.5, "celsius", false},
        {"infinite", inf, 0, "celsius", false},          {"not a number", std::nan(""), 0, "celsius", false},
        {"units in capitals", 0, 0, "Celsius", false},   {"kelvin", 0, 0, "kelvin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_place(c.latitude, c.longitude) && is_valid_units(c.units), c.valid) << c.name;
}

TEST(WeatherRules, ReadsOnlySixteenCharacterTimes) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The full-width digits make a text of 16 characters but 24 bytes, so counting characters
    // alone would not refuse it. The form with a space has the right length too and fails on the
    // missing T.
    const Case cases[] = {
        {"2026-12-13T22:15", true},      {"2026-12-13T22:15:00", false}, {"2026-12-13 22:15", false},
        {"2026-1a-13T22:15", false},     {"2026-12-13T2215", false},     {"", false},
        {"９９９９-12-13T22:15", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_forecast_time(c.text), c.valid) << c.text;
}

} // namespace
} // namespace selka::weather
