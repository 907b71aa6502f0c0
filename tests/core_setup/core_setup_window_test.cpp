// The core setup view in the real WebKitGTK window on a fresh HOME, with the real
// dispatcher and the managed state of the setup step. The program runs from the
// application's folder, so the setup step opens the real module host over the shipped
// catalogue: the owner walks setup to COMPLETE by the view's own buttons, the companion
// shows, and the pairing view's Ask reaches the stand-in Manor on 127.0.0.1:7433. Other
// cases put a scripted module host in ahead of the setup step's own: one lets a module
// arrive after setup and shows it in the review card, one fails, and the view says so.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/core_setup_fixtures.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "support/standin_process.hpp"
#include "x11_probe.hpp"

namespace selka::test {
namespace {

// What the owner sees of the setup view and the page around it.
constexpr std::string_view kSetupView = R"JS(
    const view = document.querySelector('#selka-core-root .scs-root');
    const text = (selector) => view && view.querySelector(selector) ? view.querySelector(selector).textContent : null;
    const review = document.getElementById('selka-module-review');
    return {
      role: view ? view.getAttribute('role') : null,
      modal: view ? view.getAttribute('aria-modal') : null,
      step: text('.scs-step'),
      alert: text('.scs-error'),
      facts: view ? Array.from(view.querySelectorAll('.scs-checks .scs-fact'), (n) => n.textContent) : [],
      entries: view ? Array.from(view.querySelectorAll('.scs-entry-name'), (n) => n.textContent) : [],
      notes: view ? Array.from(view.querySelectorAll('.scs-inventory > .scs-note'), (n) => n.textContent) : [],
      companion: view ? view.classList.contains('scs-companion') : false,
      heading: text('.scs-companion-heading'),
      held: [document.querySelector('body > header').inert, document.getElementById('stage').inert],
      completions: window.__coreCompletions || 0,
      review: review.hidden ? null : Array.from(review.querySelectorAll('h3, li, button'), (n) => n.textContent),
    };
)JS";

// Counts the view's completion events from here on.
constexpr std::string_view kCountCompletions = R"JS(
    window.__coreCompletions = 0;
    document.addEventListener('selka:core-complete', () => { window.__coreCompletions += 1; });
    return true;
)JS";

class CoreSetupWindow : public PageWindow {
protected:
    CoreSetupWindow() : PageWindow("selka-core-setup-window") {}

    json view() { return page(kSetupView); }

    template <typename Done>
    json view_when(Done done) {
        return page_when(kSetupView, done);
    }

    // Presses the setup view's button with this text, once it is there and enabled.
    void press(const std::string& name) {
        const std::string body = "const b = Array.from(document.querySelectorAll('#selka-core-root button, "
                                 "#selka-module-review button'))"
                                 ".find((n) => n.textContent === " +
                                 json(name).dump() +
                                 "); if (!b || b.disabled) return false; b.click(); return true;";
        const json pressed = page_when(body, [](const json& done) { return done == true; });
        ASSERT_EQ(pressed, true) << name;
    }

    void click(std::string_view id) {
        page("document.getElementById(" + json(std::string(id)).dump() + ").click(); return true;");
    }

    // The owner's walk from the machine check to the companion, by the view's buttons.
    void walk_to_the_companion() {
        json shown = view_when([](const json& v) { return v["step"] == "Step 1 of 4"; });
        ASSERT_EQ(shown["role"], "dialog") << shown;
        EXPECT_EQ(shown["modal"], "true");
        EXPECT_EQ(shown["held"], json::parse("[true,true]"));
        page(kCountCompletions);
        press("Check this machine");
        shown = view_when([](const json& v) { return v["step"] == "Step 2 of 4"; });
        ASSERT_EQ(shown["step"], "Step 2 of 4") << shown;
        const json& facts = shown["facts"];
        EXPECT_NE(std::find(facts.begin(), facts.end(), "OS · linux"), facts.end()) << facts;
        EXPECT_NE(std::find(facts.begin(), facts.end(), "Display · x11"), facts.end()) << facts;
        press("Review this plan");
        shown = view_when([](const json& v) { return v["step"] == "Step 3 of 4" && !v["entries"].empty(); });
        ASSERT_FALSE(shown["entries"].empty()) << shown;
        page("document.querySelector('#selka-core-root .scs-check-box').click(); return true;");
        press("Accept disclosures");
        shown = view_when([](const json& v) { return v["step"] == "Step 4 of 4"; });
        ASSERT_EQ(shown["step"], "Step 4 of 4") << shown;
        press("Finish Core setup");
        shown = view_when([](const json& v) { return v["companion"] == true; });
        ASSERT_EQ(shown["role"], "complementary") << shown;
        EXPECT_EQ(shown["heading"], "Selka beside you");
        EXPECT_EQ(shown["completions"], 1);
    }

    // Ask on the pairing view reaches the stand-in Manor now that setup is complete.
    void ask_reaches_the_manor() {
        auto started = StandinProcess::start(
            {.module = "manor", .port = 7433, .extra_args = {"--state", (user_->root() / "manor").string()}});
        ASSERT_TRUE(started) << started.error();
        manor_.emplace(std::move(*started));
        click("btn-local-manor");
        click("btn-ask");
        const json who = page_when("return !document.getElementById('pair-who').hidden;",
                                   [](const json& shown) { return shown == true; });
        EXPECT_EQ(who, true);
    }

    void keep_picture(const std::string& name) {
        const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
        if (pictures == nullptr) return;
        EXPECT_TRUE(save_screenshot(std::filesystem::path(pictures) / name));
    }

    std::optional<StandinProcess> manor_;
};

TEST_F(CoreSetupWindow, TheOwnerCompletesSetupOnTheRealHostAndAskReachesTheManor) {
    open_window();
    keep_picture("selka-core-setup-dialog.png");
    ASSERT_NO_FATAL_FAILURE(walk_to_the_companion());
    keep_picture("selka-core-setup-companion.png");
    // The dialog's hold is lifted (the top bar comes back; the stage is the onboarding
    // walk-through's to hold next).
    const json shown = view();
    EXPECT_EQ(shown["held"][0], false) << shown;
    ASSERT_NO_FATAL_FAILURE(ask_reaches_the_manor());
}

// A module host the test scripts, registered before the setup step's own.
class ScriptedHostWindow : public CoreSetupWindow {
protected:
    void before_setup_step(shell::StateRegistry& registry) override { registry.manage(scripted_.modules); }

    ScriptedModules scripted_;
};

TEST_F(ScriptedHostWindow, AModuleShippedAfterSetupAppearsInTheReviewCard) {
    const Json clocks = module_record("selka.clocks", "1.0.0", Json::array({"clocks.local_store"}));
    scripted_.answer_list({clocks});
    open_window();
    ASSERT_NO_FATAL_FAILURE(walk_to_the_companion());
    ASSERT_NO_FATAL_FAILURE(ask_reaches_the_manor());

    // The weather module arrives with an update; the card shows it after the next change
    // the native side announces (each setup request announces one).
    scripted_.answer_list(
        {clocks, module_record("selka.weather", "1.0.0", Json::array({"weather.local_profile"}))});
    const json shown =
        page_when("await window.__SELKA_SHELL__.invoke('selka_core_request', {request: {action: 'status'}});"
                  "const review = document.getElementById('selka-module-review');"
                  "return review.hidden ? null : Array.from(review.querySelectorAll('h3, li, button'), (n) "
                  "=> n.textContent);",
                  [](const json& lines) { return lines.is_array(); });
    EXPECT_EQ(shown, json::parse(R"(["Weather",
        "Keeps your weather place and the last forecast on this computer.",
        "Review and set up weather"])"));
    keep_picture("selka-module-review.png");
}

TEST_F(ScriptedHostWindow, AHostWithoutItsModulesHoldsSetupAtTheBundledReview) {
    scripted_.answer_failure("CORE_BUNDLES_UNAVAILABLE");
    open_window();
    json shown = view_when([](const json& v) { return v["step"] == "Step 1 of 4"; });
    press("Check this machine");
    shown = view_when([](const json& v) { return v["step"] == "Step 2 of 4"; });
    press("Review this plan");
    shown = view_when([](const json& v) { return !v["alert"].is_null(); });
    EXPECT_EQ(shown["alert"],
              "Setup is held · Setup could not be checked. Your progress stays held; try again.");
    EXPECT_EQ(shown["held"], json::parse("[true,true]"));
    press("Retry setup status");
    shown = view_when([](const json& v) { return v["step"] == "Step 3 of 4"; });
    ASSERT_FALSE(shown["notes"].empty()) << shown;
    EXPECT_EQ(shown["notes"][0], "Bundled assets have not been verified yet.");
    press("Verify bundled modules");
    shown = view_when([](const json& v) { return !v["alert"].is_null(); });
    EXPECT_EQ(shown["alert"],
              "Setup is held · Setup could not be checked. Your progress stays held; try again.");
    keep_picture("selka-core-setup-held.png");
}

} // namespace
} // namespace selka::test
