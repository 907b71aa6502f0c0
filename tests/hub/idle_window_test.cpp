// The realm at rest in the real WebKitGTK window, with the application's dispatcher and
// the stand-in Manor on 127.0.0.1:7433, this device paired: the page's timers rewrite
// nothing while nothing changes, and a hidden window stops both of Selka's faces (the
// Home face and the setup companion's) until it shows again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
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
// Long enough for a face that still draws to show it at its slowest cap (10 frames a
// second).
constexpr auto kQuiet = std::chrono::milliseconds(1500);

// Both faces: the Home face of the Today view and the one in the setup companion's
// frame.
constexpr std::string_view kFaces = R"js(
    const frame = document.querySelector('.scs-face-frame');
    const inner = frame && frame.contentWindow ? frame.contentWindow.SELKA_FACE : null;
    const of = (face) => (face ? { running: face.stats().running, frames: face.stats().frames } : null);
    return { visibility: document.visibilityState, home: of(window.SELKA_HOME_FACE), companion: of(inner) };
)js";

class IdleWindow : public test::HubPageWindow {
protected:
    std::size_t thread_requests() {
        auto reply = test::http_get(manor_->url("/__control/requests?path=" + std::string(kThreadPath)));
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body)["requests"].size() : 0;
    }

    void pump_for(std::chrono::milliseconds quiet) {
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

TEST_F(IdleWindow, AHiddenWindowStopsBothFacesUntilItShowsAgain) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    json shown = page_when(kFaces, [](const json& f) {
        return f["home"]["running"] == true && f["companion"].is_object() &&
               f["companion"]["running"] == true;
    });
    ASSERT_EQ(shown["home"]["running"], true) << shown;
    ASSERT_EQ(shown["companion"]["running"], true) << shown;

    gtk_widget_hide(toplevel());
    json hidden = page_when(kFaces, [](const json& f) {
        return f["visibility"] == "hidden" && f["home"]["running"] == false &&
               f["companion"]["running"] == false;
    });
    ASSERT_EQ(hidden["visibility"], "hidden") << hidden;
    EXPECT_EQ(hidden["home"]["running"], false) << hidden;
    EXPECT_EQ(hidden["companion"]["running"], false) << hidden;
    pump_for(kQuiet);
    json still = page(kFaces);
    EXPECT_EQ(still["home"]["frames"], hidden["home"]["frames"]) << "the Home face drew while hidden";
    EXPECT_EQ(still["companion"]["frames"], hidden["companion"]["frames"])
        << "the companion drew while hidden";

    gtk_widget_show(toplevel());
    json again = page_when(kFaces, [&](const json& f) {
        return f["home"]["running"] == true && f["companion"]["running"] == true &&
               f["home"]["frames"].get<int>() > still["home"]["frames"].get<int>() &&
               f["companion"]["frames"].get<int>() > still["companion"]["frames"].get<int>();
    });
    EXPECT_EQ(again["visibility"], "visible") << again;
    EXPECT_EQ(again["home"]["running"], true) << again;
    EXPECT_GT(again["home"]["frames"].get<int>(), still["home"]["frames"].get<int>()) << again;
    EXPECT_GT(again["companion"]["frames"].get<int>(), still["companion"]["frames"].get<int>()) << again;
}

} // namespace
} // namespace selka
