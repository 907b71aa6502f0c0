#pragma once

// The weather module's service: it keeps the owner's place and consent in two
// owner-only files and fetches a 7-day forecast over verified HTTPS at most once per
// retry interval. `WeatherService` answers one request at a time; `run_weather_line_loop`
// is the program's whole conversation over its standard input and output.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace selka::weather {

// Unix seconds; a clock before 1970 may answer a negative number, taken as 0.
using UnixClock = std::function<std::int64_t()>;

struct WeatherServiceConfig {
    // The folder of the two files, "$XDG_DATA_HOME/selka"; none when no absolute
    // XDG_DATA_HOME was given.
    std::optional<std::string> data_folder;
    std::string forecast_host;
    std::shared_ptr<HttpTransport> transport;
    UnixClock clock;
};

class WeatherService {
public:
    explicit WeatherService(WeatherServiceConfig config);
    ~WeatherService();
    WeatherService(const WeatherService&) = delete;
    WeatherService& operator=(const WeatherService&) = delete;

    // One request value: the weather state object, or {"error": text} for a refusal.
    Json handle(const Json& request);

    // One request line without its LF: the compact answer text without LF.
    std::string answer_line(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "$XDG_DATA_HOME/selka" when XDG_DATA_HOME is set to an absolute path.
std::optional<std::string> weather_data_folder_from_environment();

// The system clock in Unix seconds.
std::int64_t system_unix_now();

// The longest request line the loop reads, its LF included.
inline constexpr std::size_t kMaxRequestLineBytes = 65'536;

// Reads request lines from `in_fd` and writes one answer line to `out_fd` for each,
// until the input ends, a write fails, or a line has no LF within the bound (answered
// "Weather request is too large." before the loop ends).
void run_weather_line_loop(int in_fd, int out_fd, WeatherService& service);

} // namespace selka::weather
