// The local profile view in the real WebKitGTK window, with the real dispatcher and the
// managed state of a clean user: the page mounts it in its hosts, and the owner allows
// reading, adds a folder by its path and collects, after which Home shows the reading
// with its source.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

// What the Home section shows, and whether its buttons are usable (a request is not
// under way).
constexpr std::string_view kHome = R"js(
    const home = document.querySelector('#selka-profile-home > .slp');
    const buttons = home ? Array.from(home.querySelectorAll('button'), (b) => b.textContent) : [];
    return {
      mounted: {
        home: document.querySelectorAll('#selka-profile-home > .slp').length,
        life: document.querySelectorAll('#selka-profile-life > .slp').length,
        work: document.querySelectorAll('#selka-profile-work > .slp').length,
        clocks: document.querySelectorAll('#selka-profile-clocks > .slp-clocks').length,
        week: document.getElementById('selka-profile-week').textContent.startsWith('Week '),
      },
      idle: home !== null && Array.from(home.querySelectorAll('button')).every((b) => !b.disabled
          || b.textContent === 'Weather and forecast'),
      buttons,
      sources: home ? home.querySelectorAll('.slp-source').length : 0,
      readings: home ? Array.from(home.querySelectorAll('.slp-reading'), (r) => ({
        title: r.querySelector('.slp-reading-title').textContent,
        source: r.querySelector('.slp-reading-source').textContent,
      })) : [],
      error: home && home.querySelector('.slp-error') ? home.querySelector('.slp-error').textContent : '',
    };
)js";

std::string click(std::string_view label) {
    return "const button = Array.from(document.querySelectorAll('#selka-profile-home button'))"
           ".find((b) => b.textContent === " +
           json(std::string(label)).dump() +
           " && !b.disabled); if (!button) return false; button.click(); return true;";
}

std::string add_source(const std::filesystem::path& folder) {
    return "const form = document.querySelector('#selka-profile-home .slp-form'); if (!form) return false;"
           "form.querySelector('input').value = " +
           json(folder.string()).dump() + "; form.requestSubmit(); return true;";
}

bool has_button(const json& home, std::string_view label) {
    for (const auto& text : home["buttons"])
        if (text == label) return true;
    return false;
}

class LifeProfileWindow : public test::PageWindow {
protected:
    LifeProfileWindow() : PageWindow("selka-life-profile") {}
};

TEST_F(LifeProfileWindow, AllowsReadingAddsAFolderCollectsAndShowsTheReadingWithItsSource) {
    const std::filesystem::path folder = user_->home() / "notes";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.md") << "My name: Robin\n";

    open_window();
    json home = page_when(kHome, [](const json& h) {
        return h["idle"] == true && has_button(h, "Allow selected local reading");
    });
    EXPECT_EQ(home["mounted"], (json{{"home", 1}, {"life", 1}, {"work", 1}, {"clocks", 1}, {"week", true}}))
        << home;
    ASSERT_TRUE(has_button(home, "Allow selected local reading")) << home;

    ASSERT_EQ(page(click("Allow selected local reading")), true);
    home = page_when(kHome,
                     [](const json& h) { return h["idle"] == true && has_button(h, "Stop local reading"); });
    ASSERT_TRUE(has_button(home, "Stop local reading")) << home;

    ASSERT_EQ(page(add_source(folder)), true);
    home = page_when(kHome, [](const json& h) { return h["idle"] == true && h["sources"] == 1; });
    ASSERT_EQ(home["sources"], 1) << home;

    ASSERT_EQ(page(click("Scrub selected local data")), true);
    home = page_when(kHome, [](const json& h) { return h["idle"] == true && !h["readings"].empty(); });
    ASSERT_FALSE(home["readings"].empty()) << home;
    EXPECT_EQ(home["readings"][0], (json{{"title", "Robin"}, {"source", "Local reading · notes"}})) << home;
    EXPECT_EQ(home["error"], "") << home;

    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        page("document.getElementById('selka-profile-home').scrollIntoView(); await new Promise((r) => "
             "requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        test::pump_pending();
        EXPECT_TRUE(test::save_screenshot(std::filesystem::path(pictures) / "selka-life-profile.png"));
    }
}

// The owner has begun the next path when a request redraws the view (on a busy computer
// an answer lands between keystrokes): the field keeps its text, focus and caret, so
// "Add selected source" takes everything typed.
TEST_F(LifeProfileWindow, AddTakesThePathTypedAcrossARedraw) {
    const std::filesystem::path notes = user_->home() / "notes";
    const std::filesystem::path documents = user_->home() / "Documents";
    for (const auto& folder : {notes, documents})
        std::filesystem::create_directories(folder);

    open_window();
    json home = page_when(kHome, [](const json& h) {
        return h["idle"] == true && has_button(h, "Allow selected local reading");
    });
    ASSERT_EQ(page(click("Allow selected local reading")), true);
    home = page_when(kHome,
                     [](const json& h) { return h["idle"] == true && has_button(h, "Stop local reading"); });
    ASSERT_EQ(page(add_source(notes)), true);
    home = page_when(kHome, [](const json& h) { return h["idle"] == true && h["sources"] == 1; });
    ASSERT_EQ(home["sources"], 1) << home;

    // The owner is on Home, where the field is drawn and can hold the focus.
    set_setup_aside();
    ASSERT_EQ(page("for (const view of document.querySelectorAll('#stage > section')) {"
                   "  view.hidden = view.id !== 'view-realm'; view.inert = view.id !== 'view-realm'; }"
                   "document.getElementById('context-home').click();"
                   "return document.querySelector('#selka-profile-home .slp-form "
                   "input').getClientRects().length > 0;"),
              true);

    const std::string typed = documents.string();
    const std::string first = typed.substr(0, typed.size() - 6);
    // Typed so far: all but the last six characters, the caret at the end.
    ASSERT_EQ(page("const field = document.querySelector('#selka-profile-home .slp-form input');"
                   "field.focus(); field.value = " +
                   json(first).dump() +
                   ";"
                   "field.setSelectionRange(field.value.length, field.value.length);"
                   "field.dispatchEvent(new Event('input', { bubbles: true })); return true;"),
              true);
    ASSERT_EQ(page(click("Scrub selected local data")), true);
    home = page_when(kHome, [](const json& h) { return h["idle"] == true; });
    constexpr std::string_view kField = R"js(
        const field = document.querySelector('#selka-profile-home .slp-form input');
        return { value: field.value, focused: document.activeElement === field, caret: field.selectionStart };
    )js";
    EXPECT_EQ(page(kField), (json{{"value", first}, {"focused", true}, {"caret", first.size()}}));

    ASSERT_EQ(page("const field = document.activeElement; field.value += " +
                   json(typed.substr(first.size())).dump() +
                   "; field.dispatchEvent(new Event('input', { bubbles: true })); field.form.requestSubmit();"
                   "return true;"),
              true);
    home = page_when(kHome, [](const json& h) { return h["idle"] == true && h["sources"] == 2; });
    EXPECT_EQ(home["sources"], 2) << home;
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#selka-profile-home .slp-source'),"
                   " (s) => s.textContent).some((text) => text.includes('Documents'));"),
              true);
}

} // namespace
} // namespace selka
