// Recovered mail in the real WebKitGTK window, with the real dispatcher and the managed
// state the setup step registers on a clean user whose core setup is complete: the top
// bar's "Recovered mail" shows this platform's sentence and Escape returns to the view
// shown before; the page's own calls are held while the window is hidden and answered
// again once it is shown.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "shell/setup.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kPlatform = "Recovered mail is not available on this platform yet.";

// What the reader and the stage show.
constexpr std::string_view kReader = R"js(
    const host = document.getElementById('view-recovered-mail');
    const alert = host.querySelector('[role="alert"]');
    return {
      view: document.body.getAttribute('data-selka-view') || '',
      hidden: host.hidden,
      alert: alert ? alert.textContent : '',
      busy: host.querySelector('.recovered-mail-busy') !== null,
      list: host.querySelector('.recovered-mail-list') !== null,
      children: host.childElementCount,
    };
)js";

class RecoveredMailWindow : public test::PageWindow {
protected:
    RecoveredMailWindow() : PageWindow("selka-recovered-mail") {}

    void SetUp() override {
        PageWindow::SetUp();
        // Core setup completed by an earlier run, before the window opens.
        shell::AppHandle app = shell::AppHandle::detached();
        ASSERT_TRUE(prepare_managed_state(app.state(), data_dir_));
        auto saved =
            save_core_record(app.state().get<CoreSetup>().dir,
                             test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    }

    json recovered_mail_from_page() {
        json reply = page(invoke_script(
            "selka_recovered_mail",
            json{{"request",
                  {{"action", "list"}, {"offset", 0}, {"expected_view", nullptr}, {"selector", nullptr}}}}));
        return reply.contains("answer") ? reply["answer"] : reply;
    }
};

TEST_F(RecoveredMailWindow, TheTopBarOpensTheReaderWithThisPlatformsSentenceAndEscapeGoesBack) {
    const json before = page(kReader);
    ASSERT_NE(before["view"], "") << before;
    ASSERT_NE(before["view"], "view-recovered-mail") << before;

    ASSERT_EQ(page("document.getElementById('selka-open-recovered-mail').click(); return true;"), true);
    json reader = page_when(kReader, [](const json& r) { return r["alert"] != "" && r["busy"] == false; });
    EXPECT_EQ(reader["view"], "view-recovered-mail") << reader;
    EXPECT_EQ(reader["hidden"], false) << reader;
    EXPECT_EQ(reader["alert"], kPlatform) << reader;
    EXPECT_EQ(reader["list"], false) << reader;

    const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
    const fs::path dir = pictures != nullptr ? pictures : SELKA_MAIL_PICTURES;
    fs::create_directories(dir);
    // The web process paints on its own time: two frames after the sentence, it is on screen.
    ASSERT_EQ(page("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                   "return true;"),
              true);
    test::pump_pending();
    EXPECT_TRUE(test::save_screenshot(dir / "selka-recovered-mail.png"));

    // Escape where the focus is (the reader's heading), as a key press reaches the page.
    ASSERT_EQ(page("const target = document.activeElement; const focused = target.className;"
                   "target.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, "
                   "cancelable: true})); return focused;"),
              "recovered-mail-heading");
    reader = page_when(kReader, [&](const json& r) { return r["view"] == before["view"]; });
    EXPECT_EQ(reader["view"], before["view"]) << reader;
    EXPECT_EQ(reader["hidden"], true) << reader;
    EXPECT_EQ(reader["children"], 0) << reader;
}

TEST_F(RecoveredMailWindow, TheHiddenWindowIsHeldAndTheShownOneHearsThePlatform) {
    json answer = recovered_mail_from_page();
    EXPECT_EQ(answer["code"], "RECOVERED_PLATFORM_HELD") << answer;
    EXPECT_EQ(answer["message"], kPlatform) << answer;

    GtkWidget* window = GTK_WIDGET(test::find_window("main"));
    gtk_widget_hide(window);
    test::pump_pending();
    answer = recovered_mail_from_page();
    EXPECT_EQ(answer["code"], "RECOVERED_CUSTODY_HELD") << answer;
    EXPECT_EQ(answer["message"], "Recovered mail custody is held.") << answer;

    gtk_widget_show(window);
    test::pump_pending();
    answer = recovered_mail_from_page();
    EXPECT_EQ(answer["code"], "RECOVERED_PLATFORM_HELD") << answer;
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["schema"], "SELKA_RECOVERED_MAIL_VIEW_V1") << answer;
}

} // namespace
} // namespace selka
