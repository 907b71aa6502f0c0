// Core setup taken to COMPLETE from the application's page in the real window, with the
// real dispatcher and the managed state of the setup step over the shipped modules (this
// program runs from the application's own folder, so its resource directory is the
// application's): a page script sends the setup requests, lists the modules and starts
// the clocks module, as the setup view does. With the page in Hindi, the local profile's
// clocks link opens the clocks module's picker.
#include <gtest/gtest.h>

#include "page_window_fixture.hpp"

namespace selka::test {
namespace {

class ModuleSetupWindow : public PageWindow {
protected:
    ModuleSetupWindow() : PageWindow("selka-module-setup") {}
};

// Defines `completeSetup()`: the setup view's requests in order, answering the phases
// they reported or the first refusal.
constexpr std::string_view kCompleteSetup = R"JS(
    const completeSetup = async () => {
      const requests = [
        {action: 'status'},
        {action: 'check_machine'},
        {action: 'configure_array', mode: 'LOCAL_ONLY', devices: []},
        {action: 'prepare_bundled'},
        {action: 'accept_disclosures', acknowledged: true},
        {action: 'complete'},
      ];
      const phases = [];
      for (const request of requests) {
        const answer = await window.__SELKA_SHELL__.invoke('selka_core_request', {request});
        if (!answer.ok) return {refused: request.action, error: answer.error};
        phases.push(answer.core.phase);
      }
      return {phases};
    };
)JS";

constexpr std::string_view kSetupScript = R"JS(
    const shell = window.__SELKA_SHELL__;
    window.__modulesChanged = 0;
    await shell.listen('selka-modules-changed', () => { window.__modulesChanged += 1; });
    const setup = await completeSetup();
    if (setup.refused) return setup;
    const phases = setup.phases;
    const views = (list) => list.modules.map((m) => ({id: m.module_id, verified: m.hash_verified,
                                                     state: m.state, bound: m.permissions_bound}));
    const before = views(await shell.invoke('selka_modules_list', {}));
    let started;
    try {
      await shell.invoke('selka_module_transition', {moduleId: 'selka.clocks', state: 'READY'});
      started = 'resolved';
    } catch (text) {
      started = String(text);
    }
    const after = views(await shell.invoke('selka_modules_list', {}));
    return {phases, before, started, after};
)JS";

TEST_F(ModuleSetupWindow, APageScriptCompletesSetupAndStartsTheClocks) {
    open_window();
    const json result = page(std::string(kCompleteSetup) + std::string(kSetupScript));
    ASSERT_FALSE(result.contains("refused")) << result.dump();
    EXPECT_EQ(result.at("phases"),
              json::parse(R"(["WELCOME","DEVICE_CHECKED","ARRAY_REVIEWED","ARRAY_REVIEWED",
                                                  "DISCLOSURES_ACCEPTED","COMPLETE"])"));
    EXPECT_EQ(result.at("before"), json::parse(R"([
        {"id":"selka.clocks","verified":true,"state":"AVAILABLE","bound":false},
        {"id":"selka.weather","verified":true,"state":"AVAILABLE","bound":false}])"));
    EXPECT_EQ(result.at("started"), "resolved");
    EXPECT_EQ(result.at("after"), json::parse(R"([
        {"id":"selka.clocks","verified":true,"state":"READY","bound":true},
        {"id":"selka.weather","verified":true,"state":"AVAILABLE","bound":false}])"));
    // Six setup requests and the transition each announced a change to the page; the
    // page's own setup view and review card ask setup questions of their own, which may
    // announce more.
    const json changes = page_when("return window.__modulesChanged;", [](const json& n) { return n >= 7; });
    EXPECT_GE(changes.get<int>(), 7);
}

// What the clocks slot and the page's dates show: the slot's status line and button,
// the week labels and the clocks' own control.
constexpr std::string_view kClocksSlot = R"JS(
    const slot = document.querySelector('[data-selka-module-slot="selka.clocks"]');
    const text = (found) => (found ? found.textContent : null);
    return {
      status: text(slot.querySelector('.selka-module-status-text')),
      button: text(slot.querySelector('.selka-module-action')),
      week: text(document.getElementById('lf-week')),
      now_week: text(document.getElementById('lf-now-week')),
      add: text(slot.querySelector('#lfk-add')),
    };
)JS";

// The clocks as the page shows them once loaded: no status, both week labels, the add
// button of a box with no chosen clocks.
bool clocks_shown(const nlohmann::json& slot) {
    return slot.at("status").is_null() && slot.at("add") == "+ World clocks" && slot.at("week").is_string() &&
           slot.at("week").get<std::string>().starts_with("Week ") && slot.at("now_week").is_string() &&
           slot.at("now_week").get<std::string>().find(" of ") != std::string::npos;
}

TEST_F(ModuleSetupWindow, TheClocksSlotStartsTheClocksAndTheyReturnAfterARestart) {
    open_window();
    const json setup = page(std::string(kCompleteSetup) + "return await completeSetup();");
    ASSERT_FALSE(setup.contains("refused")) << setup.dump();

    // Each setup request announced a change, so the slot follows without a reload.
    const json off =
        page_when(kClocksSlot, [](const json& slot) { return slot.at("status") == "Module is off"; });
    EXPECT_EQ(off.at("status"), "Module is off") << off.dump();
    EXPECT_EQ(off.at("button"), "Start module") << off.dump();
    EXPECT_TRUE(off.at("week").is_null()) << "no clocks before the owner starts them: " << off.dump();

    page(R"JS(
        document.querySelector('[data-selka-module-slot="selka.clocks"] .selka-module-action').click();
        return null;
    )JS");
    const json started = page_when(kClocksSlot, clocks_shown);
    EXPECT_TRUE(clocks_shown(started)) << started.dump();

    // A new host on the same registry root and a new page: the clocks come back unasked.
    close_window();
    open_window();
    const json restarted = page_when(kClocksSlot, clocks_shown);
    EXPECT_TRUE(clocks_shown(restarted)) << restarted.dump();
}

// The local profile's "More world clock settings" on the page shown in Hindi opens the
// clocks module's picker through the module's own mark on its button.
TEST_F(ModuleSetupWindow, TheProfileOpensTheClocksPickerWithThePageInHindi) {
    open_window();
    const json setup = page(std::string(kCompleteSetup) + "return await completeSetup();");
    ASSERT_FALSE(setup.contains("refused")) << setup.dump();
    page_when(kClocksSlot, [](const json& slot) { return slot.at("button") == "Start module"; });
    page(R"JS(
        document.querySelector('[data-selka-module-slot="selka.clocks"] .selka-module-action').click();
        return null;
    )JS");
    const json started = page_when(kClocksSlot, clocks_shown);
    ASSERT_TRUE(clocks_shown(started)) << started.dump();

    ASSERT_EQ(page("return window.SelkaI18n.setLanguage('hi');"), true);
    const json pressed = page_when(R"JS(
        const words = window.SelkaI18n.t('More world clock settings');
        const link = Array.from(document.querySelectorAll('#selka-profile-clocks button'))
          .find((b) => b.textContent === words);
        if (link) link.click();
        return {words, pressed: Boolean(link)};
    )JS",
                                   [](const json& p) { return p.at("pressed") == true; });
    ASSERT_EQ(pressed.at("pressed"), true) << pressed.dump();
    EXPECT_NE(pressed.at("words"), "More world clock settings") << "the page is in Hindi";

    const json opened =
        page_when(R"JS(
        const picker = document.getElementById('lfk-dialog');
        const hint = document.querySelector('.slp-page-hint');
        return {picker: Boolean(picker && picker.open), hint: hint ? hint.textContent : null};
    )JS",
                  [](const json& o) { return o.at("picker") == true || !o.at("hint").is_null(); });
    EXPECT_EQ(opened, json::parse(R"({"picker":true,"hint":null})")) << opened.dump();
}

} // namespace
} // namespace selka::test
