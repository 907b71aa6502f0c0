#pragma once

// The weather module's front in the host: every weather action of the page comes here
// as one request, is checked, finds the module installed, bound and running in the state
// the action needs (installing, binding, restarting and moving it on the owner's
// behalf), and goes to the weather service through the module request exchange. Only
// `refresh` is sent with network scope, so only it may make the service reach the
// forecast host. Runs with the `Modules` mutex held for its whole length.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "modules/module_host.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kWeatherModuleId = "selka.weather";
inline constexpr std::string_view kWeatherRequestNotUnderstood = "Weather request not understood.";
inline constexpr std::string_view kWeatherPlaceRefused =
    "Weather needs a valid place and explicit owner consent.";
inline constexpr std::string_view kWeatherModuleUnavailable = "Weather module is unavailable.";
inline constexpr std::string_view kMissingWeatherAction = "Missing Weather action";

namespace weather_request {
struct State {};
struct Refresh {};
struct Set {
    std::optional<std::string> label;
    double latitude = 0;
    double longitude = 0;
    std::string units;
    bool consent = false;
};
struct Off {};
struct Forget {};
} // namespace weather_request

using WeatherRequest = std::variant<weather_request::State, weather_request::Refresh, weather_request::Set,
                                    weather_request::Off, weather_request::Forget>;

// An object tagged by "action", or an array whose first element is the action (for
// "set" then label, latitude, longitude, units and consent). Extra members of the plain
// actions are ignored here; "set" takes no other member. Nothing when it cannot be read.
std::optional<WeatherRequest> read_weather_request(const Json& request);

// The place, units, consent and label rules of a place change.
bool is_acceptable_place(const weather_request::Set& set);

// The body of `selka_weather`: the service's answer (or the front's own answer where the
// service must not or cannot be asked), or the text that refuses the page's call.
HostResult<Json> handle_weather_request(RegistryModuleHost& host, const Json& request);

} // namespace selka
