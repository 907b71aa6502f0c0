// The test build of the weather service program: the shipped program, except that it
// reaches the forecast host at 127.0.0.1:<port>, trusting one CA file, when its data
// folder holds an owner-only "forecast-test.json" {"ca_file": path, "port": number}.
// Without that file it is the shipped program. Only tests build and run this target.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "manor_client/custody.hpp"
#include "platform/http_test_routing.hpp"
#include "platform/json_full.hpp"
#include "weather_service/weather_service.hpp"

namespace {

constexpr std::string_view kTestRoutingFile = "forecast-test.json";
constexpr std::uint64_t kTestRoutingFileBound = 4096;
constexpr std::uint64_t kMaxPort = 65535;

std::shared_ptr<selka::HttpTransport> transport_for(const std::optional<std::string>& folder) {
    if (!folder) return selka::make_curl_transport();
    auto dir = selka::open_custody_dir(*folder, false, selka::CustodyMode::Private);
    if (!dir) return selka::make_curl_transport();
    auto bytes = selka::read_custody_file(*dir, kTestRoutingFile, kTestRoutingFileBound);
    if (!bytes || !*bytes) return selka::make_curl_transport();
    auto value = selka::read_json(std::string((*bytes)->begin(), (*bytes)->end()));
    if (!value) return selka::make_curl_transport();
    const std::string* ca_file = selka::string_member(*value, "ca_file");
    auto port = selka::non_negative_integer(selka::member_or_null(*value, "port"));
    if (ca_file == nullptr || !port || *port == 0 || *port > kMaxPort) return selka::make_curl_transport();
    return selka::make_routed_curl_transport(
        {*ca_file, SELKA_FORECAST_HOST, static_cast<std::uint16_t>(*port)});
}

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    auto folder = selka::weather::weather_data_folder_from_environment();
    selka::weather::WeatherService service({
        .data_folder = folder,
        .forecast_host = SELKA_FORECAST_HOST,
        .transport = transport_for(folder),
        .clock = selka::weather::system_unix_now,
    });
    selka::weather::run_weather_line_loop(STDIN_FILENO, STDOUT_FILENO, service);
    return 0;
}
