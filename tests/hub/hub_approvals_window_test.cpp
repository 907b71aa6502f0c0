// The approval queue and the work trace inside the real window: the application's own
// page with its dispatcher and the managed state the setup step registers, paired with
// the stand-in Manor. The page's own approval_state and poll replies go through the
// model's approval queue view and work trace in WebKitGTK's engine, the way the page
// controller paints the decisions badge, the all-clear and what Selka is doing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
using test::read_the_brief;
using test::run_in_page;

// The page reads its own approval state; a reply the dispatcher gave counts as a read
// queue, and only the view decides what the badge and the all-clear say.
constexpr std::string_view kApprovalView = R"(
    const reply = await window.__SELKA_SHELL__.invoke('approval_state', {});
    if (reply.ok !== true) return { reply };
    const view = window.OrminSelkaUI.deriveApprovalQueueView({
        status: 'ready',
        queue: reply.queue.proposals,
        events: reply.events,
    });
    return {
        availability: view.availability,
        verified: view.verified,
        count: view.count,
        badgeVisible: view.badgeVisible,
        allClear: view.allClear,
        message: view.message,
        items: view.items.map((item) => item.proposal_id),
    };
)";

// Reads the page's own snapshot and starts a stream cursor at it, as a valid snapshot
// does for the page controller.
constexpr std::string_view kStartFromSnapshot = R"(
    const reply = await window.__SELKA_SHELL__.invoke('workspace_snapshot', {});
    if (reply.ok !== true) return { reply };
    const workspace = reply.workspace;
    window.traceUnderTest = {
        cursor: window.OrminSelkaUI.createStreamCursor(workspace.subscription_id, workspace.stream_seq),
        thread: workspace.thread_heads[0].id,
        events: [],
    };
    return { last: window.traceUnderTest.cursor.last, thread: window.traceUnderTest.thread };
)";

// One poll through the cursor; only an accepted batch reaches the work trace.
constexpr std::string_view kPollTrace = R"(
    const held = window.traceUnderTest;
    const reply = await window.__SELKA_SHELL__.invoke('poll', { since: held.cursor.last });
    if (reply.ok !== true) return { reply };
    const batch = held.cursor.acceptBatch(reply.subscription_id, reply.events);
    if (batch.ok) held.events.push(...batch.events);
    const trace = window.OrminSelkaUI.deriveWorkTrace(held.events, Date.now(), held.thread);
    return {
        reason: batch.reason,
        lines: trace.groups.flatMap((group) => group.lines.map((line) => line.tag + ' ' + line.text)),
        titles: trace.groups.map((group) => group.title),
        status: trace.status,
        active: trace.active,
        phase: trace.phase,
        terminal: trace.terminal,
    };
)";

class HubApprovalsWindow : public test::HubPageWindow {};

json all_clear() {
    return {{"availability", "ready"}, {"verified", true}, {"count", 0},
            {"badgeVisible", false},   {"allClear", true}, {"message", "Nothing needs your approval."},
            {"items", json::array()}};
}

TEST_F(HubApprovalsWindow, AProposalRaisesTheBadgeAndItsCloseGivesTheAllClear) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    // Nothing is open yet, and the read queue says so.
    EXPECT_EQ(page(kApprovalView), all_clear());

    control("proposals", {{"proposal_id", "prop-archive-1"},
                          {"payload", {{"action", "archive"}, {"description", "Archive last year's mail"}}}});
    EXPECT_EQ(page(kApprovalView), (json{{"availability", "ready"},
                                         {"verified", true},
                                         {"count", 1},
                                         {"badgeVisible", true},
                                         {"allClear", false},
                                         {"message", nullptr},
                                         {"items", json::array({"prop-archive-1"})}}));

    // The Manor closes it in the thread: the queue and the delivered events agree.
    control("proposals/close", {{"proposal_id", "prop-archive-1"}});
    EXPECT_EQ(page(kApprovalView), all_clear());
}

TEST_F(HubApprovalsWindow, WorkEventsFromTheThreadBecomeTheTraceAndItsStatus) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    json start = page(kStartFromSnapshot);
    ASSERT_EQ(start["last"], 0) << start;
    const std::string thread = start["thread"].get<std::string>();

    control("thread/say", {{"from", "owner"}, {"text", "Read the brief"}});
    control("thread/events", {{"events", json::array({read_the_brief(thread, 1, "STARTED")})}});
    EXPECT_EQ(page(kPollTrace), (json{{"reason", "APPLIED"},
                                      {"lines", json::array({"READ Read the brief"})},
                                      {"titles", json::array({"Read the brief"})},
                                      {"status", "active"},
                                      {"active", true},
                                      {"phase", "Working…"},
                                      {"terminal", nullptr}}));

    // The operation ends and Selka answers; a late step of the ended operation adds
    // nothing.
    control("thread/events", {{"events", json::array({read_the_brief(thread, 2, "SUCCEEDED"),
                                                      read_the_brief(thread, 3, "PROGRESS")})}});
    control("thread/say", {{"from", "selka"}, {"text", "Done reading."}});
    json done = page(kPollTrace);
    EXPECT_EQ(done["reason"], "APPLIED") << done;
    EXPECT_EQ(done["lines"], json::array({"READ Read the brief", "READ Read the brief · 1 file",
                                          "DONE Response committed."}))
        << done;
    EXPECT_EQ(done["titles"], json::array({"Read the brief"})) << done;
    EXPECT_EQ(done["status"], "done") << done;
    EXPECT_EQ(done["active"], false) << done;
    EXPECT_EQ(done["terminal"], nullptr) << done;
}

} // namespace
} // namespace selka
