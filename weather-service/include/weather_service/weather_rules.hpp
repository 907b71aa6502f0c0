#pragma once

// The value rules of the weather service: the place and label rules, rounding, the place
// key and the forecast address, the weather-code table and the reading of a forecast
// reply into a snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http_client.hpp"

namespace selka::weather {

inline constexpr std::string_view kCelsius = "celsius";
inline constexpr std::string_view kFahrenheit = "fahrenheit";

struct Cond {
    std::string kind;
    std::string label;
    bool night = false;
    bool operator==(const Cond&) const = default;
};

struct Hour {
    std::string time;
    std::int64_t temp = 0;
    Cond cond;
    bool operator==(const Hour&) const = default;
};

struct Day {
    std::string date;
    std::int64_t high = 0;
    std::int64_t low = 0;
    Cond cond;
    bool operator==(const Day&) const = default;
};

struct Snapshot {
    std::uint64_t fetched_at = 0;
    std::string observed;
    std::int64_t temp = 0;
    Cond cond;
    std::int64_t high = 0;
    std::int64_t low = 0;
    std::vector<Hour> hours;
    std::vector<Day> days;
    bool operator==(const Snapshot&) const = default;
};

// Finite, |latitude| <= 90, |longitude| <= 180.
bool is_valid_place(double latitude, double longitude);
bool is_valid_units(std::string_view units);
// At most 40 characters, no surrounding white space, no control character, no "<" or ">".
bool is_valid_label(std::string_view label);

// Two decimals, halves away from zero; a result of zero is +0.
double round_coordinate(double value);
// The nearest whole number, halves away from zero.
std::int64_t round_temperature(double value);

// "52.52,13.41,celsius".
std::string place_key(double latitude, double longitude, std::string_view units);
// The whole forecast address for a place, on `host`.
std::string forecast_url(std::string_view host, double latitude, double longitude, std::string_view units);
// The forecast request: GET of that address with exactly two headers.
HttpRequest forecast_request(std::string_view host, double latitude, double longitude,
                             std::string_view units);

// The condition of a weather code; `day` false marks it as night.
Cond condition_of(std::uint64_t code, bool day);

// "YYYY-MM-DDTHH:MM", every digit place an ASCII digit.
bool is_forecast_time(std::string_view text);

// The failure labels kept in the cache.
inline constexpr std::string_view kFailureRequest = "request";
inline constexpr std::string_view kFailureResponse = "response";

// The forecast reply (or transport failure) read into a snapshot fetched at `now`; the
// error is the failure label ("request", "status:<code>", "response").
tl::expected<Snapshot, std::string> read_forecast(const tl::expected<HttpResponse, HttpFailure>& reply,
                                                  std::uint64_t now);

} // namespace selka::weather
