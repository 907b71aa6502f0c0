// The decision pane and the needs rail in the real window: the application's own page,
// its dispatcher and managed state, paired with the stand-in Manor on 127.0.0.1:7433.
// A proposal made through the stand-in's control shows as a pane card and a rail card
// with the verified count; the owner's real click on "NOT NOW" reaches the Manor with
// the note; the native `open_quarry_approval` focuses the card; and a payload whose
// numbers a page's JSON round trip changes is still decided with the Manor's digest.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_page_fixture.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;

// What the page shows of the pane and the rail.
constexpr std::string_view kSurfaces = R"js(
    const pane = document.getElementById('decision-pane');
    const rail = document.getElementById('rail-needs-you');
    const badge = rail.querySelector('.nr-badge');
    return {
      pane: !pane.hidden,
      hasDecisions: document.body.classList.contains('has-decisions'),
      cards: Array.from(pane.querySelectorAll('.ap-card'), (card) => card.dataset.proposalId),
      history: Array.from(pane.querySelectorAll('.ap-history-head strong'), (row) => row.textContent),
      rail: Array.from(rail.querySelectorAll('.nr-card'), (card) => card.dataset.proposalId),
      badge: badge ? badge.textContent : null,
    };
)js";

class ApprovalWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        // The stand-in names the right-pane capability only when asked to.
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub([&] {
            control("status", {{"patch", {{"desktop_decision_context", "right-pane.v1"}}}});
        }));
    }

    json proposal(const std::string& id, const json& payload) {
        return control("proposals", {{"proposal_id", id}, {"payload", payload}});
    }

    template <typename Done>
    json surfaces_when(Done done) {
        return page_when(kSurfaces, done);
    }
};

TEST_F(ApprovalWindow, AProposalShowsInPaneAndRailAndANoteDeclinesIt) {
    proposal("prop-archive-1", {{"action", "archive"}, {"description", "Archive last year's mail"}});
    json shown = surfaces_when([](const json& s) { return !s["cards"].empty() && !s["rail"].empty(); });
    EXPECT_EQ(shown["cards"], json::array({"prop-archive-1"})) << shown;
    EXPECT_EQ(shown["rail"], json::array({"prop-archive-1"})) << shown;
    EXPECT_EQ(shown["badge"], "1") << shown;
    EXPECT_EQ(shown["pane"], true) << shown;
    EXPECT_EQ(shown["hasDecisions"], true) << shown;

    // The core companion's module list can float over the right rail in this window; the
    // companion has tests of its own, and here the pane is what is pressed.
    page("document.getElementById('selka-core-root').hidden = true; return true;");
    page("document.querySelector('#decision-pane .ap-note').value = 'After the audit';"
         "document.querySelector('#decision-pane .ap-note').dispatchEvent(new Event('input'));"
         "document.querySelector('#decision-pane .ap-not-now').scrollIntoView(); return true;");
    ASSERT_NO_FATAL_FAILURE(real_click("#decision-pane .ap-not-now"));

    json decisions;
    pump_until([&] {
        auto reply = test::http_get(manor_->url("/__control/decisions"));
        decisions = reply && reply->status == 200 ? json::parse(reply->body)["decisions"] : json();
        return decisions.is_array() && !decisions.empty();
    });
    ASSERT_EQ(decisions.size(), 1U) << decisions;
    EXPECT_EQ(decisions[0]["proposal_id"], "prop-archive-1");
    EXPECT_EQ(decisions[0]["body"]["decision"], "refuse");
    EXPECT_EQ(decisions[0]["body"]["papa_note"], "After the audit");

    json after = surfaces_when([](const json& s) { return s["cards"].empty() && !s["history"].empty(); });
    EXPECT_EQ(after["cards"], json::array()) << after;
    EXPECT_EQ(after["history"], json::array({"NOT NOW"})) << after;
}

TEST_F(ApprovalWindow, TheNativeQuarryOpenerFocusesTheCard) {
    struct Case {
        std::string name;
        std::string id;
    };
    const Case cases[] = {{"the last of six cards", "prop-focus-6"}, {"the first card", "prop-focus-1"}};
    for (int i = 1; i <= 6; ++i)
        proposal("prop-focus-" + std::to_string(i),
                 {{"action", "archive"}, {"description", "Archive folder " + std::to_string(i)}});
    json shown = surfaces_when([](const json& s) { return s["cards"].size() == 6; });
    ASSERT_EQ(shown["cards"].size(), 6U) << shown;

    for (const Case& c : cases) {
        // The pane starts scrolled to the other end from the card; a card may be taller
        // than the pane, so in view means its top shows.
        page("const pane = document.getElementById('decision-pane');"
             "pane.scrollTop = " +
             std::string(c.id == "prop-focus-1" ? "pane.scrollHeight" : "0") + "; return true;");
        json opened = invoke("open_quarry_approval", {{"proposalId", c.id}});
        EXPECT_EQ(opened["ok"], true) << c.name << ": " << opened;
        const std::string in_view =
            "const pane = document.getElementById('decision-pane');"
            "const card = Array.from(pane.querySelectorAll('.ap-card')).find((el) => el.dataset.proposalId "
            "=== " +
            json(c.id).dump() +
            ");"
            "if (!card) return {card: false};"
            "const p = pane.getBoundingClientRect(), r = card.getBoundingClientRect();"
            "return {inPane: r.top >= p.top - 1 && r.top < p.bottom,"
            "        inWindow: r.top >= 0 && r.top < innerHeight,"
            "        pane: [p.top, p.bottom], card: [r.top, r.bottom], height: innerHeight};";
        json visible =
            page_when(in_view, [](const json& v) { return v["inPane"] == true && v["inWindow"] == true; });
        EXPECT_EQ(visible["inPane"], true) << c.name << ": " << visible;
        EXPECT_EQ(visible["inWindow"], true) << c.name << ": " << visible;
    }
}

TEST_F(ApprovalWindow, ADeclineDigestsThePayloadAsTheManorSentIt) {
    struct Case {
        std::string name;
        json payload;
    };
    const Case cases[] = {
        {"one point zero", {{"action", "archive"}, {"n", 1.0}}},
        {"negative zero", {{"action", "archive"}, {"n", -0.0}}},
        {"ten to the twenty-first", {{"action", "archive"}, {"n", 1e21}}},
        {"two to the sixty-third", {{"action", "archive"}, {"n", std::uint64_t{1} << 63}}},
    };
    std::map<std::string, std::string> sent_digests;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "prop-number-" + std::to_string(i);
        json made = proposal(id, cases[i].payload);
        sent_digests[id] = made["event"]["payload_sha256"].get<std::string>();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string id = "prop-number-" + std::to_string(i);
        // The page's copy of the record has been through JSON.parse and JSON.stringify.
        json decided = page(R"js(
            const reply = await window.__SELKA_SHELL__.invoke('approval_state', {});
            const record = reply.queue.proposals.find((p) => p.proposal_id === )js" +
                            json(id).dump() + R"js();
            const copy = JSON.parse(JSON.stringify(record));
            return await window.__SELKA_SHELL__.invoke('approval_decide',
                { proposal: copy, approve: false, papaNote: 'numbers' });
        )js");
        EXPECT_EQ(decided["ok"], true) << c.name << ": " << decided;
    }
    auto reply = test::http_get(manor_->url("/__control/decisions"));
    ASSERT_TRUE(reply && reply->status == 200);
    json decisions = json::parse(reply->body)["decisions"];
    ASSERT_EQ(decisions.size(), std::size(cases)) << decisions;
    for (const json& decision : decisions) {
        const std::string id = decision["proposal_id"].get<std::string>();
        EXPECT_EQ(decision["body"]["payload_sha256"], sent_digests[id]) << id;
    }
}

} // namespace
} // namespace selka
