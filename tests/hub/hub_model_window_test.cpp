// The hub event model inside the real window: the application's own page with its
// dispatcher and the managed state the setup step registers, paired with the stand-in
// Manor. The page's own workspace snapshot and poll replies go through the model's
// stream cursor and conversation derivation in WebKitGTK's engine, the way the page
// controller uses them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::find_webview;
using test::pump_until;
using test::run_in_page;

// Reads the page's own snapshot and starts a stream cursor at it, as a valid snapshot
// does for the page controller.
constexpr std::string_view kStartFromSnapshot = R"(
    const reply = await window.__SELKA_SHELL__.invoke('workspace_snapshot', {});
    if (reply.ok !== true) return { reply };
    const workspace = reply.workspace;
    window.modelUnderTest = {
        cursor: window.OrminSelkaUI.createStreamCursor(workspace.subscription_id, workspace.stream_seq),
        thread: workspace.thread_heads[0].id,
        events: [],
    };
    return { last: window.modelUnderTest.cursor.last };
)";

// One poll through the cursor; only an accepted batch reaches the conversation.
constexpr std::string_view kPollOnce = R"(
    const held = window.modelUnderTest;
    const reply = await window.__SELKA_SHELL__.invoke('poll', { since: held.cursor.last });
    if (reply.ok !== true) return { reply };
    const batch = held.cursor.acceptBatch(reply.subscription_id, reply.events);
    if (batch.ok) held.events.push(...batch.events);
    const conversation = window.OrminSelkaUI.deriveConversation(held.events, Date.now(), held.thread);
    return {
        ok: batch.ok,
        reason: batch.reason,
        missing: batch.missing === undefined ? null : batch.missing,
        last: held.cursor.last,
        messages: conversation.messages.map((m) => ({
            role: m.role,
            text: m.text,
            responseSeconds: m.responseSeconds === undefined ? null : m.responseSeconds,
        })),
        active: conversation.activity.active,
    };
)";

class HubModelWindow : public test::HubPageWindow {};

TEST_F(HubModelWindow, ThePagesOwnRepliesBecomeTheConversationAndAGapHoldsTheStream) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_EQ(page(kStartFromSnapshot), (json{{"last", 0}}));

    // The owner speaks; Selka replies 42 seconds later by the Manor's clock.
    json asked = control("thread/say", {{"from", "owner"}, {"text", "Plan my Saturday"}});
    control("clock", {{"offset_seconds", 42}});
    json answered = control("thread/say", {{"from", "selka"}, {"text", "A walk, then the market."}});
    const double asked_at = asked["event"]["at"].get<double>();
    const double answered_at = answered["event"]["at"].get<double>();
    const auto response_seconds = static_cast<std::int64_t>(std::floor(answered_at - asked_at));
    ASSERT_GE(response_seconds, 42);

    EXPECT_EQ(
        page(kPollOnce),
        (json{{"ok", true},
              {"reason", "APPLIED"},
              {"missing", nullptr},
              {"last", 2},
              {"messages",
               json::array({{{"role", "user"}, {"text", "Plan my Saturday"}, {"responseSeconds", nullptr}},
                            {{"role", "selka"},
                             {"text", "A walk, then the market."},
                             {"responseSeconds", response_seconds}}})},
              {"active", false}}));
    // Nothing new: the cursor stays and the conversation is the same.
    json again = page(kPollOnce);
    EXPECT_EQ(again["reason"], "NO_NEW_EVENTS");
    EXPECT_EQ(again["messages"].size(), 2u);

    // The Manor's journal skips sequence 3: the whole batch is refused and nothing of
    // it reaches the transcript.
    control("thread/events",
            {{"raw", true},
             {"events",
              json::array({{{"seq", 4}, {"type", "user.message.committed"}, {"text", "Out of turn"}}})}});
    json gap = page(kPollOnce);
    EXPECT_EQ(gap["ok"], false);
    EXPECT_EQ(gap["reason"], "STREAM_GAP");
    EXPECT_EQ(gap["missing"], json::array({3}));
    EXPECT_EQ(gap["last"], 2);
    EXPECT_EQ(gap["messages"].size(), 2u);
}

TEST_F(HubModelWindow, TheWindowsEngineReadsEventsAsTheTestsDo) {
    // Times are read by the model's own grammar, so WebKit's engine must agree with
    // the node tests on texts its Date.parse would take differently.
    json read = page(R"(
        const UI = window.OrminSelkaUI;
        return {
            frozen: Object.isFrozen(UI),
            offset: UI.eventTimeSeconds({ emitted_at: '2026-01-01T10:00:00.999+01:00' }),
            rolledOver: UI.eventTimeSeconds({ emitted_at: '2026-02-30T10:00:00Z' }),
            leapSecond: UI.eventTimeSeconds({ emitted_at: '2026-01-01T10:00:60Z' }),
            commonYear: UI.eventTimeSeconds({ emitted_at: '2025-02-29T00:00:00Z' }),
            clock: UI.formatEventTime(1767258300, { locale: 'en-US', timeZone: 'UTC' }).replace(/\s/g, ' '),
            link: UI.safeLink('https://example.org/a b'),
            script: UI.safeLink('javascript:alert(1)'),
            gapFrom: UI.createStreamCursor('s').acceptBatch('s', [{ stream_seq: 103 }]).missing,
        };
    )");
    EXPECT_EQ(read, (json{{"frozen", true},
                          {"offset", 1767258000},
                          {"rolledOver", nullptr},
                          {"leapSecond", nullptr},
                          {"commonYear", nullptr},
                          {"clock", "9:05 AM"},
                          {"link", "https://example.org/a%20b"},
                          {"script", nullptr},
                          {"gapFrom", {{"from", 1}, {"to", 102}, {"count", 102}}}}));
}

} // namespace
} // namespace selka
