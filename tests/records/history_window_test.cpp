// The conversation history controls in the real WebKitGTK window, mounted by the page
// controller, with the real dispatcher and SELKA_LOCAL_RECORDS_STORE naming an archive
// of thousands of finalized conversations: the controls load the catalogue, up opens the
// newest conversation, "Load next part of this conversation" shows its next part, and
// "Current conversation" returns to the live thread. A picture of the open conversation
// is kept.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "page_window_fixture.hpp"
#include "records/local_records_store.hpp"
#include "records_fixtures.hpp"
#include "selka_tree_paths.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

constexpr int kGeneratedConversations = 3000;
constexpr int kLongLines = 6000;
constexpr std::string_view kNewestStart = "2027-01-01T00:00:00Z";
// Two- and three-byte characters on every line, so the script cuts parts back to a
// character boundary.
constexpr std::string_view kLongLine = " Gespr\u00E4ch \u00B7 \u8A18\u9332 \u00B7 line\n";

// What the controls show: the position line, the notice, the parts on screen.
constexpr std::string_view kShown = R"js(
    const $ = (id) => document.getElementById(id);
    return {
      position: $('chat-history-position').textContent,
      notice: $('chat-history-notice').textContent,
      busy: $('chat-history-controls').getAttribute('aria-busy'),
      liveHidden: $('chat-history-live').hidden,
      loadHidden: $('chat-history-load').hidden,
      parts: document.querySelectorAll('#thread .records-file-page').length,
      conversation: document.querySelector('.conversation').dataset.currentConversationId || '',
    };
)js";

// The conversation's view, shown as the page controller shows it once the owner is in.
constexpr std::string_view kShowConversation = R"js(
    for (const view of document.querySelectorAll('#stage > section')) {
      view.hidden = view.id !== 'view-realm';
      view.inert = view.id !== 'view-realm';
    }
    document.body.dataset.selkaView = 'view-realm';
    document.getElementById('panel-selka').hidden = false;
    return true;
)js";

std::string long_text() {
    std::string text;
    for (int line = 0; line < kLongLines; ++line) {
        text += std::to_string(line);
        text += kLongLine;
    }
    return text;
}

class HistoryWindow : public test::PageWindow {
protected:
    HistoryWindow() : PageWindow("selka-history-window") {}
};

TEST_F(HistoryWindow, StepsIntoTheNewestFinalizedConversationReadsOnAndReturnsLive) {
    test::TempDir archive("selka-history-window-archive");
    const std::string newest = test::conversation_id_of('e');
    test::write_records_archive(
        archive.path(), Json{{"snapshot_id", "snap-history-window"},
                             {"captured_at_utc", "2027-02-01T00:00:00Z"},
                             {"conversations", Json::array({Json{{"conversation_id", newest},
                                                                 {"start_utc", std::string(kNewestStart)},
                                                                 {"text", long_text()}}})},
                             {"generate", Json{{"count", kGeneratedConversations}}}});
    user_->env().set(kRecordsStoreEnvironment, archive.path().string());
    open_window();
    ASSERT_NO_FATAL_FAILURE(set_setup_aside());
    ASSERT_EQ(page(kShowConversation), json(true));

    const std::string total = std::to_string(kGeneratedConversations + 1);
    const std::string catalogued =
        "Current conversation \xC2\xB7 " + total + " finalized RECORDS files available";
    struct Step {
        std::string name;
        std::string press; // a script that presses one control, false while it is not there
        std::string position;
        int parts;
        bool live_hidden;
    };
    const Step steps[] = {
        {"load the catalogue", "document.getElementById('chat-history-load').click(); return true;",
         catalogued, 0, true},
        {"up opens the newest", "document.getElementById('chat-history-up').click(); return true;",
         "RECORDS conversation " + total + " of " + total + " \xC2\xB7 " + std::string(kNewestStart), 1,
         false},
        {"read the next part",
         "const next = [...document.querySelectorAll('#thread .records-file-more')].find((b) => "
         "b.textContent === "
         "'Load next part of this conversation'); if (!next) return false; next.click(); return true;",
         "RECORDS conversation " + total + " of " + total + " \xC2\xB7 " + std::string(kNewestStart), 2,
         false},
        {"return live", "document.getElementById('chat-history-live').click(); return true;", catalogued, 0,
         true},
    };
    for (const Step& step : steps) {
        // A control is pressed once it is on the page; the press answers false until then.
        json pressed = page_when(step.press, [](const json& answer) { return answer == json(true); });
        ASSERT_EQ(pressed, json(true)) << step.name << ": " << page(kShown);
        json shown = page_when(kShown, [&](const json& now) {
            return now["busy"] == "false" && now["position"] == step.position && now["parts"] == step.parts;
        });
        EXPECT_EQ(shown["position"], step.position) << step.name << ": " << shown;
        EXPECT_EQ(shown["parts"], step.parts) << step.name;
        EXPECT_EQ(shown["notice"], "") << step.name;
        EXPECT_EQ(shown["liveHidden"], step.live_hidden) << step.name;
        EXPECT_EQ(shown["loadHidden"], true) << step.name;
        if (step.parts > 0) {
            EXPECT_EQ(shown["conversation"], newest) << step.name;
        }
        if (step.parts == 2) {
            // The picture of an open finalized conversation, two parts on screen.
            page("await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => "
                 "requestAnimationFrame(r))); return true;");
            test::pump_pending();
            const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
            const std::filesystem::path dir = pictures != nullptr ? pictures : SELKA_HISTORY_PICTURES;
            std::filesystem::create_directories(dir);
            EXPECT_TRUE(test::save_screenshot(dir / "selka-history-finalized-conversation.png"));
        }
    }
}

} // namespace
} // namespace selka
