// The page's controls under the owner's own pointer in the real WebKitGTK window, with the
// real dispatcher and managed state: presses made at the display server (XTest) as a
// person makes them. A control that shows as unavailable keeps the keyboard where it was,
// the clock's "×" in the side bar removes its clock, and a press beside a modal sheet
// leaves the caret in the sheet's field.
#include <X11/keysym.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mail/mail_page_window.hpp"
#include "modules/weather_card_window.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

// Every shown control that takes a press in the view, each brought into view in turn, and
// where a press on it lands instead: points across its box (its middle, 3 px inside each
// end) that the engine gives to one of its own ancestors, as the window's overlay
// scrollbar takes the band beside a scrolling pane's edge. A point another element covers
// is not the control's to take and is left out; so is a point its scrolling ancestors
// clip.
constexpr std::string_view kMissedControls = R"js(
    const selector = 'button, a[href], input, select, textarea, summary, [role="button"], [tabindex]:not([tabindex="-1"])';
    // A closed fold's content keeps its boxes in this engine but is not drawn.
    const folded = (node) => { const fold = node.closest('details:not([open])'); return fold !== null && !(node.localName === 'summary' && node.parentElement === fold); };
    const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === 'visible' && !folded(node);
    const clips = (node) => { const o = getComputedStyle(node).overflow; return o !== 'visible' && o !== 'clip'; };
    const missed = [];
    for (const control of document.querySelectorAll(selector)) {
      if (!shown(control) || control.matches(':disabled, [aria-disabled="true"]') || control.closest('[inert], [hidden]')) continue;
      control.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const box = control.getBoundingClientRect();
      if (box.width < 8 || box.height < 4) continue;
      const y = box.top + box.height / 2;
      for (const x of [box.left + 3, box.left + box.width / 2, box.right - 3]) {
        if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
        let clipped = false;
        for (let up = control.parentElement; up; up = up.parentElement) {
          if (!clips(up)) continue;
          const r = up.getBoundingClientRect();
          const left = r.left + up.clientLeft;
          const top = r.top + up.clientTop;
          if (x < left || x >= left + up.clientWidth || y < top || y >= top + up.clientHeight) clipped = true;
        }
        if (clipped) continue;
        const at = document.elementFromPoint(x, y);
        if (at && at !== control && !control.contains(at) && at.contains(control)) {
          missed.push((control.id ? '#' + control.id : control.className || control.tagName) + ' "' +
            (control.getAttribute('aria-label') || control.textContent).trim().slice(0, 30) + '" at ' +
            Math.round(x) + ',' + Math.round(y) + ' goes to ' + (at.id ? '#' + at.id : at.className || at.tagName));
          break;
        }
      }
    }
    // A pane wider inside than it is draws a sideways scrollbar, which takes the presses
    // along its foot the same way.
    for (const pane of document.querySelectorAll('.context-sidebar, .workspace, #activity-rail')) {
      if (shown(pane) && pane.scrollWidth > pane.clientWidth + 1)
        missed.push((pane.id ? '#' + pane.id : pane.className) + ' scrolls sideways: ' + pane.scrollWidth + ' > ' + pane.clientWidth);
    }
    return missed;
)js";

// The realm shown as the page controller shows it once connected, on Home.
constexpr std::string_view kShowHome = R"js(
    for (const view of document.querySelectorAll('#stage > section')) {
      view.hidden = view.id !== 'view-realm';
      view.inert = view.id !== 'view-realm';
    }
    document.body.setAttribute('data-selka-view', 'view-realm');
    document.querySelector('[data-selka-destination="home"]').click();
    return true;
)js";

// The zones of the side bar's clock rows, the local one first.
constexpr std::string_view kClockZones = "return Array.from(document.querySelectorAll('#selka-profile-clocks "
                                         ".slp-clock'), (row) => row.dataset.slpZone);";

// Core setup completed by an earlier run, the stand-in mail provider behind the page.
class PageControlsWindow : public test::MailPageWindow<test::PageWindow> {
protected:
    PageControlsWindow() : MailPageWindow("selka-page-controls") {}

    void SetUp() override {
        PageWindow::SetUp();
        ASSERT_NO_FATAL_FAILURE(prepare_mail(true));
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_NO_FATAL_FAILURE(close_walkthrough());
        ASSERT_EQ(page(kShowHome), true);
    }

    // A world clock added to the side bar through its own form, as the owner adds one.
    void add_clock(const std::string& zone, const std::string& country) {
        const std::size_t before = page(kClockZones).size();
        page("const form = document.querySelector('#selka-profile-clocks .slp-clock-edit form');"
             "form.elements.zone.value = " +
             json(zone).dump() + "; form.elements.country.value = " + json(country).dump() +
             "; form.requestSubmit(); return true;");
        const json zones = page_when(kClockZones, [&](const json& z) { return z.size() == before + 1; });
        ASSERT_EQ(zones.size(), before + 1) << zones;
    }

    // A press and release of the owner's first button in the middle of what `element` (a
    // script expression) names, brought into view first.
    void owner_press(const std::string& element) {
        page("(" + element + ").scrollIntoView({block: 'center'}); return true;");
        const json box = middle_of_element(element);
        ASSERT_TRUE(box.is_object()) << element;
        ASSERT_NO_FATAL_FAILURE(owner_click_at(box["x"].get<double>(), box["y"].get<double>()));
    }
};

// A world clock added by keys, both ways a person does: from "+ Edit clocks" Tab to the
// zone, its name, Tab, the code, Return; then the next clock's name at once, Tab, the
// code, Tab to "Add world clock" and Space. After each add the caret waits in the zone
// field, so the next keys land there, and the Tab after it goes on to the code, never to
// a clock's "×".
TEST_F(PageControlsWindow, AfterAClockIsAddedByKeysTheNextKeysLandInTheZoneField) {
    constexpr std::string_view kPicker = R"js(
        const edit = document.querySelector('#selka-profile-clocks .slp-clock-edit');
        const zone = edit.querySelector('input[name="zone"]');
        const active = document.activeElement;
        return {open: edit.open, zone: zone.value, focus: active === zone ? 'zone' : active.name || active.className || active.localName};
    )js";
    auto key = [&](unsigned long symbol) {
        ASSERT_TRUE(owner_input().key(symbol, true));
        ASSERT_TRUE(owner_input().key(symbol, false));
        owner_input().sync();
    };
    ASSERT_NO_FATAL_FAILURE(
        owner_press("document.querySelector('#selka-profile-clocks .slp-clock-edit summary')"));
    const json opened = page_when(kPicker, [](const json& p) { return p["open"] == true; });
    ASSERT_EQ(opened["open"], true) << opened;
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    ASSERT_NO_FATAL_FAILURE(owner_type("Asia/Tokyo"));
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    ASSERT_NO_FATAL_FAILURE(owner_type("JP"));
    ASSERT_NO_FATAL_FAILURE(key(XK_Return));
    json zones = page_when(kClockZones, [](const json& z) { return z.size() == 2; });
    ASSERT_EQ(zones.size(), 2U) << zones;

    ASSERT_NO_FATAL_FAILURE(owner_type("Europe/Oslo"));
    const json next = page_when(kPicker, [](const json& p) { return p["zone"] == "Europe/Oslo"; });
    EXPECT_EQ(next, (json{{"open", true}, {"zone", "Europe/Oslo"}, {"focus", "zone"}}));
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    ASSERT_NO_FATAL_FAILURE(owner_type("NO"));
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    ASSERT_NO_FATAL_FAILURE(key(XK_space));
    zones = page_when(kClockZones, [](const json& z) { return z.size() == 3; });
    ASSERT_EQ(zones.size(), 3U) << zones;
    const json after = page_when(kPicker, [](const json& p) { return p["focus"] == "zone"; });
    EXPECT_EQ(after, (json{{"open", true}, {"zone", ""}, {"focus", "zone"}}));
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    const json stop = page_when(kPicker, [](const json& p) { return p["focus"] != "zone"; });
    EXPECT_EQ(stop["focus"], "country") << stop;
}

// Clocks removed by keys, Return on each "×" in turn: the keyboard goes on to the "×" of
// the clock that stands in the removed one's place, and to the zone field of the open
// clock form once none follows, so no Return ever removes a clock it was not on.
TEST_F(PageControlsWindow, AfterAClockIsRemovedByKeysTheFocusMovesToTheNextClock) {
    constexpr std::string_view kFocus = R"js(
        const active = document.activeElement;
        const edit = document.querySelector('#selka-profile-clocks .slp-clock-edit');
        const row = active.closest('.slp-clock');
        return {focus: row ? row.dataset.slpZone : active.name || active.localName, open: edit.open,
                zones: Array.from(document.querySelectorAll('#selka-profile-clocks .slp-clock'), (r) => r.dataset.slpZone).slice(1)};
    )js";
    for (const auto& [zone, country] :
         {std::pair{"Asia/Tokyo", "JP"}, std::pair{"Europe/Oslo", "NO"}, std::pair{"America/Lima", "PE"}}) {
        ASSERT_NO_FATAL_FAILURE(add_clock(zone, country));
    }
    page("document.querySelector('#selka-profile-clocks .slp-clock-edit').open = false;"
         "document.querySelector('#selka-profile-clocks .slp-clock[data-slp-zone=\"Europe/Oslo\"] "
         ".slp-clock-remove').focus(); return true;");
    struct Step {
        json focus;
        json zones;
        bool open;
    };
    // Oslo's "×" first, then Lima's, which takes its place; no clock follows Lima's, so
    // the zone field.
    const std::vector<Step> steps = {
        {"America/Lima", json::array({"Asia/Tokyo", "America/Lima"}), false},
        {"zone", json::array({"Asia/Tokyo"}), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.zones.dump());
        ASSERT_TRUE(owner_input().key(XK_Return, true));
        ASSERT_TRUE(owner_input().key(XK_Return, false));
        owner_input().sync();
        const json seen = page_when(kFocus, [&](const json& f) { return f["zones"] == step.zones; });
        EXPECT_EQ(seen, (json{{"focus", step.focus}, {"open", step.open}, {"zones", step.zones}}));
    }
    // Tokyo's "×" by keys, the last clock: the zone field again.
    page("document.querySelector('#selka-profile-clocks .slp-clock-edit').open = false;"
         "document.querySelector('#selka-profile-clocks .slp-clock-remove').focus(); return true;");
    ASSERT_TRUE(owner_input().key(XK_space, true));
    ASSERT_TRUE(owner_input().key(XK_space, false));
    owner_input().sync();
    const json last = page_when(kFocus, [](const json& f) { return f["zones"].empty(); });
    EXPECT_EQ(last, (json{{"focus", "zone"}, {"open", true}, {"zones", json::array()}}));
}

// Postwell's mail with one page of an account's inbox: "Next page" shows greyed, and a
// press on it between two typed words leaves both in "Search mail", where the focus stays.
TEST_F(PageControlsWindow, APressOnAGreyedNextPageLeavesTheFocusInSearchMail) {
    (void)peer_.control("POST", "accounts",
                        json{{"address", "owner@example.com"},
                             {"mailbox", {{"messages", test::inbox_messages("Lunch on Friday", 2)}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    page("document.querySelector('[data-selka-destination=\"postwell\"]').click(); return true;");
    constexpr std::string_view kNextPage =
        "Array.from(document.querySelectorAll('.selka-postwell button')).find((b) => b.textContent === 'Next "
        "page')";
    const json listed = page_when(
        "const view = document.querySelector('.selka-postwell'); const next = " + std::string(kNextPage) +
            "; return {busy: view ? view.getAttribute('aria-busy') : null, rows: "
            "document.querySelectorAll('.selka-postwell .postwell-row').length, next: next ? next.disabled : "
            "null};",
        [](const json& v) { return v["busy"] == "false" && v["rows"] == 2; });
    ASSERT_EQ(listed, (json{{"busy", "false"}, {"rows", 2}, {"next", true}}));

    constexpr std::string_view kSearch = "document.querySelector('.selka-postwell .postwell-search')";
    page(std::string("(") + std::string(kSearch) + ").focus(); return true;");
    owner_type("lunch ");
    owner_input().sync();
    ASSERT_NO_FATAL_FAILURE(owner_press(std::string(kNextPage)));
    owner_type("friday");
    owner_input().sync();
    const json typed = page_when(std::string("const s = ") + std::string(kSearch) +
                                     "; return {value: s.value, focused: document.activeElement === s};",
                                 [](const json& t) { return t["value"] == "lunch friday"; });
    EXPECT_EQ(typed, (json{{"value", "lunch friday"}, {"focused", true}}));
}

// The side bar's world clock, added through its own form, goes with one press on its "×"
// in a window of the size the application opens with, where the side bar scrolls.
TEST_F(PageControlsWindow, APressOnTheClocksCrossRemovesIt) {
    ASSERT_NO_FATAL_FAILURE(resize(1200, 680));
    ASSERT_NO_FATAL_FAILURE(add_clock("Asia/Tokyo", "JP"));
    ASSERT_NO_FATAL_FAILURE(owner_press("document.querySelector('#selka-profile-clocks .slp-clock-remove')"));
    const json zones = page_when(kClockZones, [](const json& z) { return z.size() == 1; });
    EXPECT_EQ(zones.size(), 1U) << zones;
    EXPECT_EQ(page("return document.querySelector('#selka-profile-clocks .slp-clock-remove') === null;"),
              true);
}

// No control of the realm's views loses a press over part of its box to the pane that
// holds it, in a window of the size the application opens with, where panes scroll.
TEST_F(PageControlsWindow, EveryShownControlTakesAPressOverItsWholeBox) {
    ASSERT_NO_FATAL_FAILURE(resize(1200, 680));
    ASSERT_NO_FATAL_FAILURE(add_clock("America/Argentina/Buenos_Aires", "AR"));
    for (const char* destination : {"home", "conversation", "projects", "postwell", "life"}) {
        page(std::string("document.querySelector('[data-selka-destination=\"") + destination +
             "\"]').click(); return true;");
        const json missed = page(kMissedControls);
        EXPECT_EQ(missed, json::array()) << destination;
    }
    // In Arabic the words run right to left, but the page keeps its own direction: the
    // pane and its scrollbar keep their places.
    page("window.SelkaI18n.setLanguage('ar'); return true;");
    for (const char* destination : {"home", "postwell"}) {
        page(std::string("document.querySelector('[data-selka-destination=\"") + destination +
             "\"]').click(); return true;");
        const json missed = page(kMissedControls);
        EXPECT_EQ(missed, json::array()) << destination << " in Arabic";
    }
}

// The weather card's settings sheet, opened by the owner's "Turn on…" once the module
// runs: a press beside the sheet, on its backdrop, leaves the caret in the place search,
// and the keys typed next land there.
class WeatherSheetWindow : public test::WeatherCardWindow {
protected:
    WeatherSheetWindow() : WeatherCardWindow("selka-page-controls-weather") {}
};

TEST_F(WeatherSheetWindow, APressBesideTheSheetLeavesTheCaretInItsField) {
    json shown = start_weather_off();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(shown["turnOn"], "Turn on…") << shown;
    ASSERT_EQ(page("document.querySelector('.lfw-card .lfw-turn-on').click(); return true;"), true);
    ASSERT_EQ(page(test::kSlot)["dialog"], "Weather settings");

    constexpr std::string_view kFind = "document.querySelector('.lfw-dialog[open] [name=\"place_find\"]')";
    ASSERT_EQ(page(std::string("(") + std::string(kFind) + ").focus(); return true;"), true);
    owner_type("Ber");
    owner_input().sync();
    // Left of the sheet, halfway down it: the backdrop.
    const json sheet = page("const r = document.querySelector('.lfw-dialog[open]').getBoundingClientRect();"
                            "return {x: r.left, y: r.top + r.height / 2};");
    ASSERT_GT(sheet["x"].get<double>(), 40.0) << sheet;
    owner_click_at(sheet["x"].get<double>() / 2, sheet["y"].get<double>());
    owner_type("lin");
    owner_input().sync();
    const json typed = page_when(std::string("const f = ") + std::string(kFind) +
                                     "; return {value: f.value, focused: document.activeElement === f, "
                                     "open: Boolean(document.querySelector('.lfw-dialog[open]'))};",
                                 [](const json& t) { return t["value"] == "Berlin"; });
    EXPECT_EQ(typed, (json{{"value", "Berlin"}, {"focused", true}, {"open", true}}));
}

// Every Tab stop shows where the focus is, also past the view's last stop: from the
// composer round the conversation, and from "Search mail" round Postwell's mail, each stop
// is a control of the page drawn with its focus ring, never the page itself or a picture.
TEST_F(PageControlsWindow, EveryTabStopShowsWhereTheFocusIsAndTheLastGoesRoundToTheFirst) {
    constexpr std::string_view kStop = R"js(
        const a = document.activeElement;
        const style = getComputedStyle(a);
        const box = a.getBoundingClientRect();
        // Drawn in the window with its focus ring: the part of its box that every pane
        // around it shows (and the window) is more than a sliver, and nothing covers it.
        const seen = {left: Math.max(box.left, 0), top: Math.max(box.top, 0),
                      right: Math.min(box.right, innerWidth), bottom: Math.min(box.bottom, innerHeight)};
        for (let up = a.parentElement; up; up = up.parentElement) {
          if (getComputedStyle(up).overflow === 'visible') continue;
          const r = up.getBoundingClientRect();
          seen.left = Math.max(seen.left, r.left); seen.top = Math.max(seen.top, r.top);
          seen.right = Math.min(seen.right, r.right); seen.bottom = Math.min(seen.bottom, r.bottom);
        }
        const tall = Math.min(box.height, 8);
        let drawn = box.width > 2 && box.height > 2 && seen.right - seen.left > 2 && seen.bottom - seen.top >= tall;
        if (drawn) {
          const at = document.elementFromPoint((seen.left + seen.right) / 2, (seen.top + seen.bottom) / 2);
          drawn = at !== null && (at === a || a.contains(at));
        }
        const ring = drawn && a.matches(':focus-visible') && (style.outlineStyle !== 'none' || style.boxShadow !== 'none');
        return {stop: a.localName + (a.id ? '#' + a.id : '') + ' ' + (a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 30),
                page: a === document.body || a === document.documentElement, ring};)js";
    // The stops `count` Tabs make, each as it shows.
    auto walk = [&](int count) {
        json stops = json::array();
        for (int i = 0; i < count; ++i) {
            page("window.__tabStop = document.activeElement; return true;");
            EXPECT_TRUE(owner_input().key(XK_Tab, true));
            EXPECT_TRUE(owner_input().key(XK_Tab, false));
            owner_input().sync();
            // Once the focus left the stop it was on, and the engine has brought the new
            // stop into view (or the bound of the wait says it never does).
            stops.push_back(
                page_when(std::string("if (document.activeElement === window.__tabStop) return null;") +
                              std::string(kStop),
                          [](const json& s) { return s.is_object() && s["ring"] == true; }));
        }
        return stops;
    };
    auto shown_everywhere = [](const json& stops) {
        json bad = json::array();
        for (const json& stop : stops)
            if (stop.is_null() || stop["page"] == true || stop["ring"] != true) bad.push_back(stop);
        return bad;
    };
    // The realm's tab row with it, as the page shows it with the realm: the wide window
    // draws it as a clipped box whose selected tab is still a stop.
    page("document.getElementById('contexts').hidden = false; "
         "document.getElementById('context-selka').click(); "
         "return true;");
    page("document.getElementById('input').focus(); return true;");
    const json conversation = walk(12);
    EXPECT_EQ(shown_everywhere(conversation), json::array()) << conversation;

    (void)peer_.control("POST", "accounts",
                        json{{"address", "owner@example.com"},
                             {"mailbox", {{"messages", test::inbox_messages("Lunch on Friday", 2)}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    page("document.querySelector('[data-selka-destination=\"postwell\"]').click(); return true;");
    const json rows = page_when("return document.querySelectorAll('.selka-postwell .postwell-row').length;",
                                [](const json& n) { return n == 2; });
    ASSERT_EQ(rows, 2);
    page("document.querySelector('.selka-postwell .postwell-search').focus(); return true;");
    const json mail = walk(7);
    EXPECT_EQ(shown_everywhere(mail), json::array()) << mail;
}

} // namespace
} // namespace selka
