// The page controller's conversation in the real WebKitGTK window, with the
// application's dispatcher and the stand-in Manor on 127.0.0.1:7433, this device paired:
// lines said on the Manor appear, "Load earlier" pages back through a long thread, a
// dropped thread request shows the offline banner until the stream resumes, and a
// revoked device raises its alarm and stops the polling.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <ctime>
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
constexpr int kLongThread = 120;
// Older than today, so that only the first page loads by itself.
constexpr double kThreeDaysSeconds = 3 * 86400.0;
// Longer than the 2.5 s between polls: long enough for a stopped loop to show itself.
constexpr auto kQuiet = std::chrono::milliseconds(3500);

// What the owner sees of the realm and its conversation.
constexpr std::string_view kScreen = R"js(
    const text = (id) => document.getElementById(id).textContent;
    const earlier = document.getElementById('load-earlier');
    return {
      view: document.body.dataset.selkaView || null,
      label: text('conn'),
      messages: Array.from(document.querySelectorAll('#thread .message-body'), (body) => body.textContent),
      offline: !document.getElementById('offline').hidden,
      earlier: earlier.hidden ? null : text('load-earlier'),
      alarm: text('alarm-title'),
    };
)js";

class ConversationWindow : public test::HubPageWindow {
protected:
    json screen() { return page(kScreen); }

    // Pumps until `done` holds for what the page shows; the last screen either way.
    template <typename Done>
    json screen_when(Done done) {
        return page_when(kScreen, done);
    }

    std::size_t thread_requests() {
        auto reply = test::http_get(manor_->url("/__control/requests?path=" + std::string(kThreadPath)));
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body)["requests"].size() : 0;
    }
};

TEST_F(ConversationWindow, ShowsSaidLinesAndPagesBackThroughALongThread) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    const double old = static_cast<double>(std::time(nullptr)) - kThreeDaysSeconds;
    json events = json::array();
    for (int seq = 1; seq <= kLongThread; ++seq) {
        events.push_back({{"type", seq % 2 == 1 ? "user.message.committed" : "selka.response.committed"},
                          {"text", "line " + std::to_string(seq)},
                          {"at", old + seq}});
    }
    control("thread/events", {{"events", events}});
    ASSERT_NO_FATAL_FAILURE(reopen_paired());

    json first =
        screen_when([](const json& s) { return s["messages"].size() == 50 && !s["earlier"].is_null(); });
    ASSERT_EQ(first["messages"].size(), 50U) << first;
    EXPECT_EQ(first["messages"].front(), "line 71");
    EXPECT_EQ(first["earlier"], "Load earlier days");

    click("load-earlier");
    json second = screen_when([](const json& s) { return s["messages"].size() == 100; });
    ASSERT_EQ(second["messages"].size(), 100U) << second;
    click("load-earlier");
    json whole = screen_when([](const json& s) { return s["messages"].size() == kLongThread; });
    ASSERT_EQ(whole["messages"].size(), static_cast<std::size_t>(kLongThread)) << whole;
    EXPECT_EQ(whole["messages"].front(), "line 1");
    EXPECT_TRUE(whole["earlier"].is_null()) << "the thread's first event is loaded";

    control("thread/say", {{"text", "Said through the control API."}, {"from", "selka"}});
    json said =
        screen_when([](const json& s) { return s["messages"].back() == "Said through the control API."; });
    EXPECT_EQ(said["messages"].back(), "Said through the control API.") << said;
}

TEST_F(ConversationWindow, ShowsTheOfflineBannerWhileTheThreadIsDroppedThenResumes) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_NO_FATAL_FAILURE(reopen_paired());
    // Two drops: after every accepted poll the approval queue reads the same thread, and
    // that read may come after the fault is set and take a single drop silently. One of
    // the two then reaches a poll (or both do, one after the other), which goes offline.
    control("fault", {{"path", std::string(kThreadPath)}, {"drop", true}, {"count", 2}});
    json offline = screen_when([](const json& s) { return s["offline"] == true; });
    ASSERT_EQ(offline["offline"], true) << offline;
    EXPECT_EQ(offline["label"], "Manor offline");

    control("thread/say", {{"text", "Back after the drop."}, {"from", "selka"}});
    json back = screen_when([](const json& s) { return s["offline"] == false && !s["messages"].empty(); });
    EXPECT_EQ(back["messages"].back(), "Back after the drop.") << back;
    EXPECT_EQ(back["label"], "Manor ready");
}

TEST_F(ConversationWindow, RevokingTheDeviceRaisesTheAlarmAndStopsPolling) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_NO_FATAL_FAILURE(reopen_paired());
    control("devices/revoke", json::object());
    json alarm = screen_when([](const json& s) { return s["view"] == "view-alarm"; });
    ASSERT_EQ(alarm["view"], "view-alarm") << alarm;
    EXPECT_EQ(alarm["alarm"], "This device's access was revoked.");

    const std::size_t asked = thread_requests();
    const auto quiet_until = std::chrono::steady_clock::now() + kQuiet;
    pump_until([&] { return std::chrono::steady_clock::now() >= quiet_until; });
    EXPECT_EQ(thread_requests(), asked) << "the page kept polling after the alarm";
}

} // namespace
} // namespace selka
