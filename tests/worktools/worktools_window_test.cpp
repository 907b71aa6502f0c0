// The commit list, the project explorer and the office command from the page in the
// real window, through the real dispatcher on the setup step's managed state: a
// throwaway home with three repositories (one broken), a relative HOME, and the office
// requests with core setup complete and a prepared "mimeapps.list".
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "worktools/commits.hpp"
#include "worktools/office_adapter.hpp"
#include "worktools_fixtures.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCallWorkTools = R"(
    const invoke = window.__SELKA_SHELL__.invoke;
    const settle = (p) => p.then((value) => ({ value }), (rejected) => ({ rejected }));
    return {
      commits: await settle(invoke('selka_recent_commits', {})),
      projects: await settle(invoke('selka_project_explorer', {})),
    };)";

// Each office request's value, or {"rejected": ...}; the repeated member is posted as the
// raw body, past the script API, to reach the shell's own reader.
constexpr std::string_view kCallOffice = R"(
    const invoke = window.__SELKA_SHELL__.invoke;
    const settle = (p) => p.then((value) => ({ value }), (rejected) => ({ rejected }));
    const repeated = await fetch('ipc://localhost/selka_office', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: '{"request":{"action":"defaults","action":"defaults"}}' });
    const repeatedAnswer = { status: repeated.status, body: await repeated.text() };
    const before = await settle(invoke('selka_office', { request: { action: 'state' } }));
    return {
      repeated: repeatedAnswer,
      before,
      defaults: await settle(invoke('selka_office', { request: { action: 'defaults' } })),
      after: await settle(invoke('selka_office', { request: ['state'] })),
      // Never where the desktop has LibreOffice: a test starts no office application.
      open: before.value && before.value.libreoffice.installed
        ? null : await settle(invoke('selka_office', { request: { action: 'open', suite: 'writer' } })),
    };)";

// The realm on screen with Work's Today board (the Office card) or its Projects board
// (the repository cards), and the side rail's "Recent commits" disclosure open.
constexpr std::string_view kShowWorkBoard = R"js(
    for (const view of document.querySelectorAll('#stage > section')) {
      view.hidden = view.id !== 'view-realm';
      view.inert = view.id !== 'view-realm';
    }
    document.getElementById('context-work').click();
    document.querySelector(`#nav-work [data-menu="${board}"]`).click();
    document.getElementById('commits-panel').closest('details').open = true;
    return document.querySelector(`[data-section="${board}"]`).hidden === false;
)js";

// What the three views show: their state marks, the strip's subjects, the cards'
// titles and branch chips, and the Office card's lines.
constexpr std::string_view kReadViews = R"js(
    const texts = (selector) => Array.from(document.querySelectorAll(selector), (node) => node.textContent.trim());
    const office = document.getElementById('selka-office');
    return {
      commits: document.getElementById('commits-panel').getAttribute('data-commits-state'),
      subjects: texts('#commits-panel .commits-list li b'),
      explorer: document.getElementById('selka-project-explorer').getAttribute('data-pex-state'),
      cards: texts('#selka-project-explorer .pex-title'),
      branches: texts('#selka-project-explorer .pex-branch'),
      officeBusy: office.getAttribute('data-office-busy'),
      officeStatus: texts('#selka-office .selka-office-status').join(''),
      officeText: office.textContent,
    };
)js";

class WorkToolsWindow : public test::PageWindow {
protected:
    WorkToolsWindow() : PageWindow("selka-worktools-window") {}
};

TEST_F(WorkToolsWindow, CommitsAndProjectsFromThePage) {
    const fs::path home = user_->home();
    test::repo_with_commits(home / "selka-one", 2, 1000);
    test::repo_with_commits(home / "selka-two", 1, 2000);
    fs::create_directories(home / "selka-broken" / ".git");
    open_window();

    json answers = page(kCallWorkTools);
    const json& commits = answers["commits"]["value"];
    EXPECT_EQ(commits["schema"], "ormin.selka.commits.v1") << answers.dump();
    EXPECT_EQ(commits["repos"], 3);
    EXPECT_EQ(commits["failed"], 0);
    ASSERT_EQ(commits["commits"].size(), 3U) << answers.dump();
    EXPECT_EQ(commits["commits"][0]["repo"], "selka-two");
    EXPECT_EQ(commits["commits"][0]["at"], 2000);
    EXPECT_EQ(commits["commits"][1]["subject"], "selka-one 1");

    const json& projects = answers["projects"]["value"];
    EXPECT_EQ(projects["failed"], 0) << answers.dump();
    ASSERT_EQ(projects["projects"].size(), 3U) << answers.dump();
    EXPECT_EQ(projects["projects"][0]["repo"], "selka-two");
    EXPECT_EQ(projects["projects"][0]["branch"], "main");
    EXPECT_EQ(projects["projects"][1]["latest"], 1001);
    EXPECT_EQ(projects["projects"][2]["repo"], "selka-broken");
    EXPECT_EQ(projects["projects"][2]["latest"], 0);
    EXPECT_EQ(projects["projects"][2]["branch"], nullptr);

    user_->env().set("HOME", "relative/home");
    answers = page(kCallWorkTools);
    EXPECT_EQ(answers["commits"]["rejected"], std::string(kNoHomeDirectory)) << answers.dump();
    EXPECT_EQ(answers["projects"]["rejected"], std::string(kNoHomeDirectory));
}

// The views themselves in the real page: the strip lists the commits newest first, the
// Projects board holds one card per repository with its branch, and the Office card
// shows what the adapter reports on this desktop.
TEST_F(WorkToolsWindow, TheStripTheCardsAndTheOfficeCardShowWhatTheCommandsRead) {
    const fs::path home = user_->home();
    test::repo_with_commits(home / "selka-one", 2, 1000);
    test::repo_with_commits(home / "selka-two", 1, 2000);
    open_window();
    auto saved = save_core_record(core_setup_in(data_dir_).dir,
                                  test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
    ASSERT_TRUE(saved) << saved.error();

    const std::string show_projects = "const board = 'work-projects';" + std::string(kShowWorkBoard);
    ASSERT_EQ(page(show_projects), true);
    json views = page_when(kReadViews, [](const json& v) {
        return v["commits"] == "live" && v["explorer"] == "live" && v["cards"].size() == 2U;
    });
    EXPECT_EQ(views["subjects"], json({"selka-two 0", "selka-one 1", "selka-one 0"})) << views.dump();
    // A card's title carries its branch chip.
    EXPECT_EQ(views["cards"], json({"selka-two main", "selka-one main"})) << views.dump();
    EXPECT_EQ(views["branches"], json({"main", "main"})) << views.dump();

    const std::string show_today = "const board = 'work-today';" + std::string(kShowWorkBoard);
    ASSERT_EQ(page(show_today), true);
    views = page_when(kReadViews, [](const json& v) { return v["officeBusy"] == "false"; });
    EXPECT_EQ(views["officeStatus"], "Choose an application when you want to work.") << views.dump();
    // LibreOffice's launch is verified only where it is installed.
    if (!fs::exists("/usr/lib/libreoffice/program/soffice.bin")) {
        EXPECT_NE(
            views["officeText"].get<std::string>().find("LibreOffice needs a verified local installation."),
            std::string::npos)
            << views.dump();
    }
    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        test::pump_pending();
        EXPECT_TRUE(test::save_screenshot(fs::path(pictures) / "selka-work-tools.png"));
    }
}

TEST_F(WorkToolsWindow, OfficeStateDefaultsAndOpenFromThePage) {
    const fs::path mimeapps = user_->config_home() / "mimeapps.list";
    const std::string prepared = "[Default Applications]\n"
                                 "application/msword=libreoffice-writer.desktop;\n"
                                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document="
                                 "libreoffice-writer.desktop;\n";
    test::write_text(mimeapps, prepared);
    open_window();
    auto saved = save_core_record(core_setup_in(data_dir_).dir,
                                  test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
    ASSERT_TRUE(saved) << saved.error();

    json answers = page(kCallOffice);
    EXPECT_EQ(answers["repeated"]["status"], 400) << answers.dump();
    EXPECT_NE(answers["repeated"]["body"].get<std::string>().find("action"), std::string::npos);

    const json& before = answers["before"]["value"];
    EXPECT_EQ(before["schema"], "SELKA_OFFICE_LOCAL_V1") << answers.dump();
    EXPECT_EQ(before["defaults"], json({{"word", true}, {"excel", false}, {"powerpoint", false}}));
    EXPECT_EQ(before["libreoffice"]["launch_verified"], false);

    EXPECT_EQ(answers["defaults"]["value"]["applied"], true) << answers.dump();
    EXPECT_EQ(answers["after"]["value"]["defaults"],
              json({{"word", true}, {"excel", true}, {"powerpoint", true}}));
    const std::string written = test::read_file(mimeapps);
    EXPECT_TRUE(written.starts_with(prepared)) << written;
    for (const char* type : {"application/vnd.ms-excel=", "application/vnd.ms-powerpoint=",
                             "presentationml.presentation=", "spreadsheetml.sheet="})
        EXPECT_NE(written.find(type), std::string::npos) << type;

    if (answers["before"]["value"]["libreoffice"]["installed"] == true)
        GTEST_SKIP() << "LibreOffice is installed here: the open step is not taken";
    EXPECT_EQ(answers["open"]["rejected"], std::string(kOfficeNotOpened)) << answers.dump();
}

} // namespace
} // namespace selka
