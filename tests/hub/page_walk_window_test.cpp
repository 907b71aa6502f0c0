// The page as a new owner meets it once paired, in the real WebKitGTK window with the
// real dispatcher and the stand-in Manor on 127.0.0.1:7433: at the window sizes owners
// use, in English and Arabic, the setup companion above the realm stays one strip that
// covers none of the panes below it, and its sources and modules open as opaque panels
// under it; the controls of the bar and the rail each do something an owner can see.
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

// Whether the companion has turned into its strip above the realm.
constexpr std::string_view kStripReady = R"js(
    const strip = document.querySelector('#selka-core-root .scs-companion');
    return {
      view: document.body.dataset.selkaView || null,
      strip: Boolean(strip),
      language: document.documentElement.lang || '',
    };
)js";

// What lies where: every drawn part of the strip that leaves the strip's own rows, and
// every control of the left pane and the routing panel's head that something else
// covers at its middle.
constexpr std::string_view kStripLayout = R"js(
    const strip = document.querySelector('#selka-core-root .scs-companion');
    const box = strip.getBoundingClientRect();
    const drawn = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    const spills = [];
    for (const part of strip.querySelectorAll('*')) {
      if (!drawn(part)) continue;
      const r = part.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.top < box.top - 1 || r.bottom > box.bottom + 1) {
        spills.push((part.className || part.tagName) + ' ' + (part.textContent || '').trim().slice(0, 30));
      }
    }
    const controls = [
      document.getElementById('selka-left-toggle'),
      ...document.querySelectorAll('#selka-shell-nav > button, #selka-shell-nav > a, #selka-shell-nav .lf-rail-tools > button'),
      document.querySelector('#routing-panel summary, #routing-panel button'),
    ].filter((element) => element && drawn(element));
    const covered = [];
    for (const control of controls) {
      const r = control.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (y < 0 || y > innerHeight) continue;
      const top = document.elementFromPoint(x, y);
      if (top !== control && !control.contains(top)) covered.push((control.id || control.textContent.trim()) + ' under ' + (top ? top.className || top.tagName : 'nothing'));
    }
    const pane = document.getElementById('selka-left-pane').getBoundingClientRect();
    return {
      size: [innerWidth, innerHeight],
      stripHeight: Math.round(box.height),
      stripAbovePane: box.bottom <= pane.top + 1,
      spills,
      covered,
      checked: controls.length,
    };
)js";

// A panel of the strip as it opens: under the strip, opaque, and on top at its middle.
constexpr std::string_view kPanel = R"js(
    const strip = document.querySelector('#selka-core-root .scs-companion');
    const panel = document.querySelector(selector);
    if (!panel || panel.getClientRects().length === 0) return { shown: false };
    const r = panel.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 40));
    const alpha = (color) => {
      const parts = color.match(/[\d.]+/g) || [];
      return parts.length === 4 ? Number(parts[3]) : parts.length === 3 ? 1 : 0;
    };
    return {
      shown: true,
      belowStrip: r.top >= strip.getBoundingClientRect().bottom - 1,
      inWindow: r.left >= 0 && r.right <= innerWidth,
      opaque: alpha(getComputedStyle(panel).backgroundColor) === 1,
      onTop: panel === top || panel.contains(top),
    };
)js";

class PageWalkWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
        json ready = page_when(kStripReady, [](const json& s) { return s["strip"] == true; });
        ASSERT_EQ(ready["strip"], true) << ready;
        ASSERT_EQ(ready["view"], "view-realm") << ready;
    }

    void choose_language(const std::string& code) {
        page("window.SelkaI18n.setLanguage(" + json(code).dump() + "); return true;");
        json shown = page_when("return window.SelkaI18n.language;", [&](const json& l) { return l == code; });
        ASSERT_EQ(shown, code);
    }

    json panel(std::string_view selector) {
        return page("const selector = " + json(std::string(selector)).dump() + ";\n" + std::string(kPanel));
    }

    json focused() { return page("return document.activeElement ? document.activeElement.id : null;"); }
};

TEST_F(PageWalkWindow, TheCompanionStripCoversNoPaneAndItsPanelsOpenOpaqueUnderIt) {
    struct Size {
        int width;
        int height;
    };
    for (const Size size : {Size{1400, 900}, Size{1024, 700}, Size{1920, 1080}}) {
        ASSERT_NO_FATAL_FAILURE(resize(size.width, size.height));
        for (const std::string language : {"en", "ar"}) {
            ASSERT_NO_FATAL_FAILURE(choose_language(language));
            const std::string where =
                std::to_string(size.width) + "x" + std::to_string(size.height) + " " + language;
            json layout = page_when(kStripLayout, [](const json& l) { return l["spills"].empty(); });
            EXPECT_EQ(layout["stripHeight"], 32) << where << ": " << layout;
            EXPECT_EQ(layout["stripAbovePane"], true) << where << ": " << layout;
            EXPECT_EQ(layout["spills"], json::array()) << where << ": " << layout;
            EXPECT_EQ(layout["covered"], json::array()) << where << ": " << layout;
            EXPECT_GE(layout["checked"].get<int>(), 8) << where << ": " << layout;

            // Sources, from the top bar: a panel of its own over the page, not lines
            // drawn through it.
            page("document.querySelector('.scs-sources-toggle').click(); return true;");
            json sources = panel(".scs-sources");
            EXPECT_EQ(sources, (json{{"shown", true},
                                     {"belowStrip", true},
                                     {"inWindow", true},
                                     {"opaque", true},
                                     {"onTop", true}}))
                << where;

            // Managing the modules takes the same place: the sources step aside. The list
            // opens at once; the page answers from the toggle event that follows, so the
            // wait is for both.
            page("document.querySelector('.scs-modules > summary').click(); return true;");
            json modules = page_when(
                "const s = document.querySelector('.scs-sources');"
                "return {modulesOpen: document.querySelector('.scs-modules').open, sourcesShown: !s.hidden};",
                [](const json& m) { return m["modulesOpen"] == true && m["sourcesShown"] == false; });
            EXPECT_EQ(modules, (json{{"modulesOpen", true}, {"sourcesShown", false}})) << where;
            EXPECT_EQ(panel(".scs-modules[open] > .scs-module-list"), (json{{"shown", true},
                                                                            {"belowStrip", true},
                                                                            {"inWindow", true},
                                                                            {"opaque", true},
                                                                            {"onTop", true}}))
                << where;
            page("document.querySelector('.scs-modules > summary').click(); return true;");
        }
    }
    ASSERT_NO_FATAL_FAILURE(choose_language("en"));
}

TEST_F(PageWalkWindow, TheBarAndRailControlsEachDoWhatTheOwnerSees) {
    // The bar's "Search Selka" box is drawn from 1500px on.
    ASSERT_NO_FATAL_FAILURE(resize(1920, 1080));

    // "Search Selka" in the bar, and the rail's "Search", open the conversation with its
    // search field focused.
    for (const char* search : {"#lf-search", "#lf-rail-search"}) {
        page("document.getElementById('context-today').click(); document.body.focus(); return true;");
        real_click(search);
        json searched =
            page_when("return {context: document.body.dataset.context, focus: document.activeElement.id};",
                      [](const json& s) { return s["focus"] == "thread-search"; });
        EXPECT_EQ(searched, (json{{"context", "selka"}, {"focus", "thread-search"}})) << search;
    }

    // The context shortcuts work with the tab row drawn out of the wide bar.
    constexpr std::string_view kCtrl = R"js(
        document.body.focus();
        document.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true }));
        return { context: document.body.dataset.context, focus: document.activeElement ? document.activeElement.id : null };
    )js";
    const auto ctrl = [&](const char* key) {
        return page("const key = " + json(key).dump() + ";\n" + std::string(kCtrl));
    };
    EXPECT_EQ(ctrl("1")["context"], "today");
    EXPECT_EQ(ctrl("2")["context"], "home");
    EXPECT_EQ(ctrl("l"), (json{{"context", "selka"}, {"focus", "input"}}));
    EXPECT_EQ(ctrl("k"), (json{{"context", "selka"}, {"focus", "thread-search"}}));

    // Work → Today: the rail marks Work, not the Postwell it showed before.
    constexpr std::string_view kWorkToday = R"js(
        document.querySelector('[data-selka-destination="postwell"]').click();
        document.querySelector('#nav-work [data-menu="work-today"]').click();
        return Array.from(document.querySelectorAll('[data-selka-destination][aria-current="page"]'), (b) => b.dataset.selkaDestination);
    )js";
    EXPECT_EQ(page(kWorkToday), json::array({"projects"}));

    // With nothing waiting, Inbox and the bell bring the owner to the rail's "Needs you".
    for (const char* control : {"#lf-inbox", "#lf-bell"}) {
        page("document.body.focus(); return true;");
        real_click(control);
        EXPECT_EQ(page_when("return document.activeElement ? document.activeElement.id : null;",
                            [](const json& f) { return f == "rail-needs-you"; }),
                  "rail-needs-you")
            << control;
    }

    // "More" has no entry to offer, so it is not in the rail.
    EXPECT_EQ(page("return document.getElementById('selka-shell-more').getClientRects().length;"), 0);

    // "Recovered mail" opens its view with this platform's own sentence, and Back returns.
    constexpr std::string_view kRecovered = R"js(
        const view = document.getElementById('view-recovered-mail');
        const problem = view.querySelector('[role="alert"]');
        return { view: document.body.dataset.selkaView, problem: problem ? problem.textContent : null };
    )js";
    real_click("#selka-open-recovered-mail");
    json recovered = page_when(kRecovered, [](const json& r) { return r["problem"].is_string(); });
    EXPECT_EQ(recovered, (json{{"view", "view-recovered-mail"},
                               {"problem", "Recovered mail is not available on this platform yet."}}));
}

} // namespace
} // namespace selka
