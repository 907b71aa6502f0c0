// The module map in the real WebKitGTK window, with the real dispatcher over the shipped
// module catalogue laid beside this program: no page script mounts the map, so the test
// mounts it into a container of its own with the shell's invoke and listen. It shows
// both shipped modules with their evidence, held while setup is incomplete; once setup
// is complete and the clocks module is started through `selka_module_transition`, the
// registry's change event alone redraws the clocks card connected, with its circuit.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

// A container the page does not have, wide enough for the three-column map, and the map
// mounted in it with the page's own command call and event subscription.
constexpr std::string_view kMount = R"js(
    const host = document.createElement('section');
    host.className = 'module-map-test-host';
    host.style.position = 'fixed';
    host.style.inset = '0';
    host.style.zIndex = '5000';
    host.style.overflow = 'auto';
    host.style.background = '#050e1f';
    document.body.append(host);
    const shell = window.__SELKA_SHELL__;
    window.__moduleMap = window.SelkaModuleSkyweave.mount(host, { invoke: shell.invoke, listen: shell.listen });
    await window.__moduleMap.ready;
    return true;
)js";

// What the map shows of each module, and whether it is between readings.
constexpr std::string_view kShown = R"js(
    const view = document.querySelector('.module-map-test-host .selka-module-skyweave');
    const text = (node, selector) => (node.querySelector(selector) || {}).textContent || '';
    return {
      status: text(view, '.skw-status-line'),
      note: text(view, '.skw-status-note'),
      cards: Array.from(view.querySelectorAll('.skw-card'), (card) => ({
        id: card.dataset.moduleId,
        state: text(card, '.skw-card-state'),
        claim: text(card, '.skw-card-claim'),
        connected: card.dataset.connected,
        stages: Array.from(card.querySelectorAll('.skw-stage'), (stage) => stage.dataset.stage + ' ' + stage.dataset.status),
      })),
      circuits: Array.from(view.querySelectorAll('.skw-circuit'), (path) => ({
        id: path.dataset.moduleId,
        segments: (path.getAttribute('d').match(/[ML]/g) || []).join(''),
      })),
    };
)js";

const json* card_of(const json& shown, std::string_view id) {
    for (const json& card : shown["cards"])
        if (card["id"] == id) return &card;
    return nullptr;
}

class ModuleMapWindow : public test::PageWindow {
protected:
    ModuleMapWindow() : PageWindow("selka-module-map") {}
};

TEST_F(ModuleMapWindow, ShowsTheShippedModulesAndConnectsTheClocksOnceStarted) {
    open_window();
    ASSERT_EQ(page(kMount), true);
    json shown = page_when(kShown, [](const json& s) { return s["cards"].size() == 2; });
    // As the owner reads it: the English pack's plain wording of the view's source line.
    EXPECT_EQ(shown["status"], "Modules seen on this computer · 2 modules") << shown;
    EXPECT_EQ(shown["note"], "") << "the change event is subscribed: " << shown;

    // Before setup is complete the host holds both: sealed packages, nothing bound.
    for (std::string_view id : {"selka.clocks", "selka.weather"}) {
        const json* card = card_of(shown, id);
        ASSERT_NE(card, nullptr) << id << ": " << shown;
        EXPECT_EQ((*card)["state"], "Hold") << id << ": " << shown;
        EXPECT_EQ((*card)["claim"], "CORE_SETUP_INCOMPLETE") << id << ": " << shown;
        EXPECT_EQ((*card)["connected"], "false") << id << ": " << shown;
        EXPECT_EQ((*card)["stages"],
                  (json{"M00 NOT_OBSERVED", "M01 UNAVAILABLE", "M02 OBSERVED", "M03 NOT_OBSERVED",
                        "M04 NOT_OBSERVED", "M05 UNAVAILABLE", "M06 UNAVAILABLE", "M07 NOT_OBSERVED",
                        "M08 NOT_OBSERVED", "M09 NOT_OBSERVED", "M10 NOT_OBSERVED"}))
            << id << ": " << shown;
    }
    EXPECT_TRUE(shown["circuits"].empty()) << shown;

    complete_core_setup();
    const json started = page(
        invoke_script("selka_module_transition", json{{"moduleId", "selka.clocks"}, {"state", "READY"}}));
    ASSERT_TRUE(started.contains("answer")) << started;

    // Only the registry's event tells the map; the test asks for no refresh.
    shown = page_when(kShown, [](const json& s) {
        const json* clocks = card_of(s, "selka.clocks");
        return clocks != nullptr && (*clocks)["connected"] == "true" && !s["circuits"].empty();
    });
    const json* clocks = card_of(shown, "selka.clocks");
    ASSERT_NE(clocks, nullptr) << shown;
    EXPECT_EQ((*clocks)["state"], "Ready") << shown;
    EXPECT_EQ((*clocks)["claim"], "Verified package · bound permissions · running health") << shown;
    EXPECT_EQ((*clocks)["stages"],
              (json{"M00 NOT_OBSERVED", "M01 UNAVAILABLE", "M02 OBSERVED", "M03 NOT_OBSERVED", "M04 OBSERVED",
                    "M05 UNAVAILABLE", "M06 UNAVAILABLE", "M07 OBSERVED", "M08 NOT_OBSERVED",
                    "M09 NOT_OBSERVED", "M10 NOT_OBSERVED"}))
        << shown;
    EXPECT_EQ(shown["circuits"], (json{{{"id", "selka.clocks"}, {"segments", "MLLL"}}})) << shown;
    const json* weather = card_of(shown, "selka.weather");
    ASSERT_NE(weather, nullptr) << shown;
    EXPECT_EQ((*weather)["connected"], "false") << shown;

    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        page("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        test::pump_pending();
        EXPECT_TRUE(test::save_screenshot(std::filesystem::path(pictures) / "selka-module-map.png"));
    }
}

} // namespace
} // namespace selka
