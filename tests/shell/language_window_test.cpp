// The language picker on the application's real page in the real WebKitGTK window, with
// the real dispatcher and the managed state the setup step registers: Arabic chosen in
// the picker turns the page's static lines and its text direction, and the window
// opened again on the same data directory comes back in Arabic.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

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
      stop: [text('#selka-kill'), SelkaI18n.t(document.getElementById('selka-kill').dataset.installed === 'false'
                                              ? 'STOP SWITCH NOT INSTALLED' : 'HOLD TO STOP SELKA')],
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

class LanguageWindow : public test::PageWindow {
protected:
    LanguageWindow() : PageWindow("selka-language") {}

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

// Picks a language as the owner does and, in the same turn of the page, reads every date
// and time the chrome shows beside what the chosen language's own formats give for the
// same moment: a switch redraws them at once, not at the next tick.
constexpr std::string_view kPickAndReadTimes = R"js(
    // Arabic writes its dates with Western digits, as the counts beside them are written.
    const tags = { en: 'en', zh: 'zh-Hans', hi: 'hi', es: 'es', ar: 'ar-u-nu-latn' };
    const code = args.code;
    document.querySelector(`#selka-language-picker [data-selka-language-pick="${code}"]`).click();
    const text = (id) => document.getElementById(id).textContent.trim();
    const now = new Date();
    const as = (options) => new Intl.DateTimeFormat(tags[code], options).format(now);
    const zones = Array.from(document.querySelectorAll('#lf-world .lfw-clock time'), (t) => t.title);
    return {
      language: window.SelkaI18n.language,
      seen: {
        time: text('lf-time'),
        barTime: text('lf-bar-time'),
        date: text('lf-date'),
        barDate: text('lf-bar-date'),
        monthYear: text('lf-now-date'),
        weekday: text('lf-home-day'),
        clocks: Array.from(document.querySelectorAll('#lf-world .lfw-clock time'), (t) => t.textContent),
      },
      wanted: {
        time: as({ hour: 'numeric', minute: '2-digit' }),
        barTime: as({ hour: 'numeric', minute: '2-digit' }),
        date: as({ weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }),
        barDate: as({ weekday: 'short', month: 'short', day: 'numeric' }),
        monthYear: as({ month: 'long', year: 'numeric' }),
        weekday: as({ weekday: 'long' }),
        clocks: zones.map((timeZone) => new Intl.DateTimeFormat(tags[code], { hour: 'numeric', minute: '2-digit', timeZone })
                                          .format(now).replace(/\s+/g, '').toLowerCase()),
      },
    };
)js";

TEST_F(LanguageWindow, DatesAndTimesFollowEveryLanguageAtOnce) {
    open_window();
    // The page's clocks tick on the minute: a read that straddles one is read again.
    for (const char* code : {"zh", "ar", "es", "hi", "en"}) {
        json shown;
        for (int attempt = 0; attempt < 3; ++attempt) {
            shown =
                page(std::string("const args = { code: '") + code + "' };" + std::string(kPickAndReadTimes));
            if (shown["seen"] == shown["wanted"]) break;
        }
        ASSERT_EQ(shown["language"], code);
        EXPECT_EQ(shown["seen"], shown["wanted"]) << code;
        EXPECT_EQ(shown["seen"]["clocks"].size(), 6u) << code;
    }
}

} // namespace
} // namespace selka
