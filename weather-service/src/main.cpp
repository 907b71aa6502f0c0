// The weather service program: one JSON answer line for every request line on its
// standard input, until that input ends.

#include <signal.h>
#include <unistd.h>

#include "platform/http_client.hpp"
#include "weather_service/weather_service.hpp"

int main() {
    // A host that went away is a failed write, which ends the loop, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    selka::weather::WeatherService service({
        .data_folder = selka::weather::weather_data_folder_from_environment(),
        .forecast_host = SELKA_FORECAST_HOST,
        .transport = selka::make_curl_transport(),
        .clock = selka::weather::system_unix_now,
    });
    selka::weather::run_weather_line_loop(STDIN_FILENO, STDOUT_FILENO, service);
    return 0;
}
