// A link of the application's page that leaves for the browser, on a desktop that has
// none: the real page says so and holds the address to copy. The real main page in the
// real window, the link clicked through the display server.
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

} // namespace
} // namespace selka
