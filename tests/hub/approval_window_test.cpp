// The decision pane and the needs rail in the real window: the application's own page,
// its dispatcher and managed state, paired with the stand-in Manor on 127.0.0.1:7433.
// A proposal made through the stand-in's control shows as a pane card and a rail card
// with the verified count; the owner's real click on "NOT NOW" reaches the Manor with
// the note; the native `open_quarry_approval` focuses the card; and a payload whose
// numbers a page's JSON round trip changes is still decided with the Manor's digest.
// Against the stand-in as `make run` starts it (no status patch), a proposal made
// through its control API reads its action in the rail and is refused with a note from
// the card in a 1024×700 window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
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

// The stand-in as `make run` starts it: a current Manor, advertising decision context.
class DefaultManorApprovalWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    }
};

TEST_F(DefaultManorApprovalWindow, AProposalIsRefusedWithANoteFromTheCardAt1024x700AndTheRailReadsItsAction) {
    const std::string action = "Send a reminder to water the plants at 19:00";
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    ASSERT_TRUE(GTK_IS_WINDOW(top));
    gtk_window_resize(GTK_WINDOW(top), 1024, 700);
    json size = page_when("return [innerWidth, innerHeight];", [](const json& s) {
        return s == json::array({1024, 700});
    });
    ASSERT_EQ(size, json::array({1024, 700}));

    control("proposals",
            {{"proposal_id", "prop-plants-1"},
             {"payload", {{"description", "Water the plants"}, {"action", action}, {"risk", "read_only"}}}});
    constexpr std::string_view kCard = R"js(
        const card = document.querySelector('#decision-pane .ap-card');
        const rail = document.querySelector('#rail-needs-you .nr-card');
        return {
          card: card ? card.dataset.proposalId : null,
          rail: rail ? rail.dataset.proposalId : null,
          railText: rail ? rail.textContent : '',
          payloadShown: card ? card.querySelector('pre').checkVisibility() : null,
        };
    )js";
    json shown =
        page_when(kCard, [](const json& s) { return s["card"].is_string() && s["rail"].is_string(); });
    ASSERT_EQ(shown["card"], "prop-plants-1") << shown;
    EXPECT_NE(shown["railText"].get<std::string>().find(action), std::string::npos) << shown;
    EXPECT_EQ(shown["railText"].get<std::string>().find("Action 00"), std::string::npos) << shown;
    EXPECT_EQ(shown["payloadShown"], false) << "the payload is folded: " << shown;

    // See AProposalShowsInPaneAndRailAndANoteDeclinesIt: the companion's list can float
    // over the rail in this window.
    page("document.getElementById('selka-core-root').hidden = true; return true;");
    page("const note = document.querySelector('#decision-pane .ap-note'); note.value = 'Not tonight, it "
         "rained';"
         "note.dispatchEvent(new Event('input')); return true;");
    // Scrolled to by the rail alone, the button is inside the window and on top.
    constexpr std::string_view kReach = R"js(
        const button = document.querySelector('#decision-pane .ap-not-now');
        button.scrollIntoView({block: 'nearest'});
        const r = button.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
                onTop: top === button};
    )js";
    json reach = page(kReach);
    EXPECT_EQ(reach, (json{{"inside", true}, {"onTop", true}}));
    ASSERT_NO_FATAL_FAILURE(real_click("#decision-pane .ap-not-now"));

    json decisions;
    pump_until([&] {
        auto reply = test::http_get(manor_->url("/__control/decisions"));
        decisions = reply && reply->status == 200 ? json::parse(reply->body)["decisions"] : json();
        return decisions.is_array() && !decisions.empty();
    });
    ASSERT_EQ(decisions.size(), 1U) << decisions;
    EXPECT_EQ(decisions[0]["proposal_id"], "prop-plants-1");
    EXPECT_EQ(decisions[0]["body"]["decision"], "refuse");
    EXPECT_EQ(decisions[0]["body"]["papa_note"], "Not tonight, it rained");
    // The Manor's thread closes the proposal with the note.
    json thread = json::parse(test::http_get(manor_->url("/__control/thread"))->body);
    json refusal;
    for (const json& event : thread["events"])
        if (event.value("type", "") == "quarry.proposal.refused") refusal = event;
    EXPECT_EQ(refusal.value("proposal_id", ""), "prop-plants-1") << thread;
    EXPECT_EQ(refusal.value("papa_note", ""), "Not tonight, it rained") << thread;

    json after =
        page_when(kSurfaces, [](const json& s) { return s["cards"].empty() && !s["history"].empty(); });
    EXPECT_EQ(after["history"], json::array({"NOT NOW"})) << after;
}

} // namespace
} // namespace selka
