// A link of the application's page that leaves for the browser, on a desktop that has
// none: the real page says so and holds the address to copy. The real main page in the
// real window, the link clicked through the display server.
#include <X11/keysym.h>

#include <string>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"

namespace selka {
namespace {

class LinkNoticeWindow : public test::PageWindow {
protected:
    LinkNoticeWindow() : PageWindow("selka-link-notice") {}
};

TEST_F(LinkNoticeWindow, ALinkTheDesktopCannotOpenIsShownWithItsAddress) {
    // A desktop that knows no browser (and never starts one the machine may have).
    test::TempDir desktop("selka-no-browser");
    test::use_desktop_without_browser(user_->env(), desktop.path());
    ASSERT_NO_FATAL_FAILURE(open_window());
    set_setup_aside();
    // A link as the page's own are made, above everything else on the page.
    page(R"js(
        const link = document.createElement('a');
        link.id = 'outside-link'; link.href = 'https://example.org/a-page'; link.target = '_blank';
        link.textContent = 'outside';
        link.style.cssText = 'position:fixed;left:40px;top:40px;z-index:99999;padding:8px;background:#fff';
        document.body.append(link);
        return true;)js");
    ASSERT_NO_FATAL_FAILURE(real_click("#outside-link"));
    constexpr std::string_view kNotice = R"js(
        const box = document.getElementById('selka-link-notice');
        if (!box) return null;
        const address = box.querySelector('[data-link-notice-part="address"]');
        return {shown: !box.hidden, address: address.value, said: box.querySelector('p').textContent,
                focusInside: box.contains(document.activeElement)};)js";
    const json notice = page_when(kNotice, [](const json& n) { return n.is_object() && n["shown"] == true; });
    ASSERT_TRUE(notice.is_object()) << notice;
    EXPECT_EQ(notice["shown"], true) << notice;
    EXPECT_EQ(notice["address"], "https://example.org/a-page") << notice;
    EXPECT_EQ(notice["said"],
              "This link could not be opened on this computer. Copy its address to open it in a browser.");
    EXPECT_EQ(notice["focusInside"], false) << notice;
    // The page is the one it was: nothing was loaded in its place.
    EXPECT_EQ(page("return location.href;"), "selka://localhost/index.html");
}

// The notice stands clear of the composer and its send button: a press on the composer
// beside it puts the caret there and the keys land in it; Escape puts the notice away,
// and when the keys had gone into it they go back to the composer.
TEST_F(LinkNoticeWindow, TheNoticeStandsClearOfTheComposerAndEscapePutsItAway) {
    test::TempDir desktop("selka-no-browser");
    test::use_desktop_without_browser(user_->env(), desktop.path());
    ASSERT_NO_FATAL_FAILURE(open_window());
    set_setup_aside();
    // The conversation as the page shows it once connected.
    page(R"js(
        for (const view of document.querySelectorAll('#stage > section')) {
          view.hidden = view.id !== 'view-realm';
          view.inert = view.id !== 'view-realm';
        }
        document.body.setAttribute('data-selka-view', 'view-realm');
        document.getElementById('context-selka').click();
        const link = document.createElement('a');
        link.id = 'outside-link'; link.href = 'https://example.org/a-page'; link.target = '_blank';
        link.textContent = 'outside';
        link.style.cssText = 'position:fixed;left:40px;top:40px;z-index:99999;padding:8px;background:#fff';
        document.body.append(link);
        return true;)js");
    auto key = [&](unsigned long symbol) {
        ASSERT_TRUE(owner_input().key(symbol, true));
        ASSERT_TRUE(owner_input().key(symbol, false));
        owner_input().sync();
    };
    const json link = middle_of("#outside-link");
    ASSERT_NO_FATAL_FAILURE(owner_click_at(link["x"].get<double>(), link["y"].get<double>()));
    constexpr std::string_view kPlaces = R"js(
        const box = document.getElementById('selka-link-notice');
        const rect = (node) => { const r = node.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
        const apart = (a, b) => a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1];
        const notice = rect(box);
        return {shown: Boolean(box) && !box.hidden,
                composerClear: apart(notice, rect(document.getElementById('composer'))),
                sendClear: apart(notice, rect(document.getElementById('btn-send'))),
                composerShown: document.getElementById('composer').getClientRects().length > 0,
                input: document.getElementById('input').value,
                focus: document.activeElement.id || document.activeElement.getAttribute('data-link-notice-part') || document.activeElement.localName};)js";
    const json shown = page_when(kPlaces, [](const json& p) { return p["shown"] == true; });
    ASSERT_EQ(shown["shown"], true) << shown;
    ASSERT_EQ(shown["composerShown"], true) << shown;
    EXPECT_EQ(shown["composerClear"], true) << shown;
    EXPECT_EQ(shown["sendClear"], true) << shown;

    const json field = middle_of("#input");
    ASSERT_NO_FATAL_FAILURE(owner_click_at(field["x"].get<double>(), field["y"].get<double>()));
    ASSERT_NO_FATAL_FAILURE(owner_type("beside"));
    const json typed = page_when(kPlaces, [](const json& p) { return p["input"] == "beside"; });
    EXPECT_EQ(typed["input"], "beside") << typed;
    EXPECT_EQ(typed["focus"], "input") << typed;
    EXPECT_EQ(typed["shown"], true) << typed;

    // Into the notice and out again with Escape: the keys are back in the composer.
    const json copy = middle_of("#selka-link-notice [data-link-notice-part=\"copy\"]");
    ASSERT_NO_FATAL_FAILURE(owner_click_at(copy["x"].get<double>(), copy["y"].get<double>()));
    const json inside = page_when(kPlaces, [](const json& p) { return p["focus"] == "address"; });
    ASSERT_EQ(inside["focus"], "address") << inside;
    ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
    const json closed = page_when(kPlaces, [](const json& p) { return p["shown"] == false; });
    EXPECT_EQ(closed["shown"], false) << closed;
    EXPECT_EQ(closed["focus"], "input") << closed;
    ASSERT_NO_FATAL_FAILURE(owner_type("!"));
    const json after = page_when(kPlaces, [](const json& p) { return p["input"] != "beside"; });
    EXPECT_EQ(after["input"], "beside!") << after;
}

} // namespace
} // namespace selka
