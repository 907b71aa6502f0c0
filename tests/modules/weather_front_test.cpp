// The weather command over the test catalogue, whose weather service is the test build
// that reaches the forecast host at the HTTPS stand-in: a place set with consent makes
// the module ACTIVE and a refresh brings the stand-in's forecast; after a restart of the
// application `state` brings the module back; the refusals of the front; `off` before
// setup is complete removes the module. Every completed call announces the change.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "module_host_fixture.hpp"
#include "modules/weather_front.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "weather/forecast_peer.hpp"

namespace selka::test {
namespace {

using namespace std::chrono_literals;

const std::string kTestCatalogue = SELKA_TEST_MODULE_CATALOGUE;
// The service's first answer waits for the program to load, however long a loaded
// machine takes; the real limits are the exchange's own tests' concern.
constexpr skyweave::RequestLimits kPatientLimits{60s, 60s};

Json place(double latitude, double longitude, Json label = "Harbour") {
    return Json{{"action", "set"},        {"label", std::move(label)}, {"latitude", latitude},
                {"longitude", longitude}, {"units", "celsius"},        {"consent", true}};
}

// The test catalogue over the stand-in, setup complete with the host's own records.
class WeatherWorld {
public:
    WeatherWorld() {
        route_to_peer();
        world.seed_phase(Phase::Complete);
        be_patient();
    }

    void restart() {
        world.restart();
        be_patient();
    }

    std::string state_of() { return world.listed(kWeatherId).at("state").get<std::string>(); }

    ForecastPeer peer;
    HostWorld world{kTestCatalogue};

private:
    // The test build reads where to find the forecast host from its data folder, the
    // module's state directory, when it starts.
    void route_to_peer() {
        const auto state_dir = world.registry_root() / "modules" / kWeatherId;
        make_dir(state_dir, 0700);
        make_dir(state_dir / "selka", 0700);
        write_file(state_dir / "selka" / "forecast-test.json",
                   Json{{"ca_file", peer.ca_file()}, {"port", peer.port()}}.dump(), 0600);
    }

    void be_patient() {
        world.with_host([](RegistryModuleHost& host) {
            host.request_limits = kPatientLimits;
            return 0;
        });
    }
};

TEST(WeatherFront, SetThenRefreshBringsTheForecastAndComesBackAfterARestart) {
    WeatherWorld w;
    const Reply set = w.world.weather(place(52.52, 13.41));
    ASSERT_TRUE(set.resolved) << set.value.dump();
    EXPECT_EQ(set.value.at("enabled"), true);
    EXPECT_EQ(w.state_of(), "ACTIVE") << "a place set with consent enables the module";
    EXPECT_EQ(w.world.events(), 1);

    const Reply refreshed = w.world.weather(Json{{"action", "refresh"}});
    ASSERT_TRUE(refreshed.resolved) << refreshed.value.dump();
    EXPECT_EQ(refreshed.value.at("status"), "ok");
    EXPECT_FALSE(refreshed.value.at("snapshot").is_null());
    EXPECT_EQ(w.peer.requests().size(), 1u) << "only the refresh reached the forecast host";

    // After a restart nothing runs: a refresh first restarts the service, which leaves the
    // module READY, so the exchange refuses the network; `state` brings ACTIVE back.
    w.restart();
    EXPECT_EQ(w.world.weather(Json{{"action", "refresh"}}).text(), "MODULE_NETWORK_INACTIVE");
    EXPECT_EQ(w.state_of(), "READY");
    const Reply state = w.world.weather(Json{{"action", "state"}});
    ASSERT_TRUE(state.resolved) << state.value.dump();
    EXPECT_EQ(state.value.at("enabled"), true);
    EXPECT_EQ(w.state_of(), "ACTIVE");
    EXPECT_EQ(w.world.weather(Json{{"action", "refresh"}}).value.at("status"), "ok");

    // The card's own order after a start: `state`, then `refresh`.
    w.restart();
    const Reply again = w.world.weather(Json{{"action", "state"}});
    ASSERT_TRUE(again.resolved) << again.value.dump();
    EXPECT_EQ(w.state_of(), "ACTIVE");
    const Reply second = w.world.weather(Json{{"action", "refresh"}});
    ASSERT_TRUE(second.resolved) << second.value.dump();
    EXPECT_EQ(second.value.at("status"), "ok");
    EXPECT_EQ(w.world.with_host([](RegistryModuleHost& host) { return host.owner_enabled.size(); }), 0u);
}

TEST(WeatherFront, RefusesWhatItCannotReadOrMustNotSend) {
    WeatherWorld w;
    struct Case {
        const char* name;
        Json request;
        const char* text; // "" for an answer
    };
    const std::string long_label(41, 'x');
    // Before anything runs: nothing of these reaches the service.
    const Case refused[] = {
        {"not an object", 7, "Weather request not understood."},
        {"no action", Json::object(), "Weather request not understood."},
        {"an unknown action", Json{{"action", "dance"}}, "Weather request not understood."},
        {"set with another member",
         [] {
             Json r = place(1, 1);
             r["radius"] = 5;
             return r;
         }(),
         "Weather request not understood."},
        {"set without consent member",
         [] {
             Json r = place(1, 1);
             r.erase("consent");
             return r;
         }(),
         "Weather request not understood."},
        {"set with a text latitude",
         [] {
             Json r = place(1, 1);
             r["latitude"] = "1";
             return r;
         }(),
         "Weather request not understood."},
        {"consent false",
         [] {
             Json r = place(1, 1);
             r["consent"] = false;
             return r;
         }(),
         "Weather needs a valid place and explicit owner consent."},
        {"units with a capital",
         [] {
             Json r = place(1, 1);
             r["units"] = "Celsius";
             return r;
         }(),
         "Weather needs a valid place and explicit owner consent."},
        {"latitude 90.5", place(90.5, 1), "Weather needs a valid place and explicit owner consent."},
        {"a label of 41 characters", place(1, 1, long_label),
         "Weather needs a valid place and explicit owner consent."},
        {"a trailing blank", place(1, 1, "Harbour "),
         "Weather needs a valid place and explicit owner consent."},
        {"a \"<\"", place(1, 1, "Harbour <b>"), "Weather needs a valid place and explicit owner consent."},
        {"refresh of a module not running", Json{{"action", "refresh"}}, "Weather module is unavailable."},
    };
    for (const Case& c : refused) {
        const int events = w.world.events();
        EXPECT_EQ(w.world.weather(c.request).text(), c.text) << c.name;
        EXPECT_EQ(w.world.events() - events, 1) << c.name << ": a completed call announces the change";
    }
    EXPECT_EQ(w.state_of(), "AVAILABLE") << "nothing was installed";
    const Reply idle = w.world.weather(Json{{"action", "state"}});
    EXPECT_EQ(idle.value, (Json{{"enabled", false}, {"module_running", false}, {"unavailable", true}}));

    // With the service running, the edges of a place pass and the array form is read
    // but cannot be sent.
    const Case running[] = {
        {"latitude -90, longitude 180", place(-90, 180), ""},
        {"a label of null", place(10, 10, nullptr), ""},
        {"the array form", Json::array({"state"}), "Missing Weather action"},
        {"state with another member, refused by the service", Json{{"action", "state"}, {"extra", 1}},
         "Weather request not understood."},
    };
    for (const Case& c : running) {
        const Reply reply = w.world.weather(c.request);
        EXPECT_EQ(reply.text(), c.text) << c.name << ": " << reply.value.dump();
    }
    EXPECT_EQ(w.state_of(), "ACTIVE");
    EXPECT_TRUE(w.peer.requests().empty()) << "no local action reaches the forecast host";
}

TEST(WeatherFront, AnswersForItselfBeforeSetupIsComplete) {
    WeatherWorld w;
    ASSERT_TRUE(w.world.weather(place(52.52, 13.41)).resolved);
    w.restart(); // the service no longer runs, so it cannot be asked
    w.world.seed_phase(Phase::DisclosuresAccepted);

    struct Case {
        const char* name;
        Json request;
        Json answer; // null: the text below
        const char* text;
    } cases[] = {
        {"state", Json{{"action", "state"}},
         Json{{"core_setup_required", true},
              {"enabled", false},
              {"module_running", false},
              {"unavailable", true}},
         ""},
        {"refresh", Json{{"action", "refresh"}}, nullptr, "CORE_SETUP_INCOMPLETE"},
        {"off removes the module", Json{{"action", "off"}},
         Json{{"core_setup_required", true},
              {"enabled", false},
              {"profile_retained", true},
              {"unavailable", true}},
         ""},
        {"forget of a removed module", Json{{"action", "forget"}},
         Json{{"core_setup_required", true},
              {"enabled", false},
              {"profile_retained", true},
              {"unavailable", true}},
         ""},
    };
    for (const Case& c : cases) {
        const Reply reply = w.world.weather(c.request);
        if (c.answer.is_null())
            EXPECT_EQ(reply.text(), c.text) << c.name;
        else
            EXPECT_EQ(reply.value, c.answer) << c.name;
    }
    const Json view = w.world.listed(kWeatherId);
    EXPECT_EQ(view.at("removed"), true);
    EXPECT_EQ(view.at("state"), "HOLD");
}

} // namespace
} // namespace selka::test
