/*
 * Answers JSON requests to show, refresh, set, switch off or forget the weather. handle validates
 * the request, takes the lock, reads the clock once and passes control to one Impl method. The
 * profile and cache files are the state shared between actions; they are read afresh each time,
 * and state_answer turns them into the reply. Only refresh uses the network, after the retry
 * interval has passed and the attempt has been saved. So set just stores a place, and a later
 * refresh has to fetch its forecast.
 */
#include "weather_service/weather_service.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "weather_files.hpp"

namespace selka::weather {
namespace {

// Fifteen minutes after a failed attempt, an hour after a good one. Both run from last_attempt,
// not from the time the reply arrived.
constexpr std::uint64_t kRetryAfterFailureSeconds = 900;
constexpr std::uint64_t kRetryAfterSuccessSeconds = 3600;
constexpr std::string_view kDataSubfolder = "selka";

constexpr std::string_view kNotUnderstood = "Weather request not understood.";
constexpr std::string_view kNoDataDirectory = "No local data directory.";
constexpr std::string_view kPlaceFault = "That place is not valid.";
constexpr std::string_view kConsentFault = "Weather stays off until you turn it on.";
constexpr std::string_view kStorageFault = "Weather is not available.";

// A refusal holds nothing but \"error\". State answers have no such member and report fetch
// trouble in \"last_error\", so a caller can tell the two apart.
Json refusal(std::string_view text) {
    return Json{{"error", std::string(text)}};
}

Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// An absent label and a null one both end up as no value here, and set then stores an empty label.
struct SetRequest {
    std::optional<std::string> label;
    double latitude = 0;
    double longitude = 0;
    std::string units;
    bool consent = false;
};

enum class Action { State, Refresh, Set, Off, Forget };

// set is filled in for Action::Set alone; the plain actions leave it at its defaults.
struct Request {
    Action action;
    SetRequest set;
};

// Plain actions carry nothing but their name; `set` its five members, `label` optional.
std::optional<Request> read_request(const Json& value) {
    const std::string* action = string_member(value, "action");
    if (!value.is_object() || action == nullptr) return std::nullopt;
    static const std::pair<std::string_view, Action> kPlain[] = {{"state", Action::State},
                                                                 {"refresh", Action::Refresh},
                                                                 {"off", Action::Off},
                                                                 {"forget", Action::Forget}};
    // A size of 1 means that the action is the sole member, so {\"action\":\"off\",\"label\":null}
    // is refused.
    for (const auto& [name, plain] : kPlain)
        if (*action == name) return value.size() == 1 ? std::optional(Request{plain, {}}) : std::nullopt;
    if (*action != "set") return std::nullopt;

    // Counts the members accounted for so far, beginning with action. A label raises it to 2, even
    // when null. The four required members are added in the size test below, so a valid object has
    // 5 members, or 6 with a label, and an unknown one makes the sizes differ.
    std::size_t known = 1;
    SetRequest set;
    if (const Json* label = find_member(value, "label")) {
        ++known;
        if (label->is_string())
            set.label = label->get<std::string>();
        else if (!label->is_null())
            return std::nullopt;
    }
    const Json* latitude = find_member(value, "latitude");
    const Json* longitude = find_member(value, "longitude");
    const std::string* units = string_member(value, "units");
    const Json* consent = find_member(value, "consent");
    if (latitude == nullptr || !latitude->is_number() || longitude == nullptr || !longitude->is_number() ||
        units == nullptr || consent == nullptr || !consent->is_boolean() || value.size() != known + 4)
        return std::nullopt;
    set.latitude = latitude->get<double>();
    set.longitude = longitude->get<double>();
    set.units = *units;
    set.consent = consent->get<bool>();
    return Request{Action::Set, std::move(set)};
}

std::uint64_t retry_interval(const Cache& cache) {
    return cache.last_ok ? kRetryAfterSuccessSeconds : kRetryAfterFailureSeconds;
}

Json snapshot_value(const Snapshot& snapshot) {
    auto cond = [](const Cond& c) { return Json{{"kind", c.kind}, {"label", c.label}, {"night", c.night}}; };
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json hours = Json::array();
    for (const auto& hour : snapshot.hours)
        hours.push_back(Json{{"time", hour.time}, {"temp", hour.temp}, {"cond", cond(hour.cond)}});
    Json days = Json::array();
    for (const auto& day : snapshot.days)
        days.push_back(
            Json{{"date", day.date}, {"high", day.high}, {"low", day.low}, {"cond", cond(day.cond)}});
    return Json{{"fetched_at", snapshot.fetched_at}, {"observed", snapshot.observed}, {"temp", snapshot.temp},
                {"cond", cond(snapshot.cond)},       {"high", snapshot.high},         {"low", snapshot.low},
                {"hours", std::move(hours)},         {"days", std::move(days)}};
}

// The weather state object, from what the files hold now.
Json state_answer(const std::optional<Profile>& profile, const std::optional<Cache>& cache,
                  std::uint64_t now) {
    // These defaults are the whole answer when there is no profile. A disabled profile adds just
    // its place, so the user's choice stays visible while weather is off. \"last_error\" appears
    // only once weather is enabled.
    Json answer{{"status", "off"},     {"enabled", false},        {"place", nullptr},
                {"snapshot", nullptr}, {"last_attempt", nullptr}, {"next_attempt_at", nullptr},
                {"now", now}};
    if (!profile) return answer;
    answer["place"] = Json{{"label", profile->label},
                           {"latitude", profile->latitude},
                           {"longitude", profile->longitude},
                           {"units", profile->units}};
    if (!profile->enabled) return answer;

    answer["enabled"] = true;
    answer["last_error"] = nullptr;
    answer["status"] = "loading";
    if (!cache) return answer;
    // For example, a failure at 10000 gives 10900 and a success at 10000 gives 13600.
    const std::uint64_t next_attempt_at = cache->last_attempt + retry_interval(*cache);
    answer["last_attempt"] = cache->last_attempt;
    answer["next_attempt_at"] = next_attempt_at;
    // The cache belongs to another place, so its snapshot and error are withheld. Its attempt time
    // still counts: after a success at 10000, a place set at 10600 is \"waiting\" until 13600, in
    // step with refresh, which tests the interval before the key.
    if (cache->key != place_key(profile->latitude, profile->longitude, profile->units)) {
        answer["status"] = now < next_attempt_at ? "waiting" : "loading";
        return answer;
    }
    answer["last_error"] = optional_json(cache->last_error);
    if (!cache->snapshot) {
        answer["status"] = "unavailable";
        return answer;
    }
    answer["snapshot"] = snapshot_value(*cache->snapshot);
    // refresh keeps an earlier snapshot for the same place when a fetch fails, so a snapshot with
    // last_ok false is old data, shown as \"last_known\".
    answer["status"] = cache->last_ok ? "ok" : "last_known";
    return answer;
}

} // namespace

// Holds the configuration and the actions. The methods do not lock for themselves: handle holds
// the mutex for the whole action, including the network call in refresh, so a state request waits
// for a running fetch.
struct WeatherService::Impl {
    WeatherServiceConfig config;
    std::mutex lock; // one action at a time, whoever calls

    std::uint64_t now() const {
        const std::int64_t seconds = config.clock();
        // A negative clock is raised to 0, since the cast would otherwise turn it into a huge time
        // and make every interval look long past.
        return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    }

    // The profile as `state` and `refresh` see it: anything unreadable, and the blank
    // profile `forget` leaves, counts as none.
    static std::optional<Profile> load_profile(const WeatherStore& store) {
        auto text = store.read(WeatherFile::Profile);
        if (!text || !*text) return std::nullopt;
        auto profile = read_profile(**text);
        // An empty optional never equals the blank profile, so a failed read_profile falls through
        // and is returned as nothing by the next line.
        if (profile == kBlankProfile) return std::nullopt;
        return profile;
    }

    // A blank cache is returned as a record, unlike a blank profile. Its last_attempt of 0 puts
    // the next attempt at 900, long past for a present-day clock, so it holds nothing back.
    static std::optional<Cache> load_cache(const WeatherStore& store) {
        auto text = store.read(WeatherFile::Cache);
        if (!text || !*text) return std::nullopt;
        return read_cache(**text);
    }

    Json state(const WeatherStore& store, std::uint64_t now) {
        return state_answer(load_profile(store), load_cache(store), now);
    }

    Json set(const WeatherStore& store, const SetRequest& request, std::uint64_t now) {
        // Consent is tested first, so without it nothing is judged or stored.
        if (!request.consent) return refusal(kConsentFault);
        const std::string label = request.label.value_or("");
        if (!is_valid_place(request.latitude, request.longitude) || !is_valid_units(request.units) ||
            !is_valid_label(label))
            return refusal(kPlaceFault);
        // The members are given by position and must follow the declared order; swapped
        // coordinates would still compile. Rounding after the check cannot leave the valid range,
        // as the limits are whole numbers: 179.996 becomes 180. The cache is left alone, so
        // setting the same place again still shows its snapshot.
        Profile profile{true,
                        label,
                        round_coordinate(request.latitude),
                        round_coordinate(request.longitude),
                        request.units,
                        std::string(kConsentVersion),
                        now};
        if (!store.write(WeatherFile::Profile, write_profile(profile))) return refusal(kStorageFault);
        return state(store, now);
    }

    Json off(const WeatherStore& store, std::uint64_t now) {
        // Reading never creates the folder: with nothing stored, nothing is made.
        auto text = store.read(WeatherFile::Profile);
        // Unlike load_profile, this keeps a storage fault apart from an absent file. Treating both
        // as none would report weather as off although the stored profile might still be enabled.
        if (!text) return refusal(kStorageFault);
        if (!*text) return state(store, now);
        auto profile = read_profile(**text);
        if (!profile) return refusal(kStorageFault);
        if (*profile == kBlankProfile) return state(store, now);
        // Only the switch changes. The place, the consent record and the cache stay as they were.
        profile->enabled = false;
        if (!store.write(WeatherFile::Profile, write_profile(*profile))) return refusal(kStorageFault);
        return state(store, now);
    }

    Json forget(const WeatherStore& store, std::uint64_t now) {
        // The files are overwritten with blank records, not deleted. The profile goes first: if
        // the cache write then fails, the caller gets a refusal, but weather is already off and
        // refresh will not fetch.
        if (!store.write(WeatherFile::Profile, write_profile(kBlankProfile))) return refusal(kStorageFault);
        if (!store.write(WeatherFile::Cache, write_cache(kBlankCache))) return refusal(kStorageFault);
        return state_answer(std::nullopt, std::nullopt, now);
    }

    // Fetches when weather is on and the interval has passed; otherwise it answers from what is
    // stored. Calling it often is harmless, as early calls cause neither a write nor any traffic.
    Json refresh(const WeatherStore& store, std::uint64_t now) {
        auto profile = load_profile(store);
        if (!profile || !profile->enabled) return state(store, now);
        auto cache = load_cache(store);
        if (cache) {
            // The subtraction is unsigned, so a clock set back behind last_attempt must give 0 and
            // not a wrapped, huge value. After a failure, 899 seconds returns the stored state and
            // 900 goes on to fetch.
            const std::uint64_t since = now > cache->last_attempt ? now - cache->last_attempt : 0;
            if (since < retry_interval(*cache)) return state_answer(profile, cache, now);
        }
        const std::string key = place_key(profile->latitude, profile->longitude, profile->units);
        // A new place starts with an empty record, so the old place's snapshot can never be shown
        // under the new key.
        if (!cache || cache->key != key) cache = Cache{key, 0, false, std::nullopt, std::nullopt};
        cache->last_attempt = now;
        // Should the process stop during the fetch, the file then reads as a failed attempt: the
        // shorter interval applies and an earlier snapshot shows as \"last_known\".
        cache->last_ok = false;
        // The attempt is on record before any traffic, so no crash or failure can
        // make the next request fetch again sooner than the interval allows.
        if (!store.write(WeatherFile::Cache, write_cache(*cache))) {
            // Without a saved attempt the interval could not be enforced, so nothing is fetched.
            // An earlier snapshot may still be in this answer.
            Json answer = state_answer(profile, cache, now);
            answer["status"] = "unavailable";
            return answer;
        }
        auto reply = config.transport->send(
            forecast_request(config.forecast_host, profile->latitude, profile->longitude, profile->units));
        auto snapshot = read_forecast(reply, now);
        if (snapshot) {
            cache->snapshot = std::move(*snapshot);
            cache->last_ok = true;
            cache->last_error = std::nullopt;
        } else {
            // The snapshot is not touched here, so the last good one for this place survives the
            // failure.
            cache->last_error = snapshot.error();
        }
        (void)store.write(WeatherFile::Cache, write_cache(*cache)); // the answer stands either way
        // Built from the records in memory, so the new result is returned even if the second write
        // failed.
        return state_answer(profile, cache, now);
    }
};

WeatherService::WeatherService(WeatherServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
WeatherService::~WeatherService() = default;

Json WeatherService::handle(const Json& value) {
    std::lock_guard guard(impl_->lock);
    auto request = read_request(value);
    if (!request) return refusal(kNotUnderstood);
    if (!impl_->config.data_folder) return refusal(kNoDataDirectory);
    const WeatherStore store(*impl_->config.data_folder);
    // Read once and after taking the lock, so the saved times and the \"now\" in one answer agree
    // and exclude any wait for another action.
    const std::uint64_t now = impl_->now();
    switch (request->action) {
    case Action::State:
        return impl_->state(store, now);
    case Action::Refresh:
        return impl_->refresh(store, now);
    case Action::Set:
        return impl_->set(store, request->set, now);
    case Action::Off:
        return impl_->off(store, now);
    case Action::Forget:
        return impl_->forget(store, now);
    }
    return refusal(kNotUnderstood);
}

// Text that is not JSON gets the same refusal as JSON of the wrong form, so each line has an
// answer.
std::string WeatherService::answer_line(std::string_view line) {
    auto value = read_json(line);
    if (!value) return write_sorted_compact(refusal(kNotUnderstood));
    return write_sorted_compact(handle(*value));
}

std::optional<std::string> weather_data_folder_from_environment() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative path gives nothing. Past this test the string starts with '/',
    // so back() below has a character to read; \"/data\" and \"/data/\" both give \"/data/selka\".
    if (data_home == nullptr || data_home[0] != '/') return std::nullopt;
    std::string folder(data_home);
    if (folder.back() != '/') folder += '/';
    return folder + std::string(kDataSubfolder);
}

// Whole seconds since the Unix epoch; the fraction is dropped.
std::int64_t system_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace selka::weather
