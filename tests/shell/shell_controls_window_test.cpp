// The page's shell controls in the real WebKitGTK window, with the real dispatcher and
// managed state: the stop button from the shell's own answer, the zoom shortcut, the
// pane handles' arithmetic at a zoom of 1.2 (engines differ on zoomed geometry), and the
// left pane's fold kept when the window is closed and opened again.
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

// The realm as the page controller shows it once connected, on a desktop-wide layout
// (the regime the page measures for the window below).
// The cockpit marked the realm at load and sizes its columns itself; the mark goes so
// the pane handles' arithmetic is what is measured, and the test sets it again for the
// fold.
constexpr std::string_view kShowRealm = R"js(
    for (const view of document.querySelectorAll('#stage > section')) {
      view.hidden = view.id !== 'view-realm';
      view.inert = view.id !== 'view-realm';
    }
    document.getElementById('view-realm').removeAttribute('data-cockpit');
    document.getElementById('stage').setAttribute('data-selka-width-regime', 'desktop');
    return true;
)js";

constexpr std::string_view kZoomIn = R"js(
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '=', ctrlKey: true, bubbles: true, cancelable: true }));
    return document.getElementById('zoom-status').textContent;
)js";

constexpr std::string_view kZoomOut = R"js(
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '-', ctrlKey: true, bubbles: true, cancelable: true }));
    return document.getElementById('zoom-status').textContent;
)js";

// Where the navigation handle sits against the navigation's edge, both in window
// pixels, and the realm's columns.
constexpr std::string_view kPaneGeometry = R"js(
    const realm = document.getElementById('view-realm');
    const handle = document.querySelector('.pane-handle[data-pane="nav"]');
    const zoom = parseFloat(getComputedStyle(document.documentElement).zoom) || 1;
    const pane = realm.querySelector(':scope > .context-sidebar').getBoundingClientRect();
    const box = handle.getBoundingClientRect();
    return {
      zoom,
      template: realm.style.gridTemplateColumns,
      realmWidth: realm.offsetWidth,
      hidden: handle.hidden,
      now: handle.getAttribute('aria-valuenow'),
      paneWidth: realm.querySelector(':scope > .context-sidebar').offsetWidth,
      handleCentre: Math.round((box.left + box.width / 2) * 10) / 10,
      paneEdge: Math.round(pane.right * 10) / 10,
      handleWidth: handle.offsetWidth,
    };
)js";

class ShellControlsWindow : public test::PageWindow {
protected:
    ShellControlsWindow() : PageWindow("selka-shell-controls") {}
};

TEST_F(ShellControlsWindow, StopZoomPanesAndTheFoldKeptAcrossAReopen) {
    open_window();
    json stop = page_when(
        "const b = document.getElementById('selka-kill');"
        "return {installed: b.getAttribute('data-installed'), text: b.textContent, disabled: b.disabled};",
        [](const json& s) { return !s["installed"].is_null(); });
    EXPECT_EQ(stop,
              (json{{"installed", "false"}, {"text", "STOP SWITCH NOT INSTALLED"}, {"disabled", true}}));

    ASSERT_EQ(page("window.SelkaShortcuts.mount(document); return "
                   "document.getElementById('zoom-status').textContent;"),
              "Zoom 100%");
    EXPECT_EQ(page(kZoomIn), "Zoom 110%");
    EXPECT_EQ(page(kZoomIn), "Zoom 120%");
    // Zoomed out to 80%, the 1,200 px window holds 1,500 layout pixels: the desktop
    // width regime, which the page measures for itself.
    for (const char* expected : {"Zoom 110%", "Zoom 100%", "Zoom 90%", "Zoom 80%"}) {
        EXPECT_EQ(page(kZoomOut), expected);
    }

    ASSERT_EQ(page(kShowRealm), true);
    ASSERT_EQ(page("window.SelkaPaneResize.set('nav', 300); return window.SelkaPaneResize.sizes();"),
              (json{{"nav", 300}}));
    json geometry = page_when(kPaneGeometry, [](const json& g) { return g["hidden"] == false; });
    EXPECT_EQ(geometry["zoom"], 0.8);
    ASSERT_EQ(geometry["realmWidth"], 1500) << geometry;
    EXPECT_EQ(geometry["template"], "300px minmax(0px, 1fr) 320px") << geometry;
    EXPECT_EQ(geometry["paneWidth"], 300) << geometry;
    EXPECT_EQ(geometry["now"], "300");
    EXPECT_EQ(geometry["handleWidth"], 8) << geometry;
    // The handle straddles the navigation's right edge whatever the zoom.
    EXPECT_NEAR(geometry["handleCentre"].get<double>(), geometry["paneEdge"].get<double>(), 1.0) << geometry;

    ASSERT_EQ(page("document.getElementById('view-realm').setAttribute('data-cockpit', 'v1');"
                   "document.getElementById('selka-left-toggle').click();"
                   "return document.getElementById('view-realm').getAttribute('data-left-pane');"),
              "collapsed");

    close_window();
    open_window();
    EXPECT_EQ(page("return document.getElementById('view-realm').getAttribute('data-left-pane');"),
              "collapsed");
    EXPECT_EQ(page("return window.SelkaPaneResize.sizes();"), (json{{"nav", 300}}));
    EXPECT_EQ(page("return window.SelkaLeftPaneMounted.state().collapsed;"), true);
}

} // namespace
} // namespace selka
