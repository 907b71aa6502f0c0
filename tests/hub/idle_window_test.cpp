// The realm at rest in the real WebKitGTK window, with the application's dispatcher and
// the stand-in Manor on 127.0.0.1:7433, this device paired: the page's timers rewrite
// nothing while nothing changes, ask the Manor only what the poll loop's rounds ask, a
// hidden window stops the Home face until it shows again, and the setup companion's
// face, an 18 px mark once setup is complete, shows a still frame and runs no loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;

constexpr std::string_view kThreadPath = "/desktop/v1/selka/thread";
// The page at rest is watched for this many rounds of its poll loop. A round starts
// 2.5 s after the last one's answer, so the stand-in sees no two of them closer.
constexpr int kRounds = 4;
constexpr auto kPollPause = std::chrono::milliseconds(2500);
// Long enough for a face that still draws to show it at its slowest cap (10 frames a
// second).
constexpr auto kQuiet = std::chrono::milliseconds(1500);

// Both faces: the Home face of the Today view and the one in the setup companion's
// frame.
constexpr std::string_view kFaces = R"js(
    const frame = document.querySelector('.scs-face-frame');
    const inner = frame && frame.contentWindow ? frame.contentWindow.SELKA_FACE : null;
    const of = (face) => (face ? { running: face.stats().running, reduced: face.stats().reduced, frames: face.stats().frames } : null);
    return { visibility: document.visibilityState, home: of(window.SELKA_HOME_FACE), companion: of(inner) };
)js";

class IdleWindow : public test::HubPageWindow {
protected:
    std::size_t thread_requests() {
        auto reply = test::http_get(manor_->url("/__control/requests?path=" + std::string(kThreadPath)));
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body)["requests"].size() : 0;
    }

    // Every request the stand-in logged since its last reset.
    json requests() {
        auto reply = test::http_get(manor_->url("/__control/requests"));
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body)["requests"] : json::array();
    }

    template <typename Duration>
    void pump_for(Duration quiet) {
        const auto until = std::chrono::steady_clock::now() + quiet;
        pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    }

    GtkWidget* toplevel() { return gtk_widget_get_toplevel(GTK_WIDGET(view_)); }
};

TEST_F(IdleWindow, ThePageAtRestRewritesNothingWhileItPolls) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    // The signal tabs (repainted four times a second), the Home intelligence reading
    // (every second) and the presence layer (after every poll).
    page(R"js(
        window.rewrites = [];
        const watched = '[id^="context-"], .shi-systems, .pw, .pw-caption, #selka-orb, #selka-presence';
        new MutationObserver((records) => {
          for (const record of records) {
            const target = record.target.nodeType === 1 ? record.target : record.target.parentElement;
            const owner = target && target.closest(watched);
            if (owner) window.rewrites.push(`${owner.id || owner.className} ${record.type} ${record.attributeName || ''}`);
          }
        }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        return true;
    )js");
    const std::size_t asked = thread_requests();
    // Two rounds of the poll loop (the thread is polled and read for the approval queue
    // in each), with every repainting timer running meanwhile.
    ASSERT_TRUE(pump_until([&] { return thread_requests() >= asked + 4; }));
    EXPECT_EQ(page("return window.rewrites;"), json::array());
}

TEST_F(IdleWindow, AtRestThePageAsksTheManorOnlyWhatThePollLoopsRoundsAsk) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    // At rest: the first rounds have run.
    ASSERT_TRUE(pump_until([&] { return thread_requests() >= 4; }));
    // One round: the poll (status, then the thread from where the page stands), the
    // routing panel's read and the approval queue's read of the thread, each signed
    // request after its hello.
    const std::map<std::string, int> per_round{{"GET /desktop/v1/hello", 4},
                                               {"GET /desktop/v1/manor/status", 1},
                                               {"GET /desktop/v1/selka/thread", 2},
                                               {"POST /desktop/v1/routing-consent", 1}};
    // Then the next rounds, counted at the stand-in until at least kRounds polls are in
    // and every request of each round before the last, however long a loaded machine
    // takes to answer them. A page that asks less in a round never gets there.
    const auto reset_at = std::chrono::steady_clock::now();
    control("reset", json::object());
    std::map<std::string, int> seen;
    const auto rounds_in = [&] {
        seen.clear();
        for (const json& request : requests())
            ++seen[request["method"].get<std::string>() + " " + request["path"].get<std::string>()];
        const int polls = seen["GET /desktop/v1/manor/status"];
        if (polls < kRounds) return false;
        for (const auto& [endpoint, count] : per_round)
            if (seen[endpoint] < count * (polls - 1)) return false;
        return true;
    };
    const bool rounds_ran = pump_until(rounds_in);
    const auto elapsed = std::chrono::steady_clock::now() - reset_at;
    ASSERT_TRUE(rounds_ran) << "the poll loop's rounds did not go on whole: " << json(seen).dump();
    const int rounds = seen["GET /desktop/v1/manor/status"];
    // A round starts only after the pause that follows the last one's answer.
    EXPECT_GE(elapsed, (rounds - 1) * kPollPause) << rounds << " polls: more than one every 2.5 s";
    for (const auto& [endpoint, count] : seen) {
        auto named = per_round.find(endpoint);
        ASSERT_NE(named, per_round.end()) << endpoint << " asked " << count << " times at rest";
        // A round cut by the count's ends counts at most one request of each more.
        EXPECT_LE(count, named->second * (rounds + 1)) << endpoint;
    }
}

TEST_F(IdleWindow, AHiddenWindowStopsTheHomeFaceAndTheCompanionsFaceStaysStill) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    json shown = page_when(kFaces, [](const json& f) {
        return f["home"]["running"] == true && f["companion"].is_object() &&
               f["companion"]["reduced"] == true;
    });
    ASSERT_EQ(shown["home"]["running"], true) << shown;
    ASSERT_TRUE(shown["companion"].is_object()) << shown;
    EXPECT_EQ(shown["companion"]["running"], false) << shown;
    EXPECT_EQ(shown["companion"]["reduced"], true) << shown;
    pump_for(kQuiet);
    EXPECT_EQ(page(kFaces)["companion"]["frames"], shown["companion"]["frames"])
        << "the companion's face drew after setup";

    gtk_widget_hide(toplevel());
    json hidden = page_when(
        kFaces, [](const json& f) { return f["visibility"] == "hidden" && f["home"]["running"] == false; });
    ASSERT_EQ(hidden["visibility"], "hidden") << hidden;
    EXPECT_EQ(hidden["home"]["running"], false) << hidden;
    pump_for(kQuiet);
    json still = page(kFaces);
    EXPECT_EQ(still["home"]["frames"], hidden["home"]["frames"]) << "the Home face drew while hidden";
    EXPECT_EQ(still["companion"]["frames"], shown["companion"]["frames"])
        << "the companion drew while hidden";

    gtk_widget_show(toplevel());
    json again = page_when(kFaces, [&](const json& f) {
        return f["home"]["running"] == true &&
               f["home"]["frames"].get<int>() > still["home"]["frames"].get<int>();
    });
    EXPECT_EQ(again["visibility"], "visible") << again;
    EXPECT_EQ(again["home"]["running"], true) << again;
    EXPECT_GT(again["home"]["frames"].get<int>(), still["home"]["frames"].get<int>()) << again;
    EXPECT_EQ(again["companion"]["running"], false) << again;
}

} // namespace
} // namespace selka
