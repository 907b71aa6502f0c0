// The weather card in the real window: the real page, dispatcher and module host over the
// test catalogue laid beside this program (the weather service's test build, which
// reaches the forecast host at the HTTPS stand-in), setup completed through the page.
// The owner's clicks: "Start module" in the weather slot, "Turn on…", a ZIP code typed
// and found, "Berlin" typed and picked, saved; the card then shows the stand-in's
// reading and "Forecast" opens the dialog. The consent sentence names the host the
// sealed weather manifest declares. With the page in Hindi, the local profile's weather
// link opens the card's settings sheet.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "modules/core_bundle_status.hpp"
#include "modules/module_host.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "weather/forecast_peer.hpp"
#include "weather_card_window.hpp"
#include "x11_probe.hpp"

namespace selka::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The stand-in's current conditions: 21.5 degrees and code 2, as the service reads them.
constexpr std::string_view kStandinTemp = "22°";
constexpr std::string_view kStandinCondition = "Partly cloudy";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(WeatherCardWindow, StartTurnOnPickBerlinAndSaveShowsTheForecast) {
    json shown = start_weather_off();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(shown["state"], "off") << shown;
    ASSERT_EQ(shown["turnOn"], "Turn on…") << shown;
    ASSERT_EQ(page("document.querySelector('.lfw-card .lfw-turn-on').click(); return true;"), true);
    shown = page(kSlot);
    ASSERT_EQ(shown["dialog"], "Weather settings") << shown;

    // The sentence names the one host the sealed weather manifest declares.
    const json manifest = json::parse(
        read_text(std::filesystem::path(SELKA_WEATHER_CARD_CATALOGUE) / "selka.weather" / "module.json"));
    const std::string host = manifest.at("network_hosts").at(0).get<std::string>();
    const json consent = page("return document.querySelector('.lfw-dialog[open] .lfw-consent').textContent;");
    EXPECT_NE(consent.get<std::string>().find("are sent to " + host + ", at most once an hour."),
              std::string::npos)
        << consent;

    // A ZIP code typed finds its place in the postal file the sealed module ships; then
    // "Berlin" typed, and picked from the list.
    const auto type = [this](std::string_view text) {
        return page(std::string(R"js(
            const find = document.querySelector('.lfw-dialog[open] [name="place_find"]');
            find.focus();
            find.value = ')js") +
                    std::string(text) + R"js(';
            find.dispatchEvent(new Event('input', { bubbles: true }));
            return true;)js");
    };
    ASSERT_EQ(type("10001"), true);
    shown = slot_when([](const json& s) {
        return !s["options"].empty() && s["options"][0].get<std::string>().starts_with("10001");
    });
    ASSERT_FALSE(shown["options"].empty()) << shown;
    EXPECT_EQ(shown["options"][0], "10001 · New York, New York, United States") << shown;
    ASSERT_EQ(type("Berlin"), true);
    shown = slot_when([](const json& s) {
        return !s["options"].empty() && s["options"][0].get<std::string>().starts_with("Berlin");
    });
    ASSERT_FALSE(shown["options"].empty()) << shown;
    EXPECT_EQ(shown["options"][0], "Berlin, Germany") << shown;
    ASSERT_EQ(page(R"js(
        const option = document.querySelector('.lfw-dialog[open] .lfw-sugg [role="option"]');
        option.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
        document.querySelector('.lfw-dialog[open] .lfw-save').click();
        return true;)js"),
              true);

    shown = slot_when([](const json& s) { return s["state"] == "ok" || s["error"] != ""; }, kServiceDeadline);
    ASSERT_EQ(shown["state"], "ok") << shown;
    EXPECT_EQ(shown["dialog"], "") << shown;
    EXPECT_EQ(shown["temp"], kStandinTemp) << shown;
    EXPECT_EQ(shown["cond"], kStandinCondition) << shown;
    EXPECT_EQ(shown["place"], "Berlin") << shown;
    EXPECT_EQ(peer_.requests().size(), 1u) << "one forecast fetched";

    ASSERT_EQ(shown["forecast"], true) << shown;
    ASSERT_EQ(page("document.querySelector('.lfw-card .lfw-open').click(); return true;"), true);
    shown = page(kSlot);
    EXPECT_EQ(shown["dialog"], "Weather forecast") << shown;

    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        pump_pending();
        EXPECT_TRUE(save_screenshot(std::filesystem::path(pictures) / "selka-weather-card.png"));
    }
}

// The local profile's weather link on the page shown in Hindi: the link finds the
// card's settings button and sheet by the module's own marks, whose names the language
// layer has translated, and opens the sheet rather than the hint beside the slot.
TEST_F(WeatherCardWindow, TheProfileOpensTheSettingsSheetWithThePageInHindi) {
    const json shown = start_weather_off();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(shown["state"], "off") << shown;

    ASSERT_EQ(page("return window.SelkaI18n.setLanguage('hi');"), true);
    const json pressed = page_when(R"js(
        const words = window.SelkaI18n.t('Weather and forecast');
        const link = Array.from(document.querySelectorAll('#selka-profile-home button'))
          .find((b) => b.textContent === words && !b.disabled);
        if (link) link.click();
        return {words, pressed: Boolean(link)};)js",
                                   [](const json& p) { return p["pressed"] == true; });
    ASSERT_EQ(pressed["pressed"], true) << pressed;
    EXPECT_NE(pressed["words"], "Weather and forecast") << "the page is in Hindi";

    const json opened = page_when(R"js(
        const sheet = document.querySelector('dialog[open] [data-lfw-part="sheet"]');
        const hint = document.querySelector('.slp-page-hint');
        const dialog = sheet ? sheet.closest('dialog') : null;
        return {
          sheet: Boolean(sheet),
          hint: hint ? hint.textContent : null,
          named: dialog !== null && dialog.getAttribute('aria-label') === window.SelkaI18n.t('Weather settings'),
        };)js",
                                  [](const json& o) { return o["hint"] != nullptr || o["named"] == true; });
    EXPECT_EQ(opened, json::parse(R"({"sheet":true,"hint":null,"named":true})")) << opened;
}

} // namespace
} // namespace selka::test
