// The weather service's actions that stay on this computer: the request forms, `set`
// and its refusals, `off`, `forget`, the two files' modes, member order and size caps.
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "weather_world.hpp"

namespace selka::test {
namespace {

// Local actions never reach the network: any attempt is counted and refused.
class NoTraffic final : public HttpTransport {
public:
    tl::expected<HttpResponse, HttpFailure> send(const HttpRequest&) override {
        ++attempts;
        return tl::make_unexpected(HttpFailure{"no traffic expected"});
    }
    // Counted apart from the answer, because a refused send could be folded into an ordinary reply
    // and pass unnoticed. Atomic, so the count holds whichever thread calls send.
    std::atomic<int> attempts{0};
};

// Members are initialised in the order they are declared, so `traffic` must stay above `world`,
// which is built from it. The pointer is shared so that a test can still read the count after
// handing the transport over.
struct LocalWorld {
    std::shared_ptr<NoTraffic> traffic = std::make_shared<NoTraffic>();
    WeatherWorld world{traffic};
};

// Tests compare the whole object with this one, so a refusal that carried any further member would
// fail as well.
Json refusal(const char* text) {
    return Json{{"error", text}};
}

// Folders made owner-only as the service makes them, so only the file itself is judged.
void write_text(const std::filesystem::path& path, const std::string& text) {
    // For a path a/b/c.json this handles a first and then b. The mode is set explicitly because
    // the one given at creation depends on the umask.
    for (auto folder : {path.parent_path().parent_path(), path.parent_path()}) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    // The unnamed stream is closed at the end of this statement, so the text is complete before
    // the service reads it. Binary mode keeps the byte count exact, which the size cap cases
    // depend on.
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WeatherRequests, RefusesWhatIsNoWeatherRequest) {
    struct Case {
        const char* name;
        const char* request;
    };
    // Apart from the first few shapes, a row spoils one thing in a request that would otherwise be
    // well formed: a missing member, a wrong type or an extra member. A missing consent member and
    // a consent given as text both land here, while a plain `false` is understood and gets its own
    // answer in the next test.
    const Case cases[] = {
        {"not an object", R"(["state"])"},
        {"no action", R"({})"},
        {"unknown action", R"({"action":"status"})"},
        {"action in capitals", R"({"action":"State"})"},
        {"action not a string", R"({"action":1})"},
        {"plain action with a member", R"({"action":"state","x":1})"},
        {"set without consent member", R"({"action":"set","latitude":1,"longitude":2,"units":"celsius"})"},
        {"set with consent as text",
         R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":"yes"})"},
        {"set with latitude as text",
         R"({"action":"set","latitude":"1","longitude":2,"units":"celsius","consent":true})"},
        {"set with label as number",
         R"({"action":"set","label":3,"latitude":1,"longitude":2,"units":"celsius","consent":true})"},
        {"set with an unknown member",
         R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":true,"x":0})"},
    };
    // A new world for each row, since the check for an absent folder would mean nothing after an
    // earlier row had created it.
    for (const auto& c : cases) {
        LocalWorld local;
        EXPECT_EQ(local.world.ask(Json::parse(c.request)), refusal("Weather request not understood."))
            << c.name;
        // The refusal has to come before any storage work: not even the data folder may appear.
        EXPECT_FALSE(std::filesystem::exists(local.world.folder())) << c.name;
    }
}

TEST(WeatherRequests, RefusesBadSetsWithTheirOwnTexts) {
    struct Case {
        const char* name;
        Json request;
        const char* answer;
    };
    // Starts from a request that is accepted and replaces or adds one member, so that member alone
    // can be the cause of the refusal.
    auto with = [](const char* member, Json value) {
        Json request = set_request(52.52, 13.41);
        request[member] = std::move(value);
        return request;
    };
    const char* kPlace = "That place is not valid.";
    const char* kConsent = "Weather stays off until you turn it on.";
    const Case cases[] = {
        {"consent false", with("consent", false), kConsent},
        {"consent false and a bad place",
         [&] {
             // Two faults at once fix the order of the checks: consent is judged before the place,
             // so latitude 100 must not change the answer. The lambda is called on the spot
             // because the row needs a second edit.
             Json r = with("consent", false);
             r["latitude"] = 100;
             return r;
         }(),
         kConsent},
        {"latitude beyond 90", with("latitude", 90.5), kPlace},
        {"longitude beyond 180", with("longitude", -181), kPlace},
        {"units kelvin", with("units", "kelvin"), kPlace},
        {"label with spaces around", with("label", " Home "), kPlace},
        {"label too long", with("label", std::string(41, 'x')), kPlace},
        {"label with markup", with("label", "<b>"), kPlace},
        {"label with a control", with("label", "a\nb"), kPlace},
    };
    for (const auto& c : cases) {
        LocalWorld local;
        EXPECT_EQ(local.world.ask(c.request), refusal(c.answer)) << c.name;
        // Only the profile file is checked here, so this test makes no demand about the folder
        // itself.
        EXPECT_FALSE(std::filesystem::exists(local.world.profile_path())) << c.name;
    }
}

TEST(WeatherRequests, NeedsAnAbsoluteDataFolder) {
    auto traffic = std::make_shared<NoTraffic>();
    // `std::nullopt` stands where other tests pass the data folder, so the service is built by
    // hand instead of through WeatherWorld.
    weather::WeatherService service(
        {std::nullopt, std::string(kForecastHost), traffic, [] { return kStartTime; }});
    EXPECT_EQ(service.handle(Json{{"action", "state"}}), refusal("No local data directory."));
    // The form of the request is judged before the folder: an unknown action keeps its own refusal
    // even when there is nowhere to store anything.
    EXPECT_EQ(service.handle(Json{{"action", "nonsense"}}), refusal("Weather request not understood."));
}

TEST(WeatherProfile, SetStoresTheRoundedPlaceOwnerOnlyInDeclaredOrder) {
    struct Case {
        const char* name;
        double latitude;
        double longitude;
        // With nullptr the member is left out of the request altogether, and the stored label must
        // then be the empty string.
        const char* label; // nullptr: none given
        const char* file;
        Json place;
    };
    // 0.125 is exact in binary and so a true half: it goes to 0.13, and -0.125 to -0.13. 1.005 has
    // no exact double; the nearest lies slightly below, so it becomes 1.0 and not 1.01. -0.001
    // rounds to zero and must be written as 0.0, without a minus sign.
    const Case cases[] = {
        {"halves away from zero", 0.125, -0.125, "Home",
         R"({"enabled":true,"label":"Home","latitude":0.13,"longitude":-0.13,"units":"celsius","consent":"weather-consent-v2","consented_at":1800000000})",
         Json{{"label", "Home"}, {"latitude", 0.13}, {"longitude", -0.13}, {"units", "celsius"}}},
        {"a double just under the half", 1.005, -0.001, nullptr,
         R"({"enabled":true,"label":"","latitude":1.0,"longitude":0.0,"units":"celsius","consent":"weather-consent-v2","consented_at":1800000000})",
         Json{{"label", ""}, {"latitude", 1.0}, {"longitude", 0.0}, {"units", "celsius"}}},
    };
    for (const auto& c : cases) {
        LocalWorld local;
        Json request = set_request(c.latitude, c.longitude);
        if (c.label != nullptr) request["label"] = c.label;
        Json answer = local.world.ask(request);
        EXPECT_EQ(answer["status"], "loading") << c.name;
        EXPECT_EQ(answer["place"], c.place) << c.name;
        // Compared byte for byte, so the member order and the form of numbers, such as 1.0, are
        // part of the check.
        EXPECT_EQ(read_file(local.world.profile_path()), c.file) << c.name;
        EXPECT_EQ(file_mode(local.world.profile_path()), 0600u) << c.name;
        EXPECT_EQ(file_mode(local.world.folder()), 0700u) << c.name;
        // `set` records the place only; neither a cache file nor a request may come of it, which
        // is why its answer is "loading".
        EXPECT_FALSE(std::filesystem::exists(local.world.cache_path())) << c.name;
        EXPECT_EQ(local.traffic->attempts, 0) << c.name;
    }
}

TEST(WeatherProfile, AnswersTheStateObjectWithSortedMembers) {
    LocalWorld local;
    // `answer_line` takes and returns text, so the order of members can be checked here. While the
    // service is off the answer has no `last_error` member at all; once enabled, as below, it is
    // present even when null.
    EXPECT_EQ(local.world.service.answer_line(R"({"action":"state"})"),
              R"({"enabled":false,"last_attempt":null,"next_attempt_at":null,"now":1800000000,"place":null,)"
              R"("snapshot":null,"status":"off"})");
    local.world.service.answer_line(R"({"action":"set","label":"Home","latitude":1,"longitude":2,)"
                                    R"("units":"fahrenheit","consent":true})");
    EXPECT_EQ(
        local.world.service.answer_line(R"({"action":"state"})"),
        R"({"enabled":true,"last_attempt":null,"last_error":null,"next_attempt_at":null,"now":1800000000,)"
        R"("place":{"label":"Home","latitude":1.0,"longitude":2.0,"units":"fahrenheit"},"snapshot":null,)"
        R"("status":"loading"})");
    // Text that cannot be parsed gets the same refusal as a misshapen request, and no exception
    // reaches the caller.
    EXPECT_EQ(local.world.service.answer_line("not json"), R"({"error":"Weather request not understood."})");
}

TEST(WeatherProfile, OffAndForget) {
    struct Case {
        const char* name;
        bool set_first;
        const char* action;
        Json place;           // of the answer
        bool profile_written; // a profile file exists afterwards
        const char* profile;  // its text, when written
        bool cache_written;
    };
    // The units are fahrenheit even after a `set` in celsius, so the blank profile is a fixed text
    // and keeps nothing of the old one.
    const char* kBlank =
        R"({"enabled":false,"label":"","latitude":0.0,"longitude":0.0,"units":"fahrenheit","consent":null,"consented_at":null})";
    const Json place{{"label", ""}, {"latitude", 1.0}, {"longitude", 2.0}, {"units", "celsius"}};
    // The rows set the two actions apart: `off` changes only `enabled` and leaves consent and
    // place on file, while `forget` overwrites both files, creating them if need be.
    const Case cases[] = {
        {"off with nothing stored creates nothing", false, "off", nullptr, false, nullptr, false},
        {"off keeps the place and consent", true, "off", place, true,
         R"({"enabled":false,"label":"","latitude":1.0,"longitude":2.0,"units":"celsius","consent":"weather-consent-v2","consented_at":1800000000})",
         false},
        {"forget with nothing stored writes both files", false, "forget", nullptr, true, kBlank, true},
        {"forget after set blanks both files", true, "forget", nullptr, true, kBlank, true},
    };
    for (const auto& c : cases) {
        LocalWorld local;
        if (c.set_first) {
            ASSERT_EQ(local.world.ask(set_request(1, 2))["status"], "loading") << c.name;
        }
        Json answer = local.world.ask(c.action);
        EXPECT_EQ(answer["status"], "off") << c.name;
        EXPECT_EQ(answer["enabled"], false) << c.name;
        EXPECT_EQ(answer["place"], c.place) << c.name;
        // Asked through `contains`, because a null member and a missing one are different answers
        // here.
        EXPECT_EQ(answer.contains("last_error"), false) << c.name;
        // The blank profile reads as none: `state` agrees with the answer.
        EXPECT_EQ(local.world.ask("state"), answer) << c.name;
        // The folder exists if `set` made it or if `forget` had to write; `off` on an empty store
        // must not create it.
        EXPECT_EQ(std::filesystem::exists(local.world.folder()), c.set_first || c.profile_written) << c.name;
        ASSERT_EQ(std::filesystem::exists(local.world.profile_path()), c.profile_written) << c.name;
        // `profile` is nullptr in the row that writes no file, so it may be compared only behind
        // this condition.
        if (c.profile_written) {
            EXPECT_EQ(read_file(local.world.profile_path()), c.profile) << c.name;
            EXPECT_EQ(file_mode(local.world.profile_path()), 0600u) << c.name;
        }
        ASSERT_EQ(std::filesystem::exists(local.world.cache_path()), c.cache_written) << c.name;
        if (c.cache_written) {
            EXPECT_EQ(read_file(local.world.cache_path()),
                      R"({"key":"","last_attempt":0,"last_ok":false,"last_error":null,"snapshot":null})")
                << c.name;
            EXPECT_EQ(file_mode(local.world.cache_path()), 0600u) << c.name;
        }
        // A refresh while off is answered without an attempt. The count checked next covers the
        // whole row, including the earlier `set`.
        EXPECT_EQ(local.world.ask("refresh")["status"], "off") << c.name;
        EXPECT_EQ(local.traffic->attempts, 0) << c.name;
    }
}

TEST(WeatherProfile, TreatsUnreadableProfilesAsAbsentAndOffAsAFault) {
    struct Case {
        const char* name;
        std::string profile;
    };
    const std::string valid =
        R"({"enabled":true,"label":"","latitude":1.0,"longitude":2.0,"units":"celsius","consent":"weather-consent-v2","consented_at":5})";
    // The oversized row pads valid JSON with trailing spaces, which JSON allows, so its length is
    // the only ground for rejecting it. Null consent is a fault only together with `enabled` true;
    // the blank profile that `forget` writes has null consent too.
    const Case cases[] = {
        {"not JSON", "{"},
        {"over 65,536 bytes", valid + std::string(65'537 - valid.size(), ' ')},
        {"enabled without consent",
         R"({"enabled":true,"label":"","latitude":1.0,"longitude":2.0,"units":"celsius","consent":null,"consented_at":null})"},
        {"latitude beyond 90",
         R"({"enabled":false,"label":"","latitude":91,"longitude":2.0,"units":"celsius","consent":null,"consented_at":null})"},
        {"an unknown member",
         R"({"enabled":false,"label":"","latitude":1,"longitude":2.0,"units":"celsius","consent":null,"consented_at":null,"x":1})"},
        {"a missing member",
         R"({"enabled":false,"label":"","latitude":1,"longitude":2.0,"units":"celsius","consent":null})"},
    };
    for (const auto& c : cases) {
        LocalWorld local;
        write_text(local.world.profile_path(), c.profile);
        EXPECT_EQ(local.world.ask("state")["place"], nullptr) << c.name;
        EXPECT_EQ(local.world.ask("refresh")["status"], "off") << c.name;
        // `state` and `refresh` pass over an unreadable profile, but `off` would have to rewrite
        // it, so it refuses and the file must stay byte for byte as it was.
        EXPECT_EQ(local.world.ask("off"), refusal("Weather is not available.")) << c.name;
        EXPECT_EQ(read_file(local.world.profile_path()), c.profile) << c.name;
        EXPECT_EQ(local.traffic->attempts, 0) << c.name;
    }
    // Exactly at the cap the profile is read.
    LocalWorld local;
    // The padding is one space shorter than in the rejected row. "loading" proves the profile was
    // accepted, since an ignored one would give "off".
    write_text(local.world.profile_path(), valid + std::string(65'536 - valid.size(), ' '));
    EXPECT_EQ(local.world.ask("state")["status"], "loading");
}

TEST(WeatherProfile, StorageFaultsRefuseSetOffAndForget) {
    // A plain file where the data folder should be: nothing can be stored there.
    for (const char* action : {"set", "forget"}) {
        LocalWorld local;
        // The path given is that of the folder itself, so write_text prepares the folders above it
        // and then puts a regular file in its place.
        write_text(local.world.folder(), "not a folder");
        // `set` needs all its members, or it would be refused for its form before storage is
        // tried; `forget` needs only the action.
        Json request = std::string(action) == "set" ? set_request(1, 2) : Json{{"action", action}};
        EXPECT_EQ(local.world.ask(request), refusal("Weather is not available.")) << action;
    }
}

} // namespace
} // namespace selka::test
