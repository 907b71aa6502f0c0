// The work beside the conversation in the real window: the application's own page with
// its dispatcher, paired with the stand-in Manor on 127.0.0.1:7433. Work and receipt
// events the stand-in records in the thread reach the page through its own poll and show
// in the context pane, the trace dock and the Today activity by day and by week; a real
// click on "Copy trace" puts the trace text on the display's clipboard; and the body
// carries the width regime of the window.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;
using test::read_the_brief;

json receipt(const std::string& id) {
    return {{"type", "quarry.receipt.committed"}, {"receipt_id", id}, {"status", "SUCCEEDED"}};
}

// What the conversation lane shows of the work: the pane's sections and rows, the dock,
// and the trace text the page would copy.
constexpr std::string_view kWorkShown = R"js(
    const pane = document.getElementById('selka-context');
    const toggle = document.getElementById('selka-context-toggle');
    const dock = document.querySelector('.td-dock');
    const thread = window.SelkaCurrentThread();
    const ui = window.OrminSelkaUI;
    return {
      toggle: toggle.hidden ? null : toggle.getAttribute('aria-expanded'),
      open: pane.dataset.open,
      sections: Array.from(pane.querySelectorAll('.swc-heading'), (h) => h.textContent),
      rows: Array.from(pane.querySelectorAll('.swc-row'), (row) => row.textContent),
      dock: dock && !dock.hidden ? Array.from(dock.querySelectorAll('.td-line .td-text'), (line) => line.textContent) : null,
      traceText: ui.workTraceCopyText(ui.deriveWorkTrace(window.SelkaWideContext.history(thread).events, Date.now(), thread), {}),
    };
)js";

// The Today activity module's rows and the pressed period.
constexpr std::string_view kActivityShown = R"js(
    const pressed = Array.from(document.querySelectorAll('.today-periods button'))
      .filter((button) => button.getAttribute('aria-pressed') === 'true').map((button) => button.id);
    return {
      pressed,
      rows: Array.from(document.querySelectorAll('#today-activity-rows li'), (li) => li.textContent),
      message: document.getElementById('today-activity-message').hidden ? null : document.getElementById('today-activity-message').textContent,
    };
)js";

class WorkContextWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    }

    // The thread on screen once the workspace has named it.
    std::string thread() {
        json id = page_when("return window.SelkaCurrentThread();",
                            [](const json& v) { return v.is_string() && v != "current"; });
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    std::string clipboard_text() {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        std::string copied = text ? text : "";
        g_free(text);
        return copied;
    }
};

TEST_F(WorkContextWindow, RecordedWorkShowsInThePaneTheDockAndTheTodayActivity) {
    const std::string id = thread();
    ASSERT_FALSE(id.empty());
    control("thread/say", {{"from", "owner"}, {"text", "Read the brief"}});
    control("thread/events",
            {{"events", json::array({read_the_brief(id, 1, "STARTED"), read_the_brief(id, 2, "SUCCEEDED"),
                                     receipt("rcpt-context-1")})}});

    click("context-selka");
    json shown =
        page_when(kWorkShown, [](const json& s) { return s["toggle"] == "false" && s["dock"].size() == 3; });
    EXPECT_EQ(shown["toggle"], "false") << shown;
    ASSERT_EQ(shown["dock"],
              json::array({"Read the brief", "Read the brief · 1 file", "Receipt committed · SUCCEEDED"}))
        << shown;

    click("selka-context-toggle");
    json opened = page_when(kWorkShown, [](const json& s) { return s["open"] == "true"; });
    EXPECT_EQ(opened["sections"], json::array({"Current work", "Files & artifacts", "Receipts & evidence"}))
        << opened;
    EXPECT_EQ(opened["rows"][0], "Read the briefREAD · SUCCEEDED · SELKA") << opened;

    // "Copy trace" by a real click, so the page has the owner's gesture behind it.
    click("selka-context-close");
    page("document.querySelector('.td-chip').click(); return true;");
    page_when("return !document.querySelector('.td-layer').hidden;", [](const json& v) { return v == true; });
    ASSERT_NO_FATAL_FAILURE(real_click(".td-copy-trace"));
    json notice =
        page_when("const n = document.querySelector('.td-notice'); return n.hidden ? null : n.textContent;",
                  [](const json& v) { return v.is_string(); });
    EXPECT_EQ(notice, "Whole trace copied");
    std::string copied;
    pump_until([&] {
        copied = clipboard_text();
        return copied == shown["traceText"].get<std::string>();
    });
    EXPECT_EQ(copied, shown["traceText"].get<std::string>());

    click("context-today");
    json day = page_when(kActivityShown, [](const json& s) { return s["rows"].size() == 3; });
    EXPECT_EQ(day["pressed"], json::array({"today-period-day"})) << day;
    ASSERT_EQ(day["rows"].size(), 3U) << day;
    EXPECT_NE(day["rows"][2].get<std::string>().find("rcpt-context-1"), std::string::npos) << day;
    click("today-period-week");
    json week = page_when(kActivityShown, [](const json& s) {
        return s["pressed"] == json::array({"today-period-week"}) && s["rows"].size() == 3;
    });
    EXPECT_EQ(week["rows"], day["rows"]) << week;
    EXPECT_EQ(week["message"], nullptr) << week;
}

TEST_F(WorkContextWindow, TheBodyCarriesTheWidthRegimeOfTheWindow) {
    json regime = page(R"js(
        const zoom = parseFloat(getComputedStyle(document.documentElement).zoom) || 1;
        return {
          body: document.body.dataset.selkaWidthRegime,
          stage: document.getElementById('stage').dataset.selkaWidthRegime,
          expected: window.SelkaWideWorkspace.regimeOf(document.getElementById('stage').offsetWidth),
          header: document.body.dataset.selkaHeaderLayout,
          logicalWidth: innerWidth / zoom,
        };
    )js");
    EXPECT_EQ(regime["body"], regime["expected"]) << regime;
    EXPECT_EQ(regime["stage"], regime["expected"]) << regime;
    const double width = regime["logicalWidth"].get<double>();
    EXPECT_EQ(regime["header"], width <= 700 ? "narrow" : width <= 1200 ? "compact" : "wide") << regime;
}

} // namespace
} // namespace selka
