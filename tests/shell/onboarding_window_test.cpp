// The onboarding walk-through in the real WebKitGTK window, with the real dispatcher and
// the managed state of a clean user whose core setup is complete: the dialog opens by
// itself once setup reports completion, and the owner walks it to the end, allowing
// local reading and adding a folder on the way. Another process then reads the completed
// record, and "Your Selka" in a window opened later shows the finished walk-through.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "owner_command_fixture.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Set for the child process that reads the record back: where it writes its answer.
constexpr const char* kChildAnswerVariable = "SELKA_TEST_ONBOARDING_ANSWER";

// What the dialog shows: whether it is open, its screen, and its usable buttons.
constexpr std::string_view kDialog = R"js(
    const root = document.getElementById('selka-onboarding-root');
    const body = root.querySelector('.sob-body');
    const heading = root.querySelector('.sob-heading');
    const alert = root.querySelector('.sob-alert-text');
    return {
      open: !root.hidden && root.getAttribute('role') === 'dialog',
      busy: root.getAttribute('aria-busy') === 'true',
      phase: body ? body.dataset.phase : '',
      sub: body ? body.dataset.sub : '',
      heading: heading ? heading.textContent : '',
      error: alert ? alert.textContent : '',
      buttons: Array.from(root.querySelectorAll('button'), (b) => b.disabled ? '' : b.textContent).filter(Boolean),
      sources: Array.from(root.querySelectorAll('.sob-item-meta'), (item) => item.textContent),
      stageInert: document.getElementById('stage').inert,
    };
)js";

std::string click(std::string_view label) {
    return "const button = Array.from(document.querySelectorAll('#selka-onboarding-root button'))"
           ".find((b) => b.textContent === " +
           json(std::string(label)).dump() +
           " && !b.disabled); if (!button) return false; button.click(); return true;";
}

// Types into the field labelled `label` and submits its form.
std::string submit(std::string_view label, std::string_view value) {
    return "const label = Array.from(document.querySelectorAll('#selka-onboarding-root label')).find((l) => "
           "l.textContent === " +
           json(std::string(label)).dump() +
           "); if (!label) return false; const field = document.getElementById(label.htmlFor);"
           "field.value = " +
           json(std::string(value)).dump() + "; field.form.requestSubmit(); return true;";
}

// The core setup view sends its completion by itself once it reads the seeded state; a
// page without that view gets the same event from the test.
constexpr std::string_view kCoreComplete =
    "if (!window.SelkaCoreSetup) document.dispatchEvent(new CustomEvent('selka:core-complete', "
    "{ detail: { core: null } })); return true;";

bool has_button(const json& dialog, std::string_view label) {
    for (const auto& text : dialog["buttons"])
        if (text == label) return true;
    return false;
}

class OnboardingWindow : public test::PageWindow {
protected:
    OnboardingWindow() : PageWindow("selka-onboarding") {}

    // Core setup completed by an earlier run, before the window opens.
    void seed_core_setup() {
        shell::AppHandle app = shell::AppHandle::detached();
        ASSERT_TRUE(prepare_managed_state(app.state(), data_dir_));
        Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
        auto saved = save_core_record(app.state().get<CoreSetup>().dir, core);
        ASSERT_TRUE(saved) << saved.error();
    }

    // The dialog once it is idle on `phase`/`sub`.
    json idle_on(std::string_view phase, std::string_view sub) {
        return page_when(kDialog, [&](const json& d) {
            return d["open"] == true && d["busy"] == false && d["phase"] == phase && d["sub"] == sub;
        });
    }

    // One action and the screen it leads to.
    void step(const std::string& action, std::string_view phase, std::string_view sub) {
        ASSERT_EQ(page(action), true) << action;
        json dialog = idle_on(phase, sub);
        ASSERT_EQ(dialog["sub"], sub) << action << ": " << dialog;
        EXPECT_EQ(dialog["error"], "") << dialog;
    }
};

TEST_F(OnboardingWindow, OpensAfterSetupIsWalkedToCompletionAndShowsDoneLater) {
    const fs::path folder = user_->home() / "notes";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.md") << "My name: Robin\n";
    seed_core_setup();

    open_window();
    ASSERT_EQ(page(kCoreComplete), true);
    json dialog = idle_on("machine", "identity");
    ASSERT_EQ(dialog["open"], true) << dialog;
    EXPECT_EQ(dialog["heading"], "Welcome home. Let's meet this computer.") << dialog;
    EXPECT_EQ(dialog["stageInert"], true) << dialog;

    step(click("Continue"), "selka", "meet");
    step(click("Skip this whole section"), "intelligence", "I-00");
    step(click("Skip this whole section"), "mail", "main");
    step(click("Skip this whole section"), "you", "welcome");
    ASSERT_EQ(page(click("Not now")), true);
    step(click("Continue"), "you", "profile");
    step(click("Allow local profile"), "you", "profile");
    step(submit("Full path of a file or folder", folder.string()), "you", "profile");
    dialog = page(kDialog);
    ASSERT_EQ(dialog["sources"], json::array({folder.string()})) << dialog;
    step(click("Continue"), "people", "main");
    step(click("Skip this whole section"), "trust", "main");
    step(click("Skip this whole section"), "welcome", "review");
    step(click("Save these local preferences"), "welcome", "settle");

    // The eight-second pause: "Open Selka" waits for it.
    dialog = page_when(kDialog, [](const json& d) { return has_button(d, "Open Selka"); });
    ASSERT_TRUE(has_button(dialog, "Open Selka")) << dialog;
    const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
    const fs::path dir = pictures != nullptr ? pictures : SELKA_ONBOARDING_PICTURES;
    fs::create_directories(dir);
    test::pump_pending();
    EXPECT_TRUE(test::save_screenshot(dir / "selka-onboarding.png"));
    ASSERT_EQ(page(click("Open Selka")), true);
    dialog = page_when(kDialog, [](const json& d) { return d["open"] == false; });
    EXPECT_EQ(dialog["open"], false) << dialog;
    EXPECT_EQ(dialog["stageInert"], false) << dialog;
    close_window();

    // Another process on the same HOME reads the completed record.
    const fs::path answer_file = user_->root() / "child-answer.json";
    const std::string command = std::string(kChildAnswerVariable) + "='" + answer_file.string() + "' '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=OnboardingChild.AnswersTheStoredRecord >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const json child = json::parse(test::read_file(answer_file));
    EXPECT_EQ(child["completed"], true) << child;
    EXPECT_EQ(child["phase"], "welcome") << child;
    EXPECT_EQ(child["preferences"]["profile_permission"], "ALLOW") << child;
    EXPECT_EQ(child["preferences"]["human_intro"], "NOT_NOW") << child;

    // Later, "Your Selka" shows the finished walk-through.
    open_window();
    ASSERT_EQ(page("document.getElementById('selka-onboarding-open').click(); return true;"), true);
    dialog = idle_on("welcome", "done");
    EXPECT_EQ(dialog["heading"], "Welcome home.") << dialog;
    EXPECT_TRUE(has_button(dialog, "Review preferences")) << dialog;
    EXPECT_TRUE(has_button(dialog, "Open Selka")) << dialog;
}

// What the review and the notes of a screen say: the summary's terms and values, and
// every status note.
constexpr std::string_view kSaid = R"js(
    const root = document.getElementById('selka-onboarding-root');
    const summary = {};
    for (const term of root.querySelectorAll('.sob-summary dt'))
      summary[term.textContent] = term.nextElementSibling ? term.nextElementSibling.textContent : null;
    return {
      summary,
      notes: Array.from(root.querySelectorAll('.sob-note[role="status"]'), (note) => note.textContent),
      status: Array.from(root.querySelectorAll('.sob-status'), (line) => line.textContent),
    };
)js";

// "He" chosen for Selka: the screens after the choice speak of him; "Let Selka figure
// it out" says what it chose where it lands; the profile's permission and its read are
// words, and the review counts the folder added and names the trust choice.
TEST_F(OnboardingWindow, SpeaksOfSelkaAsChosenAndSummarisesWhatWasGiven) {
    const fs::path folder = user_->home() / "notes";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.md") << "My name: Robin\n";
    seed_core_setup();

    open_window();
    ASSERT_EQ(page(kCoreComplete), true);
    idle_on("machine", "identity");
    step(click("Continue"), "selka", "meet");
    step(click("Continue"), "selka", "identity");
    ASSERT_EQ(page(click("He")), true);
    step(click("Continue"), "selka", "protection");
    step(click("Continue"), "intelligence", "I-00");

    step(click("Let Selka figure it out"), "mail", "main");
    json said = page(kSaid);
    EXPECT_EQ(said["notes"],
              json::array({"Careful defaults: one worker at a time, a 30-second task limit, and "
                           "Selka asks first."}))
        << said;

    step(click("Skip this whole section"), "you", "welcome");
    EXPECT_EQ(page(kDialog)["heading"], "He would like to welcome you, too.");
    ASSERT_EQ(page(click("Yes, let’s meet")), true);
    step(click("Continue"), "you", "main");
    step(click("Continue"), "you", "about");
    EXPECT_EQ(page(kDialog)["heading"], "A little about his human.");
    step(click("Continue"), "you", "profile");
    EXPECT_EQ(page(kSaid)["status"], json::array({"Local reading · Not chosen yet"}));
    step(click("Allow local profile"), "you", "profile");
    EXPECT_EQ(page(kSaid)["status"], json::array({"Local reading · Allowed"}));
    // The form says which notes the reading understands.
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#selka-onboarding-root .sob-text'))"
                   ".some((p) => p.textContent.includes('\u201cMy name: Robin\u201d'));"),
              true);
    step(submit("Full path of a file or folder", folder.string()), "you", "profile");
    step(click("Scrub selected local data"), "you", "profile");
    EXPECT_EQ(page(kSaid)["notes"], json::array({"Selected local data read again."}));
    step(click("Continue"), "people", "main");
    step(click("Skip this whole section"), "trust", "main");
    EXPECT_EQ(page(kDialog)["heading"], "How much should Selka do on his own?");
    step(click("Skip this whole section"), "welcome", "review");
    said = page(kSaid);
    EXPECT_EQ(said["summary"]["Local profile sources"], "1") << said;
    EXPECT_EQ(said["summary"]["Trust"], "Ask me first") << said;
}

// While the page lags, a press into "Where you are" reaches the page before the last
// keys of the name typed ahead of it: the name keeps every key typed before the press,
// and the place gets the keys typed after it.
TEST_F(OnboardingWindow, KeysTypedBeforeAPressIntoTheNextFieldStayInTheirField) {
    seed_core_setup();
    open_window();
    ASSERT_EQ(page(kCoreComplete), true);
    idle_on("machine", "identity");
    step(click("Continue"), "selka", "meet");
    step(click("Skip this whole section"), "intelligence", "I-00");
    step(click("Skip this whole section"), "mail", "main");
    step(click("Skip this whole section"), "you", "welcome");
    ASSERT_EQ(page(click("Yes, let’s meet")), true);
    step(click("Continue"), "you", "main");

    const auto field_of = [](std::string_view label) {
        return "Array.from(document.querySelectorAll('#selka-onboarding-root label')).find((l) => "
               "l.textContent === " +
               json(std::string(label)).dump() + ").control";
    };
    const std::string name = "Robin Example";
    const std::string place = "Lisbon";
    const json typed = type_press_type(field_of("Your name"), name, field_of("Where you are"), place);
    EXPECT_EQ(typed, (json{{"from", name}, {"to", place}, {"focused", true}}));
}

// Run only as the child process of the test above.
TEST(OnboardingChild, AnswersTheStoredRecord) {
    const char* answer_file = std::getenv(kChildAnswerVariable);
    if (answer_file == nullptr) GTEST_SKIP() << "run by OpensAfterSetupIsWalkedToCompletionAndShowsDoneLater";
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config_home, nullptr);
    shell::AppHandle app = shell::AppHandle::detached();
    ASSERT_TRUE(prepare_managed_state(app.state(), fs::path(config_home) / "org.ormin.selka.sprig"));
    test::CommandReply reply = test::call_request_command("selka_onboarding", app, json{{"op", "get"}});
    ASSERT_TRUE(reply.resolved) << reply.value;
    std::ofstream(answer_file) << reply.value["data"].dump();
}

} // namespace
} // namespace selka
