// Core setup taken to COMPLETE from the application's page in the real window, with the
// real dispatcher and the managed state of the setup step over the shipped modules (this
// program runs from the application's own folder, so its resource directory is the
// application's): a page script sends the setup requests, lists the modules and starts
// the clocks module, as the setup view does.
#include <gtest/gtest.h>

#include "page_window_fixture.hpp"

namespace selka::test {
namespace {

class ModuleSetupWindow : public PageWindow {
protected:
    ModuleSetupWindow() : PageWindow("selka-module-setup") {}
};

constexpr std::string_view kSetupScript = R"JS(
    const shell = window.__SELKA_SHELL__;
    window.__modulesChanged = 0;
    await shell.listen('selka-modules-changed', () => { window.__modulesChanged += 1; });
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
      const answer = await shell.invoke('selka_core_request', {request});
      if (!answer.ok) return {refused: request.action, error: answer.error};
      phases.push(answer.core.phase);
    }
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
    const json result = page(kSetupScript);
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
    // Six setup requests and the transition each announced a change to the page.
    const json changes = page_when("return window.__modulesChanged;", [](const json& n) { return n == 7; });
    EXPECT_EQ(changes, 7);
}

} // namespace
} // namespace selka::test
