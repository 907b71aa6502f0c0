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
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "weather/forecast_peer.hpp"
#include "x11_probe.hpp"

namespace selka::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The service's first answer waits for the program to load, however long a loaded
// machine takes; the exchange's real limits are its own tests' concern.
constexpr skyweave::RequestLimits kPatientLimits{60s, 60s};
constexpr auto kServiceDeadline = 180s;

// The stand-in's current conditions: 21.5 degrees and code 2, as the service reads them.
constexpr std::string_view kStandinTemp = "22°";
constexpr std::string_view kStandinCondition = "Partly cloudy";

// What the weather slot shows: the registry's status line and button, the card and the
// open dialog.
constexpr std::string_view kSlot = R"js(
    const slot = document.querySelector('[data-selka-module-slot="selka.weather"]');
    const card = slot.querySelector('.lfw-card');
    const text = (selector) => { const node = card && card.querySelector(selector); return node ? node.textContent : ''; };
    const action = slot.querySelector('.selka-module-action');
    const dialog = document.querySelector('.lfw-dialog[open]');
    return {
      status: slot.getAttribute('data-module-status') || '',
      action: action ? action.textContent : '',
      actionEnabled: !!action && !action.disabled,
      state: card ? card.getAttribute('data-lfw-state') : '',
      turnOn: text('.lfw-turn-on'),
      temp: text('.lfw-temp'),
      cond: text('.lfw-cond'),
      place: text('.lfw-place'),
      forecast: !!(card && card.querySelector('.lfw-open')),
      dialog: dialog ? dialog.getAttribute('aria-label') : '',
      options: dialog ? Array.from(dialog.querySelectorAll('.lfw-sugg [role="option"]'), (o) => o.textContent) : [],
      error: dialog && dialog.querySelector('.lfw-error') ? dialog.querySelector('.lfw-error').textContent : '',
    };
)js";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WeatherCardWindow : public PageWindow {
protected:
    WeatherCardWindow() : PageWindow("selka-weather-card") {}

    // The test build reads where to find the forecast host from its data folder, the
    // module's state directory, when it starts.
    void route_service_to_peer() {
        std::filesystem::path dir = data_dir_ / "skyweave";
        for (const char* part : {"modules", "selka.weather", "selka"}) {
            dir /= part;
            if (!std::filesystem::exists(dir)) make_dir(dir, 0700);
        }
        write_file(dir / "forecast-test.json",
                   json{{"ca_file", peer_.ca_file()}, {"port", peer_.port()}}.dump(), 0600);
    }

    void be_patient() {
        auto slot = app_->handle().state().get<Modules>().shared->lock();
        ASSERT_TRUE(slot && (*slot)->host) << "the module host did not open";
        dynamic_cast<RegistryModuleHost&>(*(*slot)->host->get()).request_limits = kPatientLimits;
    }

    json slot_when(bool (*done)(const json&), std::chrono::seconds limit = 60s) {
        json last;
        pump_until(
            [&] {
                last = page(kSlot);
                return done(last);
            },
            limit);
        return last;
    }

    // Setup completed through the page and the owner's "Start module" in the weather
    // slot; answers once the card shows weather off with its "Turn on…".
    json start_weather_off() {
        open_window();
        be_patient();
        if (HasFatalFailure()) return {};
        route_service_to_peer();
        complete_core_setup();
        if (HasFatalFailure()) return {};
        json shown = slot_when(
            [](const json& s) { return s["action"] == "Start module" && s["actionEnabled"] == true; });
        EXPECT_EQ(shown["action"], "Start module") << shown;
        if (HasFailure()) return shown;
        EXPECT_EQ(page("document.querySelector('[data-selka-module-slot=\"selka.weather\"] "
                       ".selka-module-action').click(); "
                       "return true;"),
                  true);
        return slot_when([](const json& s) { return s["turnOn"] != ""; }, kServiceDeadline);
    }

    ForecastPeer peer_;
};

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
