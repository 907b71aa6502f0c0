// The page controller in the real WebKitGTK window, with the application's dispatcher
// and managed state on a fresh HOME: the owner pairs this computer with the stand-in
// Manor on 127.0.0.1:7433 by clicking through the pairing screen, and the realm shows
// once the Manor approves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"
#include "support/standin_process.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;

// What the owner sees of the pairing: the view, the status line and the screen's parts.
constexpr std::string_view kScreen = R"js(
    const visible = (id) => !document.getElementById(id).hidden;
    const problem = document.getElementById('pair-problem');
    return {
      view: document.body.dataset.selkaView || null,
      label: document.getElementById('conn').textContent,
      who: visible('pair-who'),
      manor: document.getElementById('who-id').textContent,
      wait: visible('pair-wait'),
      code: document.getElementById('pair-code').textContent,
      problem: problem.hidden ? null : problem.textContent,
    };
)js";

class RealmWindow : public test::HubPageWindow {
protected:
    json screen() { return page(kScreen); }

    // Pumps until `done` holds for what the page shows; the last screen either way.
    template <typename Done>
    json screen_when(Done done) {
        return page_when(kScreen, done);
    }
};

TEST_F(RealmWindow, PairsByClicksAndShowsTheRealmOnceTheManorApproves) {
    auto started = test::StandinProcess::start(
        {.module = "manor", .port = 7433, .extra_args = {"--state", (user_->root() / "manor").string()}});
    ASSERT_TRUE(started) << started.error();
    manor_.emplace(std::move(*started));

    json first = screen_when([](const json& s) { return s["view"] == "view-pair"; });
    ASSERT_EQ(first["view"], "view-pair") << first;
    EXPECT_EQ(first["label"], "Not paired");

    // Before this computer's setup is complete, the Manor is not even asked.
    click("btn-local-manor");
    click("btn-ask");
    json unfinished = screen_when([](const json& s) { return !s["problem"].is_null(); });
    EXPECT_EQ(unfinished["problem"], "Finish this computer's setup before checking the Manor.");

    Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
    ASSERT_TRUE(save_core_record(app_->handle().state().get<CoreSetup>().dir, core));

    click("btn-ask");
    json asked = screen_when([](const json& s) { return s["who"] == true; });
    ASSERT_EQ(asked["who"], true) << asked;
    EXPECT_FALSE(asked["manor"].get<std::string>().empty());
    EXPECT_TRUE(asked["problem"].is_null());

    click("btn-pair");
    json waiting = screen_when([](const json& s) { return s["wait"] == true; });
    ASSERT_EQ(waiting["wait"], true) << waiting;
    EXPECT_EQ(waiting["label"], "Waiting for approval");
    std::string code = waiting["code"].get<std::string>();
    EXPECT_EQ(code.size(), 6U) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;

    control("pairings/approve", json::object());
    // The realm opens at "Checking Manor", then reads the workspace and the first poll.
    json realm =
        screen_when([](const json& s) { return s["view"] == "view-realm" && s["label"] == "Manor ready"; });
    EXPECT_EQ(realm["view"], "view-realm") << realm;
    EXPECT_EQ(realm["label"], "Manor ready");
    EXPECT_EQ(invoke("app_state")["conn"], "Connected");
}

} // namespace
} // namespace selka
