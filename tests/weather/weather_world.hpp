/*
 * Lets a test talk to a weather service through Json requests and then look at the files it left
 * on disk. The service's clock and advance share one counter, so time moves without sleeping. The
 * free functions build a request that sets a place and read a file's permission bits.
 */
#pragma once

// One weather service over a fresh data folder, with a clock the test moves.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "forecast_peer.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "weather_service/weather_service.hpp"

namespace selka::test {

// A Unix time well after 1970, from which tests count.
inline constexpr std::int64_t kStartTime = 1'800'000'000;

struct WeatherWorld {
    explicit WeatherWorld(std::shared_ptr<HttpTransport> transport,
                          std::string host = std::string(kForecastHost))
        : root("selka-weather"), now(std::make_shared<std::int64_t>(kStartTime)),
          service({.data_folder = folder().string(),
                   .forecast_host = std::move(host),
                   .transport = std::move(transport),
                   .clock = [clock = now] { return *clock; }}) {}

    std::filesystem::path folder() const { return root.path() / "data" / "selka"; }
    std::filesystem::path profile_path() const { return folder() / "weather-profile.json"; }
    std::filesystem::path cache_path() const { return folder() / "weather-last.json"; }

    Json ask(const Json& request) { return service.handle(request); }
    Json ask(const char* action) { return service.handle(Json{{"action", action}}); }
    void advance(std::int64_t seconds) { *now += seconds; }

    // The order of these members matters: the service's initializer calls folder(), which reads
    // root, and captures now, so both must be built before it.
    TempDir root;
    std::shared_ptr<std::int64_t> now;
    weather::WeatherService service;
};

inline Json set_request(double latitude, double longitude, std::string units = "celsius") {
    return Json{{"action", "set"},
                {"latitude", latitude},
                {"longitude", longitude},
                {"units", std::move(units)},
                {"consent", true}};
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a link itself and not its target. Failure gives 0, which looks the same as a
    // file with no mode bits set.
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

} // namespace selka::test
