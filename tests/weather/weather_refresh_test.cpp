// `refresh` against the stand-in forecast server over verified HTTPS: the retry
// intervals, a new place, the forecast rules and the failure labels, and the request
// exactly as it leaves.
#include <gtest/gtest.h>

#include "weather_service/weather_rules.hpp"
#include "weather_world.hpp"

namespace selka::test {
namespace {

constexpr std::int64_t kMinute = 60;

// The server outlives the single tests, and they compare absolute request counts, so it is reset
// before each one.
class WeatherRefresh : public ::testing::Test {
protected:
    // One stand-in for the suite: making its CA and starting it is the slow part.
    static void SetUpTestSuite() { peer_ = std::make_unique<ForecastPeer>(PeerTls::Trusted); }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override { peer_->reset(); }

    static std::unique_ptr<ForecastPeer> peer_;
};

std::unique_ptr<ForecastPeer> WeatherRefresh::peer_;

TEST_F(WeatherRefresh, FetchesAtMostOncePerRetryInterval) {
    struct Step {
        const char* name;
        std::int64_t advance_seconds;
        bool fail_with_503;
        std::size_t fetches_after; // requests the stand-in has seen in all
        const char* status;
        Json last_error;
    };
    // Minutes since the start run 0, 10, 15, 74, 75, 90. The failure at 0 blocks minute 10 and
    // allows 15; the success at 15 blocks 74 and allows 75; the failure at 75 allows 90. A failure
    // with no snapshot gives "unavailable", one after a success gives "last_known".
    const Step steps[] = {
        {"first attempt fails", 0, true, 1, "unavailable", "status:503"},
        {"ten minutes after a failure", 10 * kMinute, false, 1, "unavailable", "status:503"},
        {"fifteen minutes after a failure", 5 * kMinute, false, 2, "ok", nullptr},
        {"59 minutes after a success", 59 * kMinute, false, 2, "ok", nullptr},
        {"an hour after a success, failing", kMinute, true, 3, "last_known", "status:503"},
        {"fifteen minutes later", 15 * kMinute, false, 4, "ok", nullptr},
    };
    WeatherWorld world(peer_->transport());
    ASSERT_EQ(world.ask(set_request(52.52, 13.41))["status"], "loading");
    std::int64_t last_attempt = 0;
    for (const auto& step : steps) {
        world.advance(step.advance_seconds);
        // The fault is set once and not cleared: the third step succeeds without a reset, so it
        // must be spent on the request it meets.
        if (step.fail_with_503)
            peer_->fault(Json{{"path", "/v1/forecast"}, {"status", 503}, {"body", "busy"}});
        const std::size_t before = peer_->requests().size();
        Json answer = world.ask("refresh");
        const std::size_t after = peer_->requests().size();
        // Moves only when the server saw a new request. A refresh that comes too early must go on
        // reporting the earlier attempt, although `now` has advanced.
        if (after != before) last_attempt = *world.now;
        EXPECT_EQ(after, step.fetches_after) << step.name;
        EXPECT_EQ(answer["status"], step.status) << step.name;
        EXPECT_EQ(answer["last_error"], step.last_error) << step.name;
        EXPECT_EQ(answer["last_attempt"], last_attempt) << step.name;
        EXPECT_EQ(answer["now"], *world.now) << step.name;
        // `state` must agree with the answer just given, which shows that the outcome was kept and
        // not only reported.
        EXPECT_EQ(world.ask("state"), answer) << step.name;
    }
}

TEST_F(WeatherRefresh, KeepsTheOlderSnapshotThroughAFailure) {
    WeatherWorld world(peer_->transport());
    world.ask(set_request(52.52, 13.41));
    Json first = world.ask("refresh");
    ASSERT_EQ(first["status"], "ok") << first.dump();
    EXPECT_EQ(first["snapshot"]["fetched_at"], kStartTime);
    world.advance(60 * kMinute);
    peer_->fault(Json{{"path", "/v1/forecast"}, {"status", 503}, {"body", "busy"}});
    Json second = world.ask("refresh");
    EXPECT_EQ(second["status"], "last_known");
    EXPECT_EQ(second["last_error"], "status:503");
    // The whole snapshot is compared, so its `fetched_at` must still be that of the first fetch
    // and not of the failed attempt.
    EXPECT_EQ(second["snapshot"], first["snapshot"]);
    // The failure interval counts from the failed attempt: 1800000000 + 3600 + 900 = 1800004500.
    EXPECT_EQ(second["next_attempt_at"], kStartTime + 60 * kMinute + 15 * kMinute);
}

TEST_F(WeatherRefresh, ANewPlaceWaitsForTheOldNextAttempt) {
    WeatherWorld world(peer_->transport());
    world.ask(set_request(52.52, 13.41));
    ASSERT_EQ(world.ask("refresh")["status"], "ok");
    struct Step {
        const char* name;
        std::int64_t at; // seconds after the first fetch
        const char* action;
        const char* status;
        std::size_t fetches;
    };
    // The wait belongs to the service and not to the place, so changing the place cannot bring on
    // an early fetch. At 60 minutes `state` already says "loading" but leaves the count at 1; it
    // takes `refresh` to send the second request.
    const Step steps[] = {
        {"set to a new place", 10, "set", "waiting", 1},
        {"refresh before the old next attempt", 20 * kMinute, "refresh", "waiting", 1},
        {"state at the old next attempt", 60 * kMinute, "state", "loading", 1},
        {"refresh at the old next attempt", 60 * kMinute, "refresh", "ok", 2},
    };
    // Times here are absolute offsets from the first fetch, unlike the steps above that add up, so
    // two steps can share one moment.
    for (const auto& step : steps) {
        *world.now = kStartTime + step.at;
        Json answer = std::string(step.action) == "set" ? world.ask(set_request(48.14, 11.58, "fahrenheit"))
                                                        : world.ask(step.action);
        EXPECT_EQ(answer["status"], step.status) << step.name;
        // The old place's snapshot must not be shown for the new one; it stays null until the new
        // place has been fetched.
        EXPECT_EQ(answer["snapshot"].is_null(), std::string(step.status) != "ok") << step.name;
        EXPECT_EQ(peer_->requests().size(), step.fetches) << step.name;
        if (std::string(step.status) == "waiting") {
            // Still an hour after the first fetch, although the place was changed ten seconds in.
            EXPECT_EQ(answer["next_attempt_at"], kStartTime + 3600) << step.name;
        }
    }
    // The first 36 characters reach just past both coordinates, enough to show that the second
    // request was for the new place.
    EXPECT_EQ(peer_->requests().back()["query"].get<std::string>().substr(0, 36),
              "latitude=48.14&longitude=11.58&curre");
}

TEST_F(WeatherRefresh, SendsTheExactRequest) {
    WeatherWorld world(peer_->transport());
    // Chosen for the rounding: the double nearest 1.005 lies below the half and gives 1.00, and
    // -0.001 must leave as 0.00 without a sign.
    world.ask(set_request(1.005, -0.001, "fahrenheit"));
    ASSERT_EQ(world.ask("refresh")["status"], "ok");
    auto log = peer_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/v1/forecast");
    EXPECT_EQ(
        log[0]["query"],
        "latitude=1.00&longitude=0.00&current=temperature_2m,weather_code,is_day"
        "&hourly=temperature_2m,weather_code,is_day&daily=weather_code,temperature_2m_max,temperature_2m_min"
        "&temperature_unit=fahrenheit&timezone=auto&forecast_days=7");
    // The whole header object is compared, so an added header would fail as surely as a missing
    // one.
    EXPECT_EQ(log[0]["headers"], (Json{{"host", std::string(kForecastHost)},
                                       {"user-agent", "weather-client/1"},
                                       {"accept", "application/json"}}));
    // The key joins the rounded coordinates and the units, so another place or another unit gives
    // another key. The 32 characters compared end just after the key's closing quote and the start
    // of the next member.
    const std::string key = read_file(world.cache_path()).substr(0, 40);
    EXPECT_EQ(key.substr(0, 32), R"({"key":"1.00,0.00,fahrenheit","l)");
}

TEST_F(WeatherRefresh, ReadsTheForecastIntoASnapshot) {
    WeatherWorld world(peer_->transport());
    world.ask(set_request(52.52, 13.41));
    Json answer = world.ask("refresh");
    ASSERT_EQ(answer["status"], "ok") << answer.dump();
    const Json& snapshot = answer["snapshot"];
    EXPECT_EQ(snapshot["temp"], 22);
    EXPECT_EQ(snapshot["cond"], (Json{{"kind", "partly"}, {"label", "Partly cloudy"}, {"night", false}}));
    EXPECT_EQ(snapshot["high"], 25);
    EXPECT_EQ(snapshot["low"], -1);
    // The request asks for seven days, but the snapshot keeps five.
    ASSERT_EQ(snapshot["days"].size(), 5u);
    EXPECT_EQ(snapshot["days"][0]["cond"], (Json{{"kind", "rain"}, {"label", "Rain"}, {"night", false}}));
    const std::string observed = snapshot["observed"];
    EXPECT_TRUE(weather::is_forecast_time(observed));
    // The next 1, 2, 3, 6, 9 and 12 hours, when the day's list reaches that far.
    const auto& hours = snapshot["hours"];
    ASSERT_LE(hours.size(), 6u);
    const int offsets[] = {1, 2, 3, 6, 9, 12};
    // In a time such as 2026-01-01T13:00 the hour is the two characters from position 11.
    const int current_hour = std::stoi(observed.substr(11, 2));
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const std::string time = hours[i]["time"];
        // Comparing as text works because the fields have a fixed width and run from year down to
        // minute.
        EXPECT_GT(time, observed);
        const int hour = std::stoi(time.substr(11, 2));
        // Adding 24 before the remainder handles midnight: from 23 to 02 it gives (2 - 23 + 24) %
        // 24 = 3.
        EXPECT_EQ((hour - current_hour + 24) % 24, offsets[i]) << time;
    }
    // The file holds the same snapshot in its declared order.
    const std::string cache = read_file(world.cache_path());
    // Searched as text, because the declared order of members is visible only in the file and not
    // in the parsed answer.
    EXPECT_NE(cache.find(R"("snapshot":{"fetched_at":1800000000,"observed":")"), std::string::npos) << cache;
    EXPECT_NE(
        cache.find(R"("cond":{"kind":"partly","label":"Partly cloudy","night":false},"high":25,"low":-1,)"),
        std::string::npos)
        << cache;
    EXPECT_EQ(file_mode(world.cache_path()), 0600u);
}

TEST_F(WeatherRefresh, AppliesTheForecastRules) {
    struct Case {
        const char* name;
        Json shape; // of the stand-in's forecast; null for the default
        Json fault; // a shared fault; null for none
        const char* status;
        Json last_error;
        std::size_t hours; // when ok
    };
    // Taken once, before the rows reshape the forecast, because the padded rows measure against
    // the default body.
    const std::string body = peer_->fetch_forecast_body();
    // The wrapper `,"padding":""` takes 13 bytes, so body, wrapper and filler add up to `total`.
    // The total must be at least the body plus 13, or the unsigned subtraction wraps.
    auto padded = [&](std::size_t total) {
        // `,"padding":"…"` appended to the default body until it is `total` bytes long.
        const std::size_t filler = total - body.size() - std::string(R"(,"padding":"")").size();
        return Json{{"patch", {{"padding", std::string(filler, 'x')}}}};
    };
    // Twenty hours from -30 end at -11, so none lies ahead; seven from -5 end at +1, which leaves
    // one. The padded pair sits on either side of the size cap. A weather code written as 2.0 is
    // refused although its value is whole, yet a wrong type for `is_day` is tolerated and read as
    // day.
    const Case cases[] = {
        {"all hours in the past", Json{{"hourly_offset_hours", -30}, {"hourly_count", 20}}, nullptr, "ok",
         nullptr, 0},
        {"one later hour", Json{{"hourly_offset_hours", -5}, {"hourly_count", 7}}, nullptr, "ok", nullptr, 1},
        {"a body of 262,144 bytes", padded(262'144), nullptr, "ok", nullptr, 6},
        {"a body of 262,145 bytes", padded(262'145), nullptr, "unavailable", "response", 0},
        {"one daily item", Json{{"daily_count", 1}}, nullptr, "unavailable", "response", 0},
        {"21 daily items", Json{{"daily_count", 21}}, nullptr, "unavailable", "response", 0},
        {"401 hourly items", Json{{"hourly_count", 401}}, nullptr, "unavailable", "response", 0},
        {"a current temperature of 151", Json{{"patch", {{"current", {{"temperature_2m", 151}}}}}}, nullptr,
         "unavailable", "response", 0},
        {"a current temperature of -130", Json{{"patch", {{"current", {{"temperature_2m", -130}}}}}}, nullptr,
         "ok", nullptr, 6},
        {"a current time with seconds", Json{{"patch", {{"current", {{"time", "2026-01-01T00:00:00"}}}}}},
         nullptr, "unavailable", "response", 0},
        {"a code as a fraction", Json{{"patch", {{"current", {{"weather_code", 2.0}}}}}}, nullptr,
         "unavailable", "response", 0},
        {"is_day as text counts as day", Json{{"patch", {{"current", {{"is_day", "no"}}}}}}, nullptr, "ok",
         nullptr, 6},
        {"not JSON", Json{{"raw_body", "{\"current\":"}}, nullptr, "unavailable", "response", 0},
        {"status 503", nullptr, Json{{"path", "/v1/forecast"}, {"status", 503}, {"body", "busy"}},
         "unavailable", "status:503", 0},
        {"a redirect is not followed", nullptr,
         Json{{"path", "/v1/forecast"},
              {"status", 302},
              {"headers", {{"Location", "https://" + std::string(kForecastHost) + "/v1/elsewhere"}}}},
         "unavailable", "status:302", 0},
        {"a dropped connection", nullptr, Json{{"path", "/v1/forecast"}, {"drop", true}}, "unavailable",
         "request", 0},
    };
    for (const auto& c : cases) {
        // The reset comes before the new shape and fault, since nothing may carry over from the
        // previous row and each row expects a log of exactly one request.
        peer_->reset();
        if (!c.shape.is_null()) peer_->shape(c.shape);
        if (!c.fault.is_null()) peer_->fault(c.fault);
        // A new world has no stored attempt, so the refresh is not held back by a retry interval.
        WeatherWorld world(peer_->transport());
        world.ask(set_request(52.52, 13.41));
        Json answer = world.ask("refresh");
        EXPECT_EQ(answer["status"], c.status) << c.name;
        EXPECT_EQ(answer["last_error"], c.last_error) << c.name;
        if (answer["status"] == "ok") {
            EXPECT_EQ(answer["snapshot"]["hours"].size(), c.hours) << c.name;
            EXPECT_EQ(answer["snapshot"]["cond"]["night"], false) << c.name;
        }
        auto log = peer_->requests();
        ASSERT_EQ(log.size(), 1u) << c.name; // nothing followed, nothing retried
        EXPECT_EQ(log[0]["path"], "/v1/forecast") << c.name;
    }
}

// The attempt is on disk before the request leaves.
class RecordsCacheOnSend final : public HttpTransport {
public:
    // The cache path has to be known before the service exists, because the service receives this
    // object when it is built.
    RecordsCacheOnSend(std::shared_ptr<HttpTransport> inner, std::filesystem::path cache)
        : inner_(std::move(inner)), cache_(std::move(cache)) {}
    tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override {
        // Read before forwarding; after the inner send returns, it could no longer be told which
        // write came first. A further send would overwrite the text.
        seen = read_file(cache_);
        return inner_->send(request);
    }
    std::string seen;

private:
    std::shared_ptr<HttpTransport> inner_;
    std::filesystem::path cache_;
};

TEST_F(WeatherRefresh, WritesTheCacheBeforeAnyTraffic) {
    // The folder is chosen here so that the wrapper and the service can be given matching paths.
    TempDir root("selka-weather");
    const auto folder = root.path() / "selka";
    auto wrapped = std::make_shared<RecordsCacheOnSend>(peer_->transport(), folder / "weather-last.json");
    weather::WeatherService service(
        {folder.string(), std::string(kForecastHost), wrapped, [] { return kStartTime; }});
    service.handle(set_request(52.52, 13.41));
    ASSERT_EQ(service.handle(Json{{"action", "refresh"}})["status"], "ok");
    // The attempt is on file with its time and `last_ok` false while the request is still to be
    // sent. A process that stops halfway therefore leaves a record of the attempt, and the success
    // is entered later.
    EXPECT_EQ(
        wrapped->seen,
        R"({"key":"52.52,13.41,celsius","last_attempt":1800000000,"last_ok":false,"last_error":null,"snapshot":null})");
}

TEST(WeatherTransport, RefusesPeersItCannotVerify) {
    struct Case {
        const char* name;
        PeerTls tls;
    };
    const Case cases[] = {
        {"a certificate from another CA", PeerTls::OtherCa},
        {"a certificate for another name", PeerTls::OtherName},
        {"plain HTTP", PeerTls::Plain},
    };
    for (const auto& c : cases) {
        // Each row needs its own server, because the kind of TLS is fixed when it is constructed;
        // the suite's shared one uses the trusted kind.
        ForecastPeer peer(c.tls);
        WeatherWorld world(peer.transport());
        world.ask(set_request(52.52, 13.41));
        Json answer = world.ask("refresh");
        EXPECT_EQ(answer["status"], "unavailable") << c.name;
        // Failed verification has the same label as a dropped connection, "request"; the "status:"
        // labels need an HTTP answer.
        EXPECT_EQ(answer["last_error"], "request") << c.name;
        // Zero requests shows that the refusal falls in the TLS handshake, before the coordinates
        // in the query could be sent.
        EXPECT_EQ(peer.requests().size(), 0u) << c.name;
    }
}

} // namespace
} // namespace selka::test
