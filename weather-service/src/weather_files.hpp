#pragma once

// The service's two owner-only files and their records. Only these two names can be
// opened; each is read and written whole, at most 65,536 bytes, by custody's atomic
// replace, with its members in the declared order of its record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "weather_service/weather_rules.hpp"

namespace selka::weather {

inline constexpr std::size_t kMaxWeatherFileBytes = 65'536;
inline constexpr std::string_view kConsentVersion = "weather-consent-v2";

enum class WeatherFile { Profile, Cache };

std::string_view weather_file_name(WeatherFile file);

struct Profile {
    bool enabled = false;
    std::string label;
    double latitude = 0;
    double longitude = 0;
    std::string units{kFahrenheit};
    std::optional<std::string> consent;
    std::optional<std::uint64_t> consented_at;
    bool operator==(const Profile&) const = default;
};

struct Cache {
    std::string key;
    std::uint64_t last_attempt = 0;
    bool last_ok = false;
    std::optional<std::string> last_error;
    std::optional<Snapshot> snapshot;
};

// What `forget` leaves behind.
inline const Profile kBlankProfile{};
inline const Cache kBlankCache{};

std::string write_profile(const Profile& profile);
std::string write_cache(const Cache& cache);
// The record when the text is JSON of exactly its members and the profile passes the
// profile rules; nothing otherwise.
std::optional<Profile> read_profile(std::string_view text);
std::optional<Cache> read_cache(std::string_view text);

// The folder's storage: reads give nothing when the folder or the file is absent.
struct StoreFault {};

class WeatherStore {
public:
    explicit WeatherStore(std::string folder) : folder_(std::move(folder)) {}
    tl::expected<std::optional<std::string>, StoreFault> read(WeatherFile file) const;
    // Creates the folder when it is missing.
    tl::expected<void, StoreFault> write(WeatherFile file, std::string_view text) const;

private:
    std::string folder_;
};

} // namespace selka::weather
