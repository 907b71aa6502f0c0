// The Home greeting, the page chrome and the Today command overview in the real
// WebKitGTK window, with the real dispatcher and managed state: the owner's name from
// the throwaway user's owner profile, the stop gate from the real stop button, the six
// world clocks, and the overview mounted where the Home intelligence panel mounts it.
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

constexpr std::string_view kChrome = R"js(
    const text = (id) => document.getElementById(id).textContent;
    return {
      greeting: text('lf-greet'),
      chipHidden: document.getElementById('lf-user').hidden,
      chipName: text('lf-user-name'),
      chipInitial: text('lf-user-ic'),
      stop: text('lf-g-stop'),
      stopOk: document.getElementById('lf-g-stop').getAttribute('data-ok'),
      clocks: Array.from(document.querySelectorAll('#lf-world .lfw-clock time'), (t) => t.title),
      clockTimes: Array.from(document.querySelectorAll('#lf-world .lfw-clock time'), (t) => t.textContent !== ''),
    };
)js";

// As the Home intelligence panel mounts the overview: after the overview grid, with its
// two projections and no source connected.
constexpr std::string_view kMountOverview = R"js(
    const host = document.querySelector('#panel-today .selka-lf-main');
    const overview = host.querySelector('.selka-lf-overview');
    const handle = window.SelkaCommandToday.mount(document, {
      host, anchor: overview, after: overview, hooks: {},
      projectDesktop: () => ({ available: false }),
      projectProjects: () => ({ available: false, projects: [] }),
    });
    return {
      slots: Array.from(handle.root.querySelectorAll('.stc-fleet-card .stc-fleet-head strong'), (s) => s.textContent),
      fleet: handle.root.querySelector('.stc-today-grid .stc-card:last-child .stc-meta').textContent,
      placed: handle.root.previousElementSibling === overview,
    };
)js";

class TodayCommandWindow : public test::PageWindow {
protected:
    TodayCommandWindow() : PageWindow("selka-today-command") {}
};

TEST_F(TodayCommandWindow, GreetsTheOwnerAndShowsTheOverviewUnavailable) {
    const auto profile_dir = user_->data_home() / "selka";
    std::filesystem::create_directories(profile_dir);
    std::ofstream(profile_dir / "owner-profile.json") << R"({"display_name":"Ada Byron"})";

    open_window();
    json chrome = page_when(kChrome, [](const json& c) {
        return c["chipHidden"] == false && c["stop"] != "Checking" && c["clocks"].size() == 6;
    });
    const std::string greeting = chrome["greeting"];
    EXPECT_TRUE(greeting.ends_with(", Ada Byron.")) << chrome;
    EXPECT_TRUE(greeting.starts_with("Good ")) << chrome;
    EXPECT_EQ(chrome["chipName"], "Ada Byron") << chrome;
    EXPECT_EQ(chrome["chipInitial"], "A") << chrome;
    EXPECT_EQ(chrome["stop"], "Not installed") << chrome;
    EXPECT_EQ(chrome["stopOk"], "false") << chrome;
    EXPECT_EQ(chrome["clocks"], (json{"America/Los_Angeles", "America/New_York", "Europe/London",
                                      "Europe/Berlin", "Asia/Dubai", "Asia/Kolkata"}))
        << chrome;
    EXPECT_EQ(chrome["clockTimes"], (json{true, true, true, true, true, true})) << chrome;

    // As the owner reads them: the English pack's plain wording of the view's source lines.
    json overview = page(kMountOverview);
    json slots = json::array();
    for (int n = 1; n <= 9; ++n)
        slots.push_back("Device slot 0" + std::to_string(n));
    EXPECT_EQ(overview["slots"], slots) << overview;
    EXPECT_EQ(overview["fleet"], "The list of your devices is not connected.") << overview;
    EXPECT_EQ(overview["placed"], true) << overview;
}

} // namespace
} // namespace selka
