// The runtime signal inside the real window: the application's own page with its
// dispatcher, paired with the stand-in Manor. Events that the page's own poll returns
// are projected and ingested by the signal reducer in WebKitGTK's engine, the way the
// page controller feeds it, and a painted acknowledgement quiets only its section.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;

constexpr std::string_view kProposalId = "prop-runtime-signal";

// A state as the page makes one (a 3 s sweep, the local person), fed with every event
// of one poll from the start of the journal.
constexpr std::string_view kIngestOnePoll = R"(
    const S = window.OrminSelkaSignals;
    const reply = await window.__SELKA_SHELL__.invoke('poll', { since: 0 });
    if (reply.ok !== true) return { reply };
    let state = S.createState('desktop-window-test', { ...S.DEFAULT_POLICY, signal_duration_ms: 3000 },
                              { selka_person_id: 'local' });
    const refused = [];
    for (const event of reply.events) {
        const projected = S.projectManorEvent(event);
        if (projected === null) continue;
        const result = S.apply(state, { type: 'INGEST_EVENT', event: projected });
        if (result.ok) state = result.value;
        else refused.push(result.issues.map((entry) => entry.code));
    }
    window.signalUnderTest = state;
    const shown = (section) => ({
        state: state.sections[section].signal_state,
        priority: S.getSignalView(state, section).priority,
    });
    return { refused, today: shown('TODAY'), work: shown('WORK'), home: shown('HOME') };
)";

// Shows WORK with the document visible or hidden, registers its render, and applies the
// acknowledgement the page would send for what it painted.
constexpr std::string_view kAcknowledgeWork = R"(
    const S = window.OrminSelkaSignals;
    let state = window.signalUnderTest;
    const step = (action) => {
        const result = S.apply(state, action);
        if (!result.ok) return result.issues.map((entry) => entry.code);
        state = result.value;
        return [];
    };
    step({ type: 'SET_PRESENTATION', document_visible: VISIBLE, active_section_id: 'WORK', route_id: 'route-work' });
    const generation = state.render_generations.WORK + 1;
    step({ type: 'REGISTER_RENDER_GENERATION', section_id: 'WORK', generation });
    const pending = S.effectivePendingEvents(state, 'WORK');
    const refused = step({ type: 'APPLY_RENDER_ACK', ack: {
        schema: 'SELKA_RENDER_ACK_V1', section_id: 'WORK', ack_id: 'ack-work-' + generation,
        client_id: 'page', device_id: 'desktop-window-test', selka_person_id: 'local', route_id: 'route-work',
        render_state: 'PAINTED', visible: true, document_visible: true, render_generation: generation,
        rendered_from_seq: pending[0].event_seq, rendered_through_seq: pending[pending.length - 1].event_seq,
        section_head_at_render: state.sections.WORK.head.event_seq, acknowledged_at_ns: S.nowNs(),
        committed_event_ids: pending.map((event) => event.event_id),
    } });
    window.signalUnderTest = state;
    return {
        refused,
        today: state.sections.TODAY.signal_state,
        work: state.sections.WORK.signal_state,
    };
)";

std::string acknowledge_work(bool visible) {
    std::string script(kAcknowledgeWork);
    const std::string_view marker = "VISIBLE";
    script.replace(script.find(marker), marker.size(), visible ? "true" : "false");
    return script;
}

class RuntimeSignalWindow : public test::HubPageWindow {};

TEST_F(RuntimeSignalWindow, ARaisedProposalIsPendingUntilItsPaintedAcknowledgement) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
    ASSERT_EQ(page("return typeof window.OrminSelkaSignals;"), "object") << "runtime-signal.js did not load";
    control("proposals", {{"proposal_id", kProposalId}});

    EXPECT_EQ(page(kIngestOnePoll), (json{{"refused", json::array()},
                                          {"today", {{"state", "NEEDS_USER"}, {"priority", "NEEDS_USER"}}},
                                          {"work", {{"state", "NEEDS_USER"}, {"priority", "NEEDS_USER"}}},
                                          {"home", {{"state", "QUIET"}, {"priority", nullptr}}}}));

    struct Case {
        std::string_view name;
        bool visible;
        json expected;
    };
    const Case cases[] = {
        {"hidden presentation",
         false,
         {{"refused", json::array({"DOCUMENT_HIDDEN"})}, {"today", "NEEDS_USER"}, {"work", "NEEDS_USER"}}},
        {"visible presentation",
         true,
         {{"refused", json::array()}, {"today", "NEEDS_USER"}, {"work", "QUIET"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page(acknowledge_work(c.visible)), c.expected) << c.name;
}

} // namespace
} // namespace selka
