// The cockpit and the Home intelligence panel in the real WebKitGTK window, with the
// application's dispatcher and managed state, paired with the stand-in Manor on
// 127.0.0.1:7433: once the realm shows, the cockpit has laid out its columns, the
// navigation splitter widens by a key press, and the width it stored comes back when the
// window opens again on the same data directory. With no native source of desktop
// readings, the panel says so, and the page's own workspace snapshot gives the Build
// Wall an honest empty line.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;

// Wide enough that the realm is a wide cockpit (1,260 layout pixels or more), where the
// navigation's band reaches past its default.
constexpr int kWideWindowWidth = 1600;
constexpr int kWideWindowHeight = 900;

constexpr std::string_view kCockpit = R"js(
    const realm = document.getElementById('view-realm');
    const splitter = realm.querySelector('[data-cockpit-splitter="nav"]');
    return {
      view: document.body.dataset.selkaView || null,
      label: document.getElementById('conn').textContent,
      mark: realm.getAttribute('data-cockpit'),
      size: realm.getAttribute('data-cockpit-size'),
      nav: realm.style.getPropertyValue('--cockpit-nav'),
      now: splitter ? splitter.getAttribute('aria-valuenow') : null,
      sidebar: realm.querySelector(':scope > .context-sidebar').offsetWidth,
    };
)js";

constexpr std::string_view kArrowRightOnNavigation = R"js(
    const splitter = document.querySelector('#view-realm [data-cockpit-splitter="nav"]');
    splitter.focus();
    const event = new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true });
    splitter.dispatchEvent(event);
    return { prevented: event.defaultPrevented, stored: JSON.parse(localStorage.getItem('selka.cockpit.widths.v1')) };
)js";

constexpr std::string_view kPanelWithTheSnapshotsBoard = R"js(
    const panel = document.getElementById('selka-home-intelligence');
    const source = panel.querySelector('.shi-systems > .shi-source').textContent;
    const reply = await window.__SELKA_SHELL__.invoke('workspace_snapshot', {});
    if (reply.ok !== true) return { reply };
    window.SelkaHomeIntelligence.mount(document).updateProjects(window.OrminSelkaUI.projectHomeBoard(reply.workspace));
    return {
      source,
      state: panel.querySelector('.shi-systems').getAttribute('data-source-state'),
      projects: panel.querySelector('.shi-projects').textContent,
    };
)js";

class HomeIntelligenceWindow : public test::HubPageWindow {
protected:
    void widen() {
        GtkWindow* window = test::find_window("main");
        ASSERT_NE(window, nullptr);
        gtk_window_resize(window, kWideWindowWidth, kWideWindowHeight);
    }

    json wide_realm() {
        return page_when(kCockpit, [](const json& c) {
            return c["view"] == "view-realm" && c["label"] == "Manor ready" && c["size"] == "wide";
        });
    }
};

TEST_F(HomeIntelligenceWindow, SplitterWidthSurvivesAReopenAndThePanelSaysWhatIsUnavailable) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_NO_FATAL_FAILURE(reopen_paired());
    ASSERT_NO_FATAL_FAILURE(widen());

    json first = wide_realm();
    ASSERT_EQ(first["size"], "wide") << first;
    EXPECT_EQ(first["mark"], "v1");
    EXPECT_EQ(first["nav"], "180px") << first;
    EXPECT_EQ(first["now"], "180");

    EXPECT_EQ(page(kArrowRightOnNavigation),
              (json{{"prevented", true}, {"stored", {{"nav", 196}, {"right", 280}}}}));
    json widened = page_when(kCockpit, [](const json& c) { return c["sidebar"] == 196; });
    EXPECT_EQ(widened["nav"], "196px") << widened;
    EXPECT_EQ(widened["now"], "196");
    EXPECT_EQ(widened["sidebar"], 196) << widened;

    // As the owner reads it: the English pack's plain wording of the view's source line.
    EXPECT_EQ(page(kPanelWithTheSnapshotsBoard),
              (json{{"source", "Readings from this computer aren't available. Waiting for fresh ones."},
                    {"state", "unavailable"},
                    {"projects", "No verified projects in the supplied source."}}));

    close_window();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(widen());
    json again = wide_realm();
    ASSERT_EQ(again["size"], "wide") << again;
    EXPECT_EQ(again["nav"], "196px") << again;
    EXPECT_EQ(again["now"], "196");
}

} // namespace
} // namespace selka
