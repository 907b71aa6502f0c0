#pragma once

// The weather card's window fixture: the real page, dispatcher and module host over the
// test catalogue laid beside the test program (the weather service's test build, which
// reaches the forecast host at the HTTPS stand-in), setup completed through the page and
// the weather module started by the owner's "Start module".

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "modules/core_bundle_status.hpp"
#include "modules/module_host.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "weather/forecast_peer.hpp"

namespace selka::test {

// The service's first answer waits for the program to load, however long a loaded
// machine takes; the exchange's real limits are its own tests' concern.
inline constexpr skyweave::RequestLimits kPatientLimits{std::chrono::seconds(60), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kServiceDeadline{180};

// What the weather slot shows: the registry's status line and button, the card and the
// open dialog.
inline constexpr std::string_view kSlot = R"js(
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

class WeatherCardWindow : public PageWindow {
protected:
    explicit WeatherCardWindow(std::string user_name = "selka-weather-card")
        : PageWindow(std::move(user_name)) {}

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

    json slot_when(bool (*done)(const json&), std::chrono::seconds limit = std::chrono::seconds(60)) {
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

} // namespace selka::test
