// The routing panel in the real window: the application's own page with its dispatcher
// and the managed state the setup step registers, paired with the stand-in Manor on
// 127.0.0.1:7433. The page controller mounts the panel in the right rail; the owner
// chooses Forever and then Local / private with real clicks (pointer events at the
// window, so the page sees them trusted), and the panel and the disclosure line under
// the composer show where the next turn would go. A picture of the chosen state is kept.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using nlohmann::json;

// What the panel and the composer's disclosure show.
constexpr std::string_view kPanel = R"js(
    const host = document.getElementById('routing-panel');
    const text = (selector) => { const el = host.querySelector(selector); return el ? el.textContent : null; };
    const disclosure = document.getElementById('outbound-disclosure');
    const pressed = Array.from(host.querySelectorAll('.rp-choice[aria-pressed="true"]'), (b) => b.dataset.choice);
    return {
      mounted: Boolean(window.SelkaRoutingPanel && window.SelkaRoutingPanel.mounted()),
      session: typeof window.SelkaNativeRouteSession === 'object',
      role: host.dataset.role || null,
      open: host.dataset.open || null,
      bodyHidden: host.querySelector('.rp-body') ? host.querySelector('.rp-body').hidden : null,
      summary: text('.rp-summary'),
      fact: text('.rp-fact'),
      message: text('.rp-message'),
      disclosure: disclosure ? disclosure.textContent : null,
      disclosureUnder: disclosure ? disclosure.parentElement.id : null,
      pressed,
      forever: Boolean(host.querySelector('[data-choice="FOREVER"]')) && !host.querySelector('[data-choice="FOREVER"]').disabled,
    };
)js";

class RoutingPanelWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    }

    template <typename Done>
    json panel_when(Done done) {
        return page_when(kPanel, done);
    }

    // Unfolds the card with the owner's click on its head when it is folded.
    void unfold() {
        if (page(kPanel)["bodyHidden"] == false) return;
        page("document.querySelector('#routing-panel .rp-head').scrollIntoView({block: 'center'}); return "
             "true;");
        ASSERT_NO_FATAL_FAILURE(real_click("#routing-panel .rp-head"));
        json shown =
            panel_when([](const json& p) { return p["open"] == "true" && p["bodyHidden"] == false; });
        ASSERT_EQ(shown["open"], "true") << shown;
    }

    void choose(const std::string& choice) {
        ASSERT_NO_FATAL_FAILURE(unfold());
        const std::string selector = "#routing-panel [data-choice=\"" + choice + "\"]";
        page("document.querySelector(" + json(selector).dump() +
             ").scrollIntoView({block: 'center'}); return true;");
        ASSERT_NO_FATAL_FAILURE(real_click(selector));
    }

    // The consent requests the stand-in Manor was sent.
    json consent_requests() {
        auto reply = test::http_get(manor_->url("/__control/routing"));
        json requests = json::array();
        if (!reply || reply->status != 200) return requests;
        const json log = json::parse(reply->body);
        for (const json& exchange : log["exchanges"])
            if (exchange["request"]["schema"] == "RC_SET_CONSENT_V1") requests.push_back(exchange["request"]);
        return requests;
    }
};

TEST_F(RoutingPanelWindow, TheOwnerChoosesForeverThenLocalPrivateByRealClicks) {
    // The page controller mounted the panel and its read measured the stand-in's route.
    json measured = panel_when([](const json& p) { return p["forever"] == true; });
    ASSERT_EQ(measured["mounted"], true) << measured;
    EXPECT_EQ(measured["session"], true) << measured;
    EXPECT_EQ(measured["role"], "SELKA") << measured;
    EXPECT_EQ(measured["summary"], "CX \u00B7 Qim \u00B7 Ask every time") << measured;
    EXPECT_EQ(measured["fact"], "Configured model \u00B7 stand-in-model") << measured;
    EXPECT_EQ(measured["disclosureUnder"], "composer") << measured;
    EXPECT_EQ(measured["disclosure"],
              "This turn leaves the machine \u00B7 stand-in-model \u00B7 Ask every time")
        << measured;

    ASSERT_NO_FATAL_FAILURE(choose("FOREVER"));
    json forever = panel_when(
        [](const json& p) { return p["summary"] == "CX \u00B7 Qim \u00B7 Forever" || p["message"] != ""; });
    EXPECT_EQ(forever["summary"], "CX \u00B7 Qim \u00B7 Forever") << forever;
    EXPECT_EQ(forever["disclosure"], "This turn leaves the machine \u00B7 stand-in-model \u00B7 Forever")
        << forever;
    EXPECT_EQ(forever["pressed"], json::array({"FOREVER"})) << forever;
    // The card folds once the choice landed.
    json folded = panel_when([](const json& p) { return p["bodyHidden"] == true; });
    EXPECT_EQ(folded["open"], "false") << folded;
    json sent = consent_requests();
    ASSERT_EQ(sent.size(), 1U) << sent;
    EXPECT_EQ(sent[0]["scope"], "FOREVER") << sent;
    EXPECT_EQ(sent[0]["route"]["model_id"], "stand-in-model") << sent;

    ASSERT_NO_FATAL_FAILURE(choose("LOCAL_PRIVATE"));
    json local = panel_when([](const json& p) {
        return p["disclosure"] == "Local / private \u00B7 nothing leaves this machine";
    });
    EXPECT_EQ(local["disclosure"], "Local / private \u00B7 nothing leaves this machine") << local;
    EXPECT_EQ(local["summary"], "Local / private \u00B7 next send stays here") << local;
    EXPECT_EQ(local["pressed"], json::array({"LOCAL_PRIVATE"})) << local;
    EXPECT_EQ(consent_requests().size(), 1U) << "Local / private asks nothing of the Manor";

    // The conversation with its composer, and the card unfolded again once it folded,
    // for the picture.
    panel_when([](const json& p) { return p["bodyHidden"] == true; });
    page("document.getElementById('context-selka').click(); return true;");
    ASSERT_NO_FATAL_FAILURE(unfold());
    page("document.getElementById('outbound-disclosure').scrollIntoView({block: 'center'}); return true;");
    const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
    const std::filesystem::path dir = pictures != nullptr ? pictures : SELKA_ROUTING_PICTURES;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(test::save_screenshot(dir / "selka-routing-panel-local-private.png"));
}

// While the page lags, a click on "Message Selka" made right after the keys waits in the
// window until the page has taken them: the turn that leaves carries every key the
// owner typed.
TEST_F(RoutingPanelWindow, TheWholeTypedTurnLeavesWhenTheClickOvertakesTheKeys) {
    panel_when([](const json& p) { return p["forever"] == true; });
    ASSERT_NO_FATAL_FAILURE(choose("FOREVER"));
    panel_when([](const json& p) { return p["summary"] == "CX \u00B7 Qim \u00B7 Forever"; });
    page("document.getElementById('context-selka').click(); return true;");
    page("document.getElementById('btn-send').scrollIntoView({block: 'center'}); return true;");
    const json send = middle_of("#btn-send");
    ASSERT_TRUE(send.is_object());
    page("document.getElementById('input').focus(); return true;");
    owner_input();

    // The page is busy for a while, then the owner types the turn and clicks at once.
    keep_page_busy(1500);
    const std::string text = "third turn under Forever";
    ASSERT_NO_FATAL_FAILURE(owner_type(text));
    ASSERT_NO_FATAL_FAILURE(owner_click_at(send["x"].get<double>(), send["y"].get<double>()));

    json said;
    const bool arrived = test::pump_until([&] {
        auto reply = test::http_get(manor_->url("/__control/thread"));
        if (!reply || reply->status != 200) return false;
        said = json::array();
        const json thread = json::parse(reply->body);
        for (const json& event : thread["events"])
            if (event.value("type", "") == "user.message.committed") said.push_back(event.value("text", ""));
        return !said.empty();
    });
    ASSERT_TRUE(arrived) << "no turn reached the Manor";
    EXPECT_EQ(said, json::array({text})) << said;
    EXPECT_EQ(page("return document.getElementById('input').value;"), "")
        << "the composer keeps no stray keys";
}

} // namespace
} // namespace selka
