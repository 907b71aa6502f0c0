// The language picker on the application's real page in the real WebKitGTK window, with
// the real dispatcher and the managed state the setup step registers: Arabic chosen in
// the picker turns the page's static lines and its text direction, and the window
// opened again on the same data directory comes back in Arabic.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;
using test::find_webview;
using test::pump_until;
using test::run_in_page;

// What the page shows of its language: the root's attributes, the picker's pressed
// button and a few static lines of the top bar and the pairing view, each beside the
// layer's own word for its source line.
constexpr std::string_view kLanguageProbe = R"js(
    const html = document.documentElement;
    const text = (selector) => document.querySelector(selector).textContent.trim();
    const pressed = Array.from(document.querySelectorAll('#selka-language-picker [aria-pressed="true"]'),
                               (button) => button.dataset.selkaLanguagePick);
    const lines = {
      ask: [text('#btn-ask'), SelkaI18n.t('Ask the Manor who it is')],
      stop: [text('#selka-kill'), SelkaI18n.t('HOLD TO STOP SELKA')],
      find: [text('#view-pair h1'), SelkaI18n.t('Find your Manor')],
      search: [document.querySelector('#lf-search').getAttribute('aria-label'),
               SelkaI18n.t('Search Selka conversations (Ctrl K)')],
    };
    return {
      language: SelkaI18n.language,
      lang: html.getAttribute('lang'),
      code: html.getAttribute('data-selka-lang'),
      direction: html.getAttribute('data-selka-dir'),
      rootDir: html.getAttribute('dir'),
      bodyDir: document.body.getAttribute('dir'),
      pressed,
      lines,
      wordmark: text('.brand-name'),
      arabicFace: document.fonts.check('16px "Noto Sans Arabic"', 'العربية'),
    };
)js";

class LanguageWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-language");
        user_->keep_display(display, bus);
        user_->env().set("LANGUAGE", "en_US");
        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
    }

    void TearDown() override { app_.reset(); }

    void open_window() {
        auto built = shell::Builder().invoke_handler(dispatch_invoke).build(shell_config_for(context_));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        auto prepared = prepare_managed_state(app_->handle().state(), data_dir_);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(open_main_window(*app_, context_, data_dir_));
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(test::wait_for_document(view_)) << "the main page did not finish loading";
    }

    // Everything the application held goes: its windows, their web contexts and the
    // managed state.
    void close_window() {
        app_.reset();
        view_ = nullptr;
        test::pump_pending();
    }

    json page(std::string_view body) {
        auto value = run_in_page(view_, body);
        EXPECT_TRUE(value) << value.error();
        return value ? json::parse(write_sorted_compact(*value)) : json();
    }

    // The page in Arabic: every probed line shows the Arabic pack's word, which is not
    // the English source and is written in Arabic letters.
    static void expect_arabic(const json& shown) {
        EXPECT_EQ(shown["language"], "ar");
        EXPECT_EQ(shown["lang"], "ar");
        EXPECT_EQ(shown["code"], "ar");
        EXPECT_EQ(shown["direction"], "rtl");
        EXPECT_TRUE(shown["rootDir"].is_null()) << "the window itself is never mirrored";
        EXPECT_TRUE(shown["bodyDir"].is_null());
        EXPECT_EQ(shown["pressed"], json::array({"ar"}));
        for (const auto& [name, pair] : shown["lines"].items()) {
            EXPECT_EQ(pair[0], pair[1]) << name;
            std::string text = pair[0].get<std::string>();
            // U+0600..U+06FF is D8 80 .. DB BF in UTF-8.
            bool arabic = false;
            for (std::size_t i = 0; i + 1 < text.size(); ++i)
                if (static_cast<unsigned char>(text[i]) >= 0xD8 &&
                    static_cast<unsigned char>(text[i]) <= 0xDB)
                    arabic = true;
            EXPECT_TRUE(arabic) << name << ": " << text;
        }
        EXPECT_EQ(shown["wordmark"], "ORMIN.SELKA") << "the wordmark is never translated";
        EXPECT_EQ(shown["arabicFace"], true) << "no installed face draws Arabic";
    }

    std::optional<test::IsolatedUser> user_;
    AppContext context_ = build_app_context(embedded_asset_set());
    std::optional<shell::App> app_;
    std::filesystem::path data_dir_;
    WebKitWebView* view_ = nullptr;
};

TEST_F(LanguageWindow, ArabicChosenInThePickerTurnsThePageAndComesBackWhenTheWindowOpensAgain) {
    open_window();
    json english = page(kLanguageProbe);
    ASSERT_EQ(english["language"], "en") << english;
    EXPECT_EQ(english["direction"], "ltr");
    EXPECT_EQ(english["pressed"], json::array({"en"}));
    EXPECT_EQ(english["lines"]["ask"][0], "Ask the Manor who it is");

    json clicked =
        page("document.querySelector('#selka-language-picker [data-selka-language-pick=\"ar\"]').click();"
             "return window.SelkaI18n.language;");
    ASSERT_EQ(clicked, "ar");
    expect_arabic(page(kLanguageProbe));

    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        page("await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => "
             "requestAnimationFrame(r))); return true;");
        test::pump_pending();
        EXPECT_TRUE(test::save_screenshot(std::filesystem::path(pictures) / "selka-language-arabic.png"));
    }

    close_window();
    open_window();
    expect_arabic(page(kLanguageProbe));
}

} // namespace
} // namespace selka
