// The family ledger and the Today calendar card in the real WebKitGTK window, with the
// application's dispatcher and managed state, paired with the stand-in Manor on
// 127.0.0.1:7433 and a mailbox of two messages: Life opens the ledger, learning from
// admitted mail shows the interests with their evidence, saving the policies shows the
// Manor's answer, a local calendar event is queued, approved and exported, and the
// export's Download saves the exact bytes into the owner's download folder (a second
// one beside it under a numbered name). The Today card shows this week from Monday with
// today pressed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "family/seeded_mailbox.hpp"
#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;

// The ledger as the owner reads it.
constexpr std::string_view kLedger = R"js(
    const host = document.getElementById('selka-family-ledger');
    const text = (selector) => { const found = host.querySelector(selector); return found ? found.textContent.trim() : null; };
    return {
      mounted: host.querySelector('.ormin-family-header') !== null,
      busy: host.getAttribute('aria-busy'),
      alert: text('[role="alert"]'),
      tab: text('.ormin-family-tabs [aria-current="page"]'),
      cards: [...host.querySelectorAll('.ormin-family-tab > .ormin-family-card h4')].map((h) => h.textContent),
      evidence: host.querySelectorAll('.ormin-family-evidence li').length,
      sync: text('.ormin-family-sync > p'),
      queue: [...host.querySelectorAll('.ormin-family-queue .ormin-family-card')].map((card) =>
        [card.dataset.item, card.querySelector('.ormin-family-item-status').textContent]),
      exported: text('.ormin-family-export > h3'),
    };
)js";

// Clicks the ledger's button that reads `label`.
std::string press(std::string_view label) {
    return "const button = [...document.querySelectorAll('#selka-family-ledger button')].find((b) => "
           "b.textContent === " +
           json(std::string(label)).dump() + "); if (!button) return false; button.click(); return true;";
}

constexpr std::string_view kQueueLocalEvent = R"js(
    const form = document.querySelector('#selka-family-ledger form[data-form="local"]');
    const set = (label, value) => {
      const caption = [...form.querySelectorAll('label')].find((l) => l.textContent === label);
      const input = document.getElementById(caption.htmlFor);
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    set('Event title', 'Dentist');
    set('Start (local time)', '2026-12-15T09:30');
    set('End (local time)', '2026-12-15T10:00');
    form.requestSubmit();
    return true;
)js";

constexpr std::string_view kCalendarExport = R"js(
    const state = await window.__SELKA_SHELL__.invoke('selka_family', { request: { op: 'get' } });
    const answer = await window.__SELKA_SHELL__.invoke('selka_family',
      { request: { op: 'calendar_export', expected_generation: state.data.generation } });
    return answer.calendar;
)js";

constexpr std::string_view kCalendarCard = R"js(
    const strip = document.getElementById('selka-mini-week');
    const key = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const days = [...strip.querySelectorAll('button.day-pill')].map((b) => b.dataset.day);
    return {
      days: days.length,
      monday: days.length > 0 && new Date(`${days[0]}T12:00:00`).getDay() === 1,
      pressed: [...strip.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.dataset.day),
      today: key(new Date()),
      label: document.getElementById('selka-next-label').textContent,
    };
)js";

class FamilyWindow : public test::HubPageWindow {
protected:
    json ledger_idle() {
        return page_when(kLedger, [](const json& l) { return l["mounted"] == true && l["busy"] == "false"; });
    }

    void click_in_ledger(std::string_view label) { ASSERT_EQ(page(press(label)), true) << label; }

    std::filesystem::path downloads() const { return user_->home() / "Downloads"; }

    static std::string read_all(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(FamilyWindow, TheLedgerLearnsSavesApprovesAndExportsIntoTheDownloadFolder) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub([this] {
        control("mail", {{"messages", test::seeded_family_mailbox()}});
    }));

    // The Today card: this week from Monday, today pressed, nothing scheduled.
    json card = page_when(kCalendarCard, [](const json& c) { return c["label"] == "0 scheduled"; });
    EXPECT_EQ(card["label"], "0 scheduled") << card;
    EXPECT_EQ(card["days"], 7);
    EXPECT_EQ(card["monday"], true) << card;
    EXPECT_EQ(card["pressed"], json::array({card["today"]})) << card;

    page("document.querySelector('[data-selka-destination=\"life\"]').click(); return true;");
    json ledger = ledger_idle();
    ASSERT_EQ(ledger["alert"], nullptr) << ledger;
    EXPECT_EQ(ledger["tab"], "Accounts");

    click_in_ledger("Mail");
    click_in_ledger("Learn from admitted mail");
    ledger = ledger_idle();
    ASSERT_EQ(ledger["alert"], nullptr) << ledger;
    click_in_ledger("Interests");
    ledger = ledger_idle();
    EXPECT_FALSE(ledger["cards"].empty()) << ledger;
    EXPECT_GT(ledger["evidence"].get<int>(), 0) << ledger;

    click_in_ledger("Mail");
    click_in_ledger("Save policies");
    ledger = page_when(kLedger, [](const json& l) { return l["busy"] == "false" && !l["sync"].is_null(); });
    EXPECT_EQ(ledger["sync"], "Last Manor policy response: MANOR_COMMITTED") << ledger;

    click_in_ledger("Care");
    page(kQueueLocalEvent);
    ledger = page_when(kLedger, [](const json& l) { return l["busy"] == "false" && !l["queue"].empty(); });
    ASSERT_EQ(ledger["alert"], nullptr) << ledger;
    ASSERT_EQ(ledger["queue"].size(), 1u) << ledger;
    const std::string id = ledger["queue"][0][0];
    EXPECT_EQ(ledger["queue"][0][1], "Awaiting review");
    click_in_ledger("Approve " + id);
    ledger = page_when(kLedger, [](const json& l) {
        return l["busy"] == "false" && !l["queue"].empty() && l["queue"][0][1] != "Awaiting review";
    });
    ASSERT_EQ(ledger["alert"], nullptr) << ledger;

    click_in_ledger("Export calendar");
    ledger =
        page_when(kLedger, [](const json& l) { return l["busy"] == "false" && !l["exported"].is_null(); });
    ASSERT_EQ(ledger["exported"], "selka-calendar.ics") << ledger;
    const json calendar = page(kCalendarExport);
    ASSERT_TRUE(calendar.contains("content")) << calendar;
    const std::string content = calendar["content"];
    EXPECT_NE(content.find("Dentist"), std::string::npos);

    click_in_ledger("Download selka-calendar.ics");
    ASSERT_TRUE(
        test::pump_until([&] { return std::filesystem::exists(downloads() / "selka-calendar.ics"); }));
    click_in_ledger("Download selka-calendar.ics");
    ASSERT_TRUE(
        test::pump_until([&] { return std::filesystem::exists(downloads() / "selka-calendar (2).ics"); }));
    for (const char* name : {"selka-calendar.ics", "selka-calendar (2).ics"}) {
        struct stat info {};
        ASSERT_EQ(::stat((downloads() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(read_all(downloads() / name), content) << name;
    }
}

// While the page lags, the owner types the account name, presses into "Email address",
// types the address and presses "Save account" at once: the window keeps each press
// behind the keys typed before it and each key behind the press before it, so the name
// keeps every key typed before the first press, the address every key after it, and the
// form saves once, with both.
TEST_F(FamilyWindow, KeysTypedBeforeAPressIntoTheNextFieldStayInTheirField) {
    ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
    page("document.querySelector('[data-selka-destination=\"life\"]').click(); return true;");
    ASSERT_EQ(ledger_idle()["alert"], nullptr);
    const std::string form = "#selka-family-ledger form[data-form=\"account\"]";
    page("document.querySelector(" + json(form).dump() + ").scrollIntoView({block: 'center'}); return true;");
    const auto element = [&](std::string_view inside) {
        return "document.querySelector(" + json(form + " " + std::string(inside)).dump() + ")";
    };
    const json email = middle_of_element(element("input[type=\"email\"]"));
    const json save = middle_of_element(element("button[type=\"submit\"]"));
    ASSERT_TRUE(email.is_object() && save.is_object()) << email << save;
    page("(" + element("input[type=\"text\"]") + ").focus(); return true;");
    owner_input();

    const std::string name = "Ledger household account";
    const std::string address = "owner@example.org";
    keep_page_busy(1500);
    owner_type_then_press(name, email);
    owner_type_then_press(address, save);

    const json state = page_when("return (await window.__SELKA_SHELL__.invoke('selka_family', "
                                 "{ request: { op: 'get' } })).data;",
                                 [](const json& d) { return !d.value("accounts", json::array()).empty(); });
    EXPECT_EQ(ledger_idle()["alert"], nullptr);
    json saved = json::array();
    for (const json& account : state.value("accounts", json::array()))
        saved.push_back({account.value("name", ""), account.value("address", "")});
    EXPECT_EQ(saved, json::array({json::array({name, address})})) << state;
}

} // namespace
} // namespace selka
