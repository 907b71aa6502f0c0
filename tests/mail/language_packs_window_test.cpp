// The language packs in the real WebKitGTK window, with the real dispatcher, the page
// paired with the stand-in Manor on 127.0.0.1:7433 and one Gmail account connected
// through the stand-in provider: for each of Chinese, Hindi, Spanish and Arabic, chosen
// in the picker, the home, the mail area with a message open, the outgoing editor's
// review, the family ledger and recovered mail are walked as the language layer walks
// them. Every line with a Latin letter must show its pack's entry, and people's words
// that read exactly as page lines ("Close", "Archive", "Send") stay as they were
// written. A picture of the open message at 1366 px goes under test-artefacts/shell.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub/hub_page_fixture.hpp"
#include "mail_page_window.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

// The collector's walk over the page as the language layer looks at it (installed by the
// collector's own `installPageWalk`, which precedes this body), judged against
// `args.table`, the language's entries: a line with a Latin letter is one of those
// entries as shown, or it is named with where it stands.
constexpr std::string_view kWalk = R"js(
    installPageWalk();
    const norm = (text) => String(text).replace(/\s+/g, ' ').trim();
    const keys = new Map(Object.entries(args.table).map(([key, entry]) => [norm(key), norm(entry)]));
    const entries = new Set(keys.values());
    const where = (line) => {
      const element = line.target.nodeType === Node.ELEMENT_NODE ? line.target : line.target.parentElement;
      const named = element.closest('[id]');
      const own = `${element.localName}${element.classList.length ? `.${element.classList[0]}` : ''}`;
      return `${named && named !== element ? `#${named.id} ` : ''}${element.id ? `#${element.id}` : own}${line.name === '#text' ? '' : `@${line.name}`}`;
    };
    const lines = window.__selkaWalk(document.body).map((line) => ({ value: line.value, where: where(line) }));
    lines.push({ value: document.title, where: 'title' });
    const problems = new Set();
    for (const { value, where: at } of lines) {
      const shown = norm(value);
      if (!/[A-Za-z]/.test(shown) || entries.has(shown)) continue;
      const entry = keys.get(shown);
      problems.add(entry === undefined ? `${JSON.stringify(shown)} (${at}) is no line of the pack`
                                       : `${JSON.stringify(shown)} (${at}) shows its English source, not ${JSON.stringify(entry)}`);
    }
    return [...problems];
)js";

// The people's words each view shows, read from where the view writes them.
constexpr std::string_view kPeoplesWords = R"js(
    const texts = (selector) => Array.from(document.querySelectorAll(selector), (node) => node.textContent);
    return {
      senders: texts('.selka-postwell .postwell-list .postwell-sender'),
      subjects: texts('.selka-postwell .postwell-list .postwell-title').sort(),
      subject: texts('.selka-postwell .postwell-subject-line'),
      body: texts('.selka-postwell .postwell-body'),
      review: texts('.postwell-outgoing-review dd'),
      reviewBody: texts('.postwell-outgoing-review .postwell-outgoing-preview-body'),
      accounts: texts('#selka-family-ledger .ormin-family-card h4'),
    };
)js";

constexpr std::string_view kMailArea = R"js(
    const view = document.querySelector('.selka-postwell');
    if (!view) return {mounted: false};
    const body = view.querySelector('.postwell-body');
    const alert = view.querySelector('.postwell-alert');
    return {mounted: true, busy: view.getAttribute('aria-busy'), rows: view.querySelectorAll('.postwell-row').length,
            body: body ? body.textContent : null, alert: alert !== null, alertText: alert ? alert.textContent : null};
)js";

constexpr std::string_view kOutgoing = R"js(
    const view = document.querySelector('.postwell-outgoing');
    if (!view) return {open: false};
    const heading = view.querySelector('.postwell-outgoing-review h4');
    return {open: true, busy: view.getAttribute('aria-busy'), review: heading ? heading.textContent : null,
            alert: view.querySelector('.postwell-outgoing-alert') ? view.querySelector('.postwell-outgoing-alert').textContent : null,
            compose: view.querySelector('.postwell-outgoing-body') !== null};
)js";

constexpr std::string_view kLedger = R"js(
    const host = document.getElementById('selka-family-ledger');
    return {mounted: Boolean(host) && host.querySelector('.ormin-family-header') !== null,
            busy: host ? host.getAttribute('aria-busy') : null,
            cards: host ? host.querySelectorAll('.ormin-family-card h4').length : 0};
)js";

constexpr std::string_view kRecovered = R"js(
    const host = document.getElementById('view-recovered-mail');
    const alert = host.querySelector('[role="alert"]');
    return {view: document.body.getAttribute('data-selka-view') || '', alert: alert ? alert.textContent : '',
            busy: host.querySelector('.recovered-mail-busy') !== null,
            platform: SelkaI18n.t('Recovered mail is not available on this platform yet.')};
)js";

// Subjects, sender and bodies that read exactly as page lines.
constexpr std::string_view kSender = "Send <send@example.com>";

std::string seeded_message(std::string_view id_tag, std::string_view subject, std::string_view body) {
    return "From: " + std::string(kSender) + "\r\nTo: owner@example.com\r\nSubject: " + std::string(subject) +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::string(id_tag) +
           "@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
}

json read_table(const std::string& code) {
    return json::parse(test::read_file(std::filesystem::path(SELKA_I18N_DIR) / "tables" / (code + ".json")));
}

// `installPageWalk` as the collector declares it, or nothing when it is not found.
std::string collector_walk() {
    const std::string source = test::read_file(std::filesystem::path(SELKA_I18N_DIR) / "collect.js");
    const std::size_t start = source.find("function installPageWalk() {");
    const std::size_t end = start == std::string::npos ? start : source.find("\n}\n", start);
    return end == std::string::npos ? std::string() : source.substr(start, end + 2 - start);
}

class LanguagePacksWindow : public test::MailPageWindow<test::HubPageWindow>,
                            public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(prepare_mail(false));
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());

        // A family account named as a page line.
        const json state = invoke("selka_family", {{"request", {{"op", "get"}}}});
        ASSERT_TRUE(state.contains("data")) << state;
        const json put = invoke("selka_family", {{"request",
                                                  {{"op", "account_put"},
                                                   {"expected_generation", state["data"]["generation"]},
                                                   {"account",
                                                    {{"name", "Archive"},
                                                     {"address", "archive@home.example"},
                                                     {"provider", "Gmail"},
                                                     {"category", "PERSONAL"}}}}}});
        ASSERT_FALSE(put.contains("rejected")) << put;

        // Two messages whose subjects, sender and body read as page lines.
        const json messages = json::array({json{{"id", "m-close"},
                                                {"raw", seeded_message("close", "Close", "Archive")},
                                                {"labelIds", {"INBOX"}}},
                                           json{{"id", "m-archive"},
                                                {"raw", seeded_message("archive", "Archive", "Close")},
                                                {"labelIds", {"INBOX"}}}});
        (void)peer_.control("POST", "accounts",
                            json{{"address", "owner@example.com"}, {"mailbox", {{"messages", messages}}}});
        ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    }

    // The owner's pick in the picker of the profile menu.
    void choose_in_the_picker(const std::string& code) {
        const json clicked =
            page("const pick = document.querySelector('#selka-language-picker "
                 "[data-selka-language-pick=\"" +
                 code + "\"]'); if (!pick) return null; pick.click(); return SelkaI18n.language;");
        ASSERT_EQ(clicked, code);
    }

    // Every line of the page in `view`, judged against the chosen language's table.
    void walk(const std::string& view) {
        page("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return "
             "true;");
        const json problems =
            page(walk_ + "\nconst args = {table: " + table_.dump() + "};\n" + std::string(kWalk));
        ASSERT_TRUE(problems.is_array()) << problems;
        for (const json& problem : problems)
            ADD_FAILURE() << GetParam() << ": " << view << ": " << problem.get<std::string>();
    }

    // The button `keep` names (the views' own handle, whatever language it reads in).
    void press(std::string_view keep) {
        const json pressed =
            page("const found = document.querySelector('button[data-keep=\"" + std::string(keep) +
                 "\"]'); if (!found || found.disabled) return false; found.click(); return true;");
        ASSERT_EQ(pressed, true) << keep;
    }

    // The window at the picture's size, its web view as the screen shows it.
    void screenshot(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(resize(kPictureWidth, kPictureHeight));
        const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
        const std::filesystem::path dir = pictures != nullptr ? pictures : SELKA_MAIL_PICTURES;
        std::filesystem::create_directories(dir);
        page("await document.fonts.ready; await new Promise((done) => requestAnimationFrame(() => "
             "requestAnimationFrame(done))); return true;");
        test::pump_pending();
        const auto origin = test::view_origin(view_);
        ASSERT_TRUE(origin);
        const auto shot = test::capture_screen(origin->first, origin->second, kPictureWidth, kPictureHeight);
        ASSERT_TRUE(shot) << "the screen could not be read";
        EXPECT_EQ(shot->width, kPictureWidth);
        EXPECT_TRUE(shot->save_png(dir / name));
    }

    static constexpr int kPictureWidth = 1366;
    static constexpr int kPictureHeight = 768;
    json table_;
    std::string walk_;
};

TEST_P(LanguagePacksWindow, EveryViewShowsThePackAndKeepsPeoplesWords) {
    const std::string code = GetParam();
    table_ = read_table(code);
    ASSERT_FALSE(table_.empty()) << code;
    walk_ = collector_walk();
    ASSERT_FALSE(walk_.empty()) << "tools/i18n/collect.js declares no installPageWalk";
    ASSERT_NO_FATAL_FAILURE(choose_in_the_picker(code));

    page("document.querySelector('[data-selka-destination=\"home\"]').click(); return true;");
    walk("home");
    // The paired Manor is ready in every language: the chrome's gate and the orb's name
    // say so although the connection line no longer reads "Manor ready".
    const json gate = page_when("return {ok: document.getElementById('lf-g-manor').getAttribute('data-ok'),"
                                " orb: document.getElementById('lf-orb-label').textContent};",
                                [](const json& g) { return g["ok"] == "true"; });
    EXPECT_EQ(gate["ok"], "true") << code;
    EXPECT_EQ(gate["orb"], table_.value("SELKA ONLINE", "")) << code;

    // The mail area with the message whose subject reads "Close" open.
    page("document.querySelector('[data-selka-destination=\"postwell\"]').click(); return true;");
    json mail = page_when(kMailArea, [](const json& m) {
        return m["mounted"] == true && m["busy"] == "false" && (m["rows"] == 2 || m["alert"] == true);
    });
    // Where the list did not come, the same read straight through the bridge says why.
    ASSERT_EQ(mail["rows"], 2) << mail << "\n" << postwell(json{{"action", "inbox"}, {"offset", 0}});
    json words = page(kPeoplesWords);
    EXPECT_EQ(words["senders"], json::array({kSender, kSender})) << code;
    EXPECT_EQ(words["subjects"], json::array({"Archive", "Close"})) << code;
    ASSERT_EQ(page("const row = Array.from(document.querySelectorAll('.selka-postwell .postwell-row'))"
                   ".find((r) => r.querySelector('.postwell-title').textContent === 'Close');"
                   "if (!row) return false; row.click(); return true;"),
              true);
    mail = page_when(kMailArea, [](const json& m) { return m["busy"] == "false" && m["body"] == "Archive"; });
    ASSERT_EQ(mail["body"], "Archive") << mail;
    words = page(kPeoplesWords);
    EXPECT_EQ(words["subject"], json::array({"Close"})) << code;
    walk("mail area");
    ASSERT_NO_FATAL_FAILURE(screenshot("language-packs-" + code + ".png"));

    // The outgoing editor's review of a new message; nothing is sent.
    ASSERT_NO_FATAL_FAILURE(press("outgoing-compose"));
    json outgoing =
        page_when(kOutgoing, [](const json& o) { return o["open"] == true && o["busy"] == "false"; });
    ASSERT_EQ(outgoing["compose"], true) << outgoing;
    type("to", "friend@example.com");
    type("subject", "Close");
    type("body", "Send");
    ASSERT_NO_FATAL_FAILURE(press("outgoing-review"));
    outgoing = page_when(kOutgoing, [](const json& o) {
        return o["busy"] == "false" && (o["review"].is_string() || o["alert"].is_string());
    });
    ASSERT_TRUE(outgoing["review"].is_string()) << outgoing;
    words = page(kPeoplesWords);
    ASSERT_EQ(words["review"].size(), 5U) << words;
    EXPECT_EQ(words["review"][4], "Close") << code;
    EXPECT_EQ(words["reviewBody"], json::array({"Send"})) << code;
    walk("outgoing review");
    EXPECT_TRUE(peer_.control("GET", "sent")["sent"].empty()) << "a review sends nothing";

    // The family ledger with the account named "Archive".
    page("document.querySelector('[data-selka-destination=\"life\"]').click(); return true;");
    const json ledger = page_when(kLedger, [](const json& l) {
        return l["mounted"] == true && l["busy"] == "false" && l["cards"].get<int>() > 0;
    });
    ASSERT_EQ(ledger["mounted"], true) << ledger;
    words = page(kPeoplesWords);
    EXPECT_EQ(words["accounts"], json::array({"Archive"})) << code;
    walk("family ledger");

    // Recovered mail: this platform's sentence in the chosen language.
    page("document.getElementById('selka-open-recovered-mail').click(); return true;");
    const json recovered =
        page_when(kRecovered, [](const json& r) { return r["alert"] != "" && r["busy"] == false; });
    EXPECT_EQ(recovered["view"], "view-recovered-mail") << recovered;
    EXPECT_EQ(recovered["alert"], recovered["platform"]) << recovered;
    walk("recovered mail");
}

std::string language_name(const ::testing::TestParamInfo<const char*>& param) {
    return param.param;
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguagePacksWindow, ::testing::Values("zh", "hi", "es", "ar"),
                         language_name);

} // namespace
} // namespace selka
