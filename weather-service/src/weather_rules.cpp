/*
 * Checks places, units and labels, builds the forecast request and turns the reply into a
 * Snapshot. read_forecast tests transport, status, size and JSON in that order; read_snapshot then
 * takes the current values, the hours and the days. A needed value that is absent or out of range
 * fails the whole reply, so no partly filled Snapshot gets out. Nothing here keeps state between
 * calls or reads the clock: the caller passes the time in. place_key and forecast_url both print
 * coordinates to two decimals, so places with one key ask a host for the same forecast.
 */
#include "weather_service/weather_rules.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka::weather {
namespace {

constexpr double kMaxLatitude = 90.0;
constexpr double kMaxLongitude = 180.0;
constexpr std::size_t kMaxLabelChars = 40;
// One range serves both units, because temperature_of is not told which of them the reply uses.
constexpr double kLowestTemperature = -130.0;
constexpr double kHighestTemperature = 150.0;
constexpr long kHttpOk = 200;
constexpr std::uint64_t kMaxForecastBodyBytes = 262'144;
constexpr auto kForecastTimeLimit = std::chrono::seconds(8);
// Seven days of hourly items come to about 168, well under this bound on the loop in read_hours.
constexpr std::size_t kMaxHourlyItems = 400;
// Item 0 is read as today, so a second item is needed for at least one following day.
constexpr std::size_t kMinDailyItems = 2;
constexpr std::size_t kMaxDailyItems = 20;
constexpr std::size_t kMaxHours = 6;
constexpr std::size_t kMaxDays = 5;

struct CodeRow {
    std::array<std::uint64_t, 3> codes; // unused places repeat the first code
    std::string_view kind;
    std::string_view label;
};

// The WMO weather interpretation codes the forecast service answers with.
constexpr std::array<CodeRow, 19> kCodeTable{{
    {{0, 0, 0}, "clear", "Clear"},
    {{1, 1, 1}, "clear", "Mainly clear"},
    {{2, 2, 2}, "partly", "Partly cloudy"},
    {{3, 3, 3}, "overcast", "Overcast"},
    {{45, 48, 45}, "fog", "Fog"},
    {{51, 53, 55}, "rain", "Drizzle"},
    {{56, 57, 56}, "rain", "Freezing drizzle"},
    {{61, 61, 61}, "rain", "Light rain"},
    {{63, 63, 63}, "rain", "Rain"},
    {{65, 65, 65}, "rain", "Heavy rain"},
    {{66, 67, 66}, "rain", "Freezing rain"},
    {{71, 71, 71}, "snow", "Light snow"},
    {{73, 73, 73}, "snow", "Snow"},
    {{75, 75, 75}, "snow", "Heavy snow"},
    {{77, 77, 77}, "snow", "Snow grains"},
    {{80, 81, 82}, "rain", "Rain showers"},
    {{85, 86, 85}, "snow", "Snow showers"},
    {{95, 95, 95}, "storm", "Thunderstorm"},
    {{96, 99, 96}, "storm", "Thunderstorm with hail"},
}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A temperature the forecast may hold: a finite number within the plausible range.
std::optional<std::int64_t> temperature_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double degrees = value.get<double>();
    // The range is tested before rounding: 150.4 is refused although it would round to 150. The
    // test also guarantees that the integer cast in round_temperature gets a value it can hold.
    if (!std::isfinite(degrees) || degrees < kLowestTemperature || degrees > kHighestTemperature)
        return std::nullopt;
    return round_temperature(degrees);
}

// Only a non-negative integer says anything; 0 is night, everything else day.
bool is_day_of(const Json& value) {
    auto number = non_negative_integer(value);
    return !number || *number != 0;
}

// Gives null for an absent member, a non-array and a length outside min to max, both ends
// included, so callers need one check. Passing the same number twice demands an exact length.
const Json* list_member(const Json& object, std::string_view name, std::size_t min, std::size_t max) {
    const Json* list = find_member(object, name);
    if (list == nullptr || !list->is_array() || list->size() < min || list->size() > max) return nullptr;
    return list;
}

using Outcome = tl::expected<Snapshot, std::string>;

tl::unexpected<std::string> bad_response() {
    return tl::make_unexpected(std::string(kFailureResponse));
}

// Picks up to six hours after current_time. The hourly members are parallel lists in which index i
// means the same hour. An empty result is not an error: it means that no listed time is later than
// the current one.
tl::expected<std::vector<Hour>, std::string> read_hours(const Json& forecast,
                                                        const std::string& current_time) {
    const Json& hourly = member_or_null(forecast, "hourly");
    const Json* times = list_member(hourly, "time", 1, kMaxHourlyItems);
    if (times == nullptr) return bad_response();
    const std::size_t count = times->size();
    // Requiring exactly count items here is what makes indexing all four lists with the same i
    // valid in the loop below.
    const Json* temps = list_member(hourly, "temperature_2m", count, count);
    const Json* codes = list_member(hourly, "weather_code", count, count);
    const Json* days = list_member(hourly, "is_day", count, count);
    if (temps == nullptr || codes == nullptr || days == nullptr) return bad_response();

    std::vector<Hour> hours;
    std::size_t later = 0; // counts the items after the current time
    for (std::size_t i = 0; i < count; ++i) {
        const Json& time = (*times)[i];
        if (!time.is_string() || !is_forecast_time(time.get_ref<const std::string&>())) return bad_response();
        const auto& text = time.get_ref<const std::string&>();
        // Times of this fixed, zero-padded shape sort as text in time order, so no date parsing is
        // needed. An hour equal to the current time is skipped: at 14:00 the first one counted is
        // 15:00, at 14:15 it is 15:00 too.
        if (text <= current_time) continue;
        // k counts from 0, so the kept values are 0, 1, 2, 5, 8 and 11. This takes the list to be
        // hourly and ascending, since k is a position and not a time difference.
        const std::size_t k = later++;
        // The next 1, 2, 3, 6, 9 and 12 hours of an hourly list.
        if (hours.size() >= kMaxHours || !(k <= 2 || k % 3 == 2)) continue;
        // Temperature and code are checked just for the hours that are kept. A bad value in a
        // skipped hour does no harm, while a malformed time anywhere in the list fails the reply.
        auto temp = temperature_of((*temps)[i]);
        auto code = non_negative_integer((*codes)[i]);
        if (!temp || !code) return bad_response();
        hours.push_back(Hour{text, *temp, condition_of(*code, is_day_of((*days)[i]))});
    }
    return hours;
}

// Borrows the time check by adding a midnight suffix, so the ten characters must have the date
// part of that shape.
bool is_forecast_date(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().size() == 10 &&
           is_forecast_time(value.get_ref<const std::string&>() + "T00:00");
}

// Fills the snapshot in reply order and stops at the first fault. fetched_at is the caller's clock
// in Unix seconds, while observed is the forecast's own time text; the two are not comparable.
Outcome read_snapshot(const Json& forecast, std::uint64_t now) {
    const Json& current = member_or_null(forecast, "current");
    const std::string* time = string_member(current, "time");
    auto temp = temperature_of(member_or_null(current, "temperature_2m"));
    auto code = non_negative_integer(member_or_null(current, "weather_code"));
    if (time == nullptr || !is_forecast_time(*time) || !temp || !code) return bad_response();

    Snapshot snapshot;
    snapshot.fetched_at = now;
    snapshot.observed = *time;
    snapshot.temp = *temp;
    snapshot.cond = condition_of(*code, is_day_of(member_or_null(current, "is_day")));
    snapshot.hours = TRY(read_hours(forecast, *time));

    const Json& daily = member_or_null(forecast, "daily");
    const Json* dates = list_member(daily, "time", kMinDailyItems, kMaxDailyItems);
    if (dates == nullptr) return bad_response();
    const std::size_t count = dates->size();
    // As with the hours, equal lengths let one index address the same day in every daily list.
    const Json* codes = list_member(daily, "weather_code", count, count);
    const Json* highs = list_member(daily, "temperature_2m_max", count, count);
    const Json* lows = list_member(daily, "temperature_2m_min", count, count);
    if (codes == nullptr || highs == nullptr || lows == nullptr) return bad_response();
    for (const Json& date : *dates)
        if (!is_forecast_date(date)) return bad_response();
    // Item 0 supplies today's high and low. Its weather code is not read, as today's condition
    // comes from the current values.
    auto today_high = temperature_of((*highs)[0]);
    auto today_low = temperature_of((*lows)[0]);
    if (!today_high || !today_low) return bad_response();
    snapshot.high = *today_high;
    snapshot.low = *today_low;
    // Starts after today and stops at five days. Of seven items, 1 to 5 are kept and 6 is left
    // out, though its date has been checked above.
    for (std::size_t i = 1; i < count && snapshot.days.size() < kMaxDays; ++i) {
        auto high = temperature_of((*highs)[i]);
        auto low = temperature_of((*lows)[i]);
        auto day_code = non_negative_integer((*codes)[i]);
        if (!high || !low || !day_code) return bad_response();
        // A whole day is described by its daytime condition, so night is false for each of these
        // entries.
        snapshot.days.push_back(
            Day{(*dates)[i].get<std::string>(), *high, *low, condition_of(*day_code, true)});
    }
    return snapshot;
}

} // namespace

bool is_valid_place(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= kMaxLatitude &&
           std::fabs(longitude) <= kMaxLongitude;
}

bool is_valid_units(std::string_view units) {
    return units == kCelsius || units == kFahrenheit;
}

// Length is counted in Unicode scalars, not bytes, so 40 accented letters fit. A label whose count
// cannot be taken is refused, as is one that trimming would change.
bool is_valid_label(std::string_view label) {
    auto chars = utf8_scalar_count(label);
    return chars && *chars <= kMaxLabelChars && trim_unicode_whitespace(label) == label &&
           !has_control_char(label) && label.find_first_of("<>") == std::string_view::npos;
}

double round_coordinate(double value) {
    // For example, -0.004 scales to -0.4 and rounds to negative zero, which equals 0.0 and is
    // replaced by the positive one.
    const double rounded = std::round(value * 100.0) / 100.0;
    // A place just west or south of zero must not be written as "-0.00".
    return rounded == 0.0 ? 0.0 : rounded;
}

// Halves round away from zero: 72.5 gives 73 and -0.5 gives -1. The value must be finite and fit
// the integer type, or the cast is undefined.
std::int64_t round_temperature(double value) {
    return static_cast<std::int64_t>(std::round(value));
}

// Identifies what a cached snapshot belongs to. Units are part of the key because the stored
// temperatures are plain numbers without a unit.
std::string place_key(double latitude, double longitude, std::string_view units) {
    return fmt::format("{:.2f},{:.2f},{}", latitude, longitude, units);
}

// The arguments go into the URL unescaped, so they must have passed is_valid_place and
// is_valid_units first. With timezone=auto the times come back in the place's local time, which
// lets read_hours compare hourly times with the current one.
std::string forecast_url(std::string_view host, double latitude, double longitude, std::string_view units) {
    return fmt::format("https://{}/v1/forecast?latitude={:.2f}&longitude={:.2f}"
                       "&current=temperature_2m,weather_code,is_day"
                       "&hourly=temperature_2m,weather_code,is_day"
                       "&daily=weather_code,temperature_2m_max,temperature_2m_min"
                       "&temperature_unit={}&timezone=auto&forecast_days=7",
                       host, latitude, longitude, units);
}

HttpRequest forecast_request(std::string_view host, double latitude, double longitude,
                             std::string_view units) {
    HttpRequest request;
    request.method = "GET";
    request.url = forecast_url(host, latitude, longitude, units);
    request.headers = {{"User-Agent", "weather-client/1"}, {"Accept", "application/json"}};
    request.connect_timeout = kForecastTimeLimit;
    request.total_timeout = kForecastTimeLimit;
    request.max_body_bytes = kMaxForecastBodyBytes;
    request.https_only = true;
    request.no_proxy = true;
    return request;
}

// An unlisted code is not an error; it becomes \"Unsettled\", so a new code cannot make a whole
// forecast fail.
Cond condition_of(std::uint64_t code, bool day) {
    for (const auto& row : kCodeTable)
        for (auto listed : row.codes)
            if (listed == code) return Cond{std::string(row.kind), std::string(row.label), !day};
    return Cond{"unknown", "Unsettled", !day};
}

// Checks digits and separators by position, not calendar ranges. Each 'd' in the shape stands for
// one digit and any other character for itself.
bool is_forecast_time(std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
    }
    return true;
}

// Errors are short strings for the cache's last_error: a fixed text for a failed request or a bad
// body, and the number for an unexpected status, such as \"status:503\".
tl::expected<Snapshot, std::string> read_forecast(const tl::expected<HttpResponse, HttpFailure>& reply,
                                                  std::uint64_t now) {
    if (!reply) return tl::make_unexpected(std::string(kFailureRequest));
    if (reply->status != kHttpOk) return tl::make_unexpected(fmt::format("status:{}", reply->status));
    // The size is tested before parsing, so an oversized body costs no parsing work.
    if (reply->body_over_bound || reply->body.size() > kMaxForecastBodyBytes) return bad_response();
    auto forecast = read_json(reply->body);
    if (!forecast || !forecast->is_object()) return bad_response();
    return read_snapshot(*forecast, now);
}

} // namespace selka::weather
