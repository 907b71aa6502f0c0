// Selka's presence in the real window: the application's own page with its dispatcher,
// paired with the stand-in Manor. The Home face draws with Today shown; the core-setup
// face frame runs its face under its integrity digest over selka://; and the evidence
// engine, mounted on the rail's orb as the page controller mounts it, moves to think and
// read on what the page's own poll returns after an owner message and a work event, and
// says "No Manor signal" when the link is lost.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;

constexpr std::string_view kFramePage = "selka://localhost/selka-core-face.html";
constexpr int kFramesToSee = 3;

// Selka starting to read the brief, as the Manor commits it into the thread.
json reading_the_brief() {
    json record = {{"schema", "SELKA_WORK_EVENT_V1"},
                   {"event_id", "ev-presence-1"},
                   {"conversation_id", "thread-presence"},
                   {"turn_id", "turn-1"},
                   {"event_seq", 1},
                   {"operation_id", "op-1"},
                   {"parent_operation_id", nullptr},
                   {"actor", {{"kind", "AGENT"}, {"id", "selka"}, {"display_name", "Selka"}}},
                   {"source", "SELKA"},
                   {"verb", "READ"},
                   {"status", "STARTED"},
                   {"target_host", nullptr},
                   {"target_resource", "brief.md"},
                   {"started_at", "2026-01-01T09:00:00Z"},
                   {"emitted_at", "2026-01-01T09:00:01Z"},
                   {"finished_at", nullptr},
                   {"duration_ms", 1000},
                   {"summary", "Read the brief"},
                   {"privacy_scope", "OWNER_VISIBLE"}};
    return {{"type", "selka.work_event.committed"}, {"work_event", record}};
}

// The engine on the rail's orb, fed the presence events of one poll from the start of
// the journal, the way the page controller feeds it; each step's snapshot.
constexpr std::string_view kFeedOnePoll = R"js(
    const engine = window.SelkaConsciousness.mount(document.getElementById('selka-orb'));
    window.presenceUnderTest = engine;
    let shown = null;
    engine.onChange((snapshot) => { shown = snapshot; });
    const reply = await window.__SELKA_SHELL__.invoke('poll', { since: 0 });
    if (reply.ok !== true) return { reply };
    const steps = [];
    for (const event of reply.events) {
        const projected = window.SelkaPresence.project(event, window.OrminSelkaUI);
        if (projected === null) continue;
        const result = engine.feed(projected);
        steps.push({ type: projected.type, moved: result.moved, state: shown.state, caption: shown.caption });
    }
    engine.link(false);
    return { steps, lost: { state: shown.state, caption: shown.caption }, lastSeq: engine.stats().lastSeq !== null };
)js";

class PresenceWindow : public test::HubPageWindow {
protected:
    // Pumps until the face published as `global` has drawn a few frames; its stats.
    json face_drawing(std::string_view global) {
        const std::string read =
            "const face = window." + std::string(global) + "; return face ? face.stats() : null;";
        json stats;
        pump_until([&] {
            stats = page(read);
            return stats.is_object() && stats["drawn"].get<int>() >= kFramesToSee;
        });
        return stats;
    }
};

TEST_F(PresenceWindow, TheHomeFaceDrawsWithTodayShown) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_NO_FATAL_FAILURE(reopen_paired());
    EXPECT_EQ(
        page("return document.body.dataset.selkaView + ' ' + document.getElementById('panel-today').hidden;"),
        "view-realm false");
    json stats = face_drawing("SELKA_HOME_FACE");
    ASSERT_TRUE(stats.is_object()) << "selka-home-face.js did not mount the Home face";
    EXPECT_GE(stats["drawn"].get<int>(), kFramesToSee) << stats;
    EXPECT_EQ(stats["visible"], true) << stats;
    EXPECT_EQ(stats["state"], "rest") << stats;
}

TEST_F(PresenceWindow, TheFaceFrameRunsItsFaceUnderItsIntegrity) {
    webkit_web_view_load_uri(view_, std::string(kFramePage).c_str());
    ASSERT_TRUE(test::wait_for_document(view_, kFramePage));
    EXPECT_EQ(page("return document.scripts[0].integrity.startsWith('sha256-');"), true);
    json stats = face_drawing("SELKA_FACE");
    ASSERT_TRUE(stats.is_object()) << "the frame's face script did not run";
    EXPECT_GE(stats["drawn"].get<int>(), kFramesToSee) << stats;
    EXPECT_EQ(stats["width"], stats["height"]) << stats;
}

TEST_F(PresenceWindow, TheOrbThinksAndReadsOnPolledEvidenceAndSaysWhenTheLinkIsLost) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_EQ(page("return typeof window.SelkaConsciousness + ' ' + typeof window.SelkaPresence;"),
              "object object");
    control("thread/say", {{"text", "Read the brief, please."}, {"from", "owner"}});
    control("thread/events", {{"events", json::array({reading_the_brief()})}});

    json fed = page(kFeedOnePoll);
    const json expected_steps = json::array({
        {{"type", "think"}, {"moved", true}, {"state", "think"}, {"caption", "Thinking"}},
        {{"type", "read"}, {"moved", true}, {"state", "read"}, {"caption", "Reading"}},
    });
    EXPECT_EQ(fed["steps"], expected_steps) << fed;
    EXPECT_EQ(fed["lost"], (json{{"state", "nosignal"}, {"caption", "No Manor signal"}})) << fed;
    EXPECT_EQ(fed["lastSeq"], true) << fed;
}

} // namespace
} // namespace selka
