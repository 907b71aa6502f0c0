// The composer and the drafts outbox in the real window under a virtual display: the
// application's page with its dispatcher and the managed state the setup step
// registers, paired with the stand-in Manor on 127.0.0.1:7433. A message typed and
// sent becomes a sealed draft before it travels: without consent it stays, with its
// notice, across a restart of the window until "Discard"; while the Manor is away the
// composer only saves; once Forever is granted the turn reaches the Manor and the draft
// is cleared. A turn held for a routing choice has the choice offered beside it; sent
// under This thread and then under Forever, each shows with the Manor's answer, and both
// are in the thread once each after the application starts again. The composer's unsent
// words come back after a close; words that cannot be kept or read back are said once.

#include <X11/keysym.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/http.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::pump_until;

constexpr const char* kThreadPath = "/desktop/v1/selka/thread";
constexpr const char* kStays = " Your draft stays here; later queued drafts are paused.";
constexpr const char* kConsentFirst = "Choose where this turn may go. Nothing was sent.";
constexpr const char* kAnswer = "The stand-in Manor heard you.";

// The thread's messages: [role, whether it is a turn still on its way, text].
constexpr std::string_view kThread = R"js(
    return Array.from(document.querySelectorAll('#thread li.message'), (item) => [
      item.dataset.role,
      item.dataset.exchangeProvisional === 'true',
      item.querySelector('.message-body').textContent,
    ]);
)js";

// Where the routing panel stands and what it holds.
constexpr std::string_view kRoutingPlace = R"js(
    const panel = document.getElementById('routing-panel');
    return {
      besideDrafts: panel.previousElementSibling !== null && panel.previousElementSibling.id === 'drafts',
      inRail: panel.parentElement.id === 'activity-rail',
      open: panel.dataset.open === 'true',
      focused: panel.contains(document.activeElement) && document.activeElement.classList.contains('rp-choice'),
      bodyShown: !panel.querySelector('.rp-body').hidden,
      message: panel.querySelector('.rp-message') ? panel.querySelector('.rp-message').textContent : null,
      standing: panel.querySelector('.rp-choice[aria-pressed="true"]') ?
        panel.querySelector('.rp-choice[aria-pressed="true"]').dataset.choice : null,
    };
)js";

// What the conversation shows of the composer and the outbox.
constexpr std::string_view kComposer = R"js(
    const rows = Array.from(document.querySelectorAll('#drafts .draft'), (row) => ({
      id: row.dataset.draftId,
      label: row.querySelector('.draft-label').textContent,
      text: row.querySelector('p').textContent,
      feedback: row.querySelector('.draft-feedback') ? row.querySelector('.draft-feedback').textContent : null,
      buttons: Array.from(row.querySelectorAll('button'), (button) => button.textContent),
    }));
    return {
      label: document.getElementById('conn').textContent,
      send: document.getElementById('btn-send').textContent,
      input: document.getElementById('input').value,
      listHidden: document.getElementById('drafts').hidden,
      rows,
    };
)js";

class DraftsWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
        ASSERT_NO_FATAL_FAILURE(open_conversation());
    }

    template <typename Done>
    json composer_when(Done done) {
        return page_when(kComposer, done);
    }

    void open_conversation() {
        page("document.getElementById('context-selka').click(); return true;");
        json shown = page_when("return document.body.dataset.context || null;",
                               [](const json& context) { return context == "selka"; });
        ASSERT_EQ(shown, "selka");
    }

    // The owner types the message and presses the send button.
    void write_and_send(const std::string& text) {
        page("const input = document.getElementById('input'); input.value = " + json(text).dump() +
             "; input.dispatchEvent(new Event('input', {bubbles: true})); "
             "document.getElementById('btn-send').scrollIntoView({block: 'center'}); return true;");
        ASSERT_NO_FATAL_FAILURE(real_click("#btn-send"));
    }

    // The owner presses into the composer: it has the keyboard focus.
    void press_into_composer() {
        page("document.getElementById('input').scrollIntoView({block: 'center'}); return true;");
        const json field = middle_of("#input");
        ASSERT_NO_FATAL_FAILURE(owner_click_at(field["x"].get<double>(), field["y"].get<double>()));
        const json focused = page_when("return document.activeElement === document.getElementById('input');",
                                       [](const json& f) { return f == true; });
        ASSERT_EQ(focused, true);
    }

    void click_in_row(const std::string& draft_id, const std::string& button_class) {
        const std::string selector = "#drafts .draft[data-draft-id=\"" + draft_id + "\"] ." + button_class;
        page("document.querySelector(" + json(selector).dump() +
             ").scrollIntoView({block: 'center'}); return true;");
        ASSERT_NO_FATAL_FAILURE(real_click(selector));
    }

    json outbox() { return invoke("app_state")["drafts"]; }

    // The turns the stand-in Manor was sent, by their message ids.
    json turns_sent() {
        auto reply = test::http_get(manor_->url("/__control/routing"));
        json ids = json::array();
        if (!reply || reply->status != 200) return ids;
        const json log = json::parse(reply->body);
        for (const json& exchange : log["exchanges"])
            if (exchange["request"]["schema"] == "RC_SEND_TURN_V1")
                ids.push_back(exchange["request"]["client_message_id"]);
        return ids;
    }

    // The scopes of the consents the stand-in Manor was asked to record, in order.
    json consent_scopes() {
        auto reply = test::http_get(manor_->url("/__control/routing"));
        json scopes = json::array();
        if (!reply || reply->status != 200) return scopes;
        const json log = json::parse(reply->body);
        for (const json& exchange : log["exchanges"])
            if (exchange["request"]["schema"] == "RC_SET_CONSENT_V1")
                scopes.push_back(exchange["request"]["scope"]);
        return scopes;
    }

    static const json* row_with(const json& shown, const std::string& text) {
        for (const json& row : shown["rows"])
            if (row["text"] == text) return &row;
        return nullptr;
    }
};

TEST_F(DraftsWindow, WithoutConsentTheDraftStaysAcrossARestartUntilDiscardedAndOfflineOnlySaves) {
    const std::string message = "Remind me about the plumber on Friday.";
    ASSERT_NO_FATAL_FAILURE(write_and_send(message));
    json refused = composer_when([&](const json& s) {
        const json* found = row_with(s, message);
        return found != nullptr && found->at("feedback").is_string();
    });
    const json* row = row_with(refused, message);
    ASSERT_NE(row, nullptr) << refused;
    EXPECT_EQ(row->at("label"), "LOCAL DRAFT \u2014 NOT SENT") << refused;
    EXPECT_EQ(row->at("feedback"), std::string(kConsentFirst) + kStays) << refused;
    EXPECT_EQ(row->at("buttons"), json::array({"Discard", "Send / check status"})) << refused;
    EXPECT_EQ(refused["input"], "") << refused;
    const std::string id = row->at("id");
    // The sealed outbox holds it, and the Manor was sent no turn.
    json saved = outbox();
    ASSERT_EQ(saved.size(), 1U) << saved;
    EXPECT_EQ(saved[0]["client_msg_id"], id);
    EXPECT_EQ(saved[0]["text"], message);
    EXPECT_EQ(turns_sent(), json::array());

    // The application starts again: the draft is listed from the outbox.
    close_window();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    json again = composer_when([&](const json& s) { return row_with(s, message) != nullptr; });
    ASSERT_NE(row_with(again, message), nullptr) << again;
    EXPECT_EQ(row_with(again, message)->at("id"), id) << again;

    ASSERT_NO_FATAL_FAILURE(click_in_row(id, "draft-discard"));
    json discarded = composer_when([](const json& s) { return s["listHidden"] == true; });
    EXPECT_EQ(discarded["rows"], json::array()) << discarded;
    EXPECT_EQ(outbox(), json::array());

    // The Manor goes away: the composer only saves, and nothing travels once it is back.
    control("fault", {{"path", kThreadPath}, {"drop", true}, {"count", 1000}});
    json away = composer_when([](const json& s) { return s["send"] == "Save Selka draft"; });
    ASSERT_EQ(away["send"], "Save Selka draft") << away;
    const std::string offline = "Written while the Manor was away.";
    ASSERT_NO_FATAL_FAILURE(write_and_send(offline));
    json kept = composer_when([&](const json& s) { return row_with(s, offline) != nullptr; });
    ASSERT_NE(row_with(kept, offline), nullptr) << kept;
    EXPECT_EQ(row_with(kept, offline)->at("buttons"), json::array({"Discard"})) << kept;
    EXPECT_EQ(row_with(kept, offline)->at("feedback"), nullptr) << kept;
    ASSERT_EQ(outbox().size(), 1U);
    control("reset", json::object());
    json back = composer_when([&](const json& s) {
        const json* found = row_with(s, offline);
        return s["label"] == "Manor ready" && found != nullptr && found->at("buttons").size() == 2;
    });
    EXPECT_EQ(back["send"], "Message Selka") << back;
    EXPECT_EQ(turns_sent(), json::array());
    EXPECT_EQ(outbox().size(), 1U);
}

TEST_F(DraftsWindow, OnceForeverIsGrantedTheTurnReachesTheManorAndTheDraftIsCleared) {
    // Sent before any consent: refused, and kept.
    const std::string first = "What is on the schedule today?";
    ASSERT_NO_FATAL_FAILURE(write_and_send(first));
    json refused = composer_when([&](const json& s) {
        const json* found = row_with(s, first);
        return found != nullptr && found->at("feedback").is_string();
    });
    ASSERT_NE(row_with(refused, first), nullptr) << refused;
    const std::string first_id = row_with(refused, first)->at("id");

    const json state = invoke("selka_routing_state_get", {{"input", json::object()}});
    ASSERT_EQ(state["status"], "OK") << state;
    const json granted = invoke(
        "selka_routing_consent_set",
        {{"input", {{"choice", "FOREVER"}, {"expected_route", state["manor_state"]["active_route"]}}}});
    ASSERT_EQ(granted["value"]["current_consent"], "FOREVER") << granted;

    // Asked again, the kept draft travels and is cleared once the Manor recorded it.
    ASSERT_NO_FATAL_FAILURE(click_in_row(first_id, "draft-send"));
    json cleared = composer_when([&](const json& s) { return row_with(s, first) == nullptr; });
    EXPECT_EQ(cleared["listHidden"], true) << cleared;
    EXPECT_EQ(turns_sent(), json::array({first_id}));
    EXPECT_EQ(outbox(), json::array());

    // A new message goes the whole way from the composer.
    const std::string second = "And tomorrow?";
    ASSERT_NO_FATAL_FAILURE(write_and_send(second));
    json sent =
        composer_when([&](const json& s) { return turns_sent().size() == 2U && s["listHidden"] == true; });
    EXPECT_EQ(sent["rows"], json::array()) << sent;
    EXPECT_EQ(sent["input"], "") << sent;
    EXPECT_EQ(outbox(), json::array());
    json log = json::parse(test::http_get(manor_->url("/__control/routing"))->body);
    EXPECT_EQ(log["sends_per_turn"].size(), 2U) << log;
    for (const auto& [turn, count] : log["sends_per_turn"].items())
        EXPECT_EQ(count, 1) << turn;
}

TEST_F(DraftsWindow, ATurnSentUnderThisThreadAndThenForeverShowsWithItsAnswerAndStaysOnceAfterARestart) {
    const json said = json::array({"user", false, "hello"});
    const json answered = json::array({"selka", false, kAnswer});
    // Sent before any choice: held, and the routing choice is offered beside the draft.
    ASSERT_NO_FATAL_FAILURE(write_and_send("hello"));
    json held = composer_when([&](const json& s) {
        const json* found = row_with(s, "hello");
        return found != nullptr && found->at("feedback").is_string();
    });
    ASSERT_NE(row_with(held, "hello"), nullptr) << held;
    EXPECT_EQ(row_with(held, "hello")->at("feedback"), std::string(kConsentFirst) + kStays) << held;
    const std::string id = row_with(held, "hello")->at("id");
    json offered = page_when(kRoutingPlace, [](const json& p) { return p["besideDrafts"] == true; });
    EXPECT_EQ(offered["besideDrafts"], true) << offered;
    EXPECT_EQ(offered["open"], true) << offered;
    EXPECT_EQ(offered["focused"], true) << offered;

    // The owner chooses This thread where the choice stands, and sends the draft again.
    // (How the words show while they travel is the browser suite's table: here every
    // routing request, the panel's reads among them, would take a held reply.)
    const std::string this_thread = "#routing-panel .rp-choice[data-choice=\"THIS_THREAD\"]";
    page("document.querySelector(" + json(this_thread).dump() +
         ").scrollIntoView({block: 'center'}); return true;");
    ASSERT_NO_FATAL_FAILURE(real_click(this_thread));
    json chosen = page_when(kRoutingPlace, [](const json& p) { return p["standing"] == "THIS_THREAD"; });
    ASSERT_EQ(chosen["standing"], "THIS_THREAD") << chosen;
    ASSERT_NO_FATAL_FAILURE(click_in_row(id, "draft-send"));
    json first = page_when(kThread, [&](const json& t) { return t == json::array({said, answered}); });
    EXPECT_EQ(first, json::array({said, answered}));
    json placed = page_when(kRoutingPlace, [](const json& p) { return p["inRail"] == true; });
    EXPECT_EQ(placed["inRail"], true) << "the panel went back once no draft waits: " << placed;

    // A second turn under Forever, granted through the routing command the panel calls.
    const json state = invoke("selka_routing_state_get", {{"input", json::object()}});
    ASSERT_EQ(state["status"], "OK") << state;
    const json granted = invoke(
        "selka_routing_consent_set",
        {{"input", {{"choice", "FOREVER"}, {"expected_route", state["manor_state"]["active_route"]}}}});
    ASSERT_EQ(granted["status"], "OK") << granted;
    json scopes = consent_scopes();
    ASSERT_EQ(scopes.size(), 2U) << scopes;
    EXPECT_NE(scopes[1], scopes[0]) << scopes;
    ASSERT_NO_FATAL_FAILURE(write_and_send("And tomorrow?"));
    const json both = json::array({said, answered, json::array({"user", false, "And tomorrow?"}), answered});
    json second = page_when(kThread, [&](const json& t) { return t == both; });
    EXPECT_EQ(second, both);
    EXPECT_EQ(outbox(), json::array());

    // The application starts again: the thread holds both turns, each once.
    close_window();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    json again = page_when(kThread, [&](const json& t) { return t == both; });
    EXPECT_EQ(again, both);
    json log = json::parse(test::http_get(manor_->url("/__control/routing"))->body);
    EXPECT_EQ(log["sends_per_turn"].size(), 2U) << log;
}

// The owner's unsent words in the composer: kept as they are typed (what a crash leaves
// behind), kept whole through the window manager's close with the last keys typed just
// before it, back in the composer at the next start, and gone once the message is sent.
TEST_F(DraftsWindow, UnsentWordsComeBackAfterTheWindowIsClosedAndGoOnceSent) {
    auto kept_text = [&](const std::string& text) {
        json last;
        pump_until([&] {
            last = invoke("composer_text");
            return last.value("text", json()) == text;
        });
        return last;
    };
    ASSERT_NO_FATAL_FAILURE(press_into_composer());
    ASSERT_NO_FATAL_FAILURE(owner_type("Half a thought"));
    const json typed = kept_text("Half a thought");
    EXPECT_EQ(typed, (json{{"ok", true}, {"text", "Half a thought"}}));

    // The last keys and the close come together: the close keeps them too.
    ASSERT_NO_FATAL_FAILURE(owner_type(" and the rest"));
    owner_input().close_window(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
    owner_input().sync();
    ASSERT_TRUE(pump_until([] { return test::find_webview("main") == nullptr; })) << "the window stayed open";
    close_window();
    display_input_.reset();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    const json back =
        composer_when([](const json& s) { return s["input"] == "Half a thought and the rest"; });
    EXPECT_EQ(back["input"], "Half a thought and the rest") << back;

    // Sent with Return: the words are a draft now, and the composer keeps nothing.
    ASSERT_NO_FATAL_FAILURE(press_into_composer());
    ASSERT_TRUE(owner_input().key(XK_Return, true));
    ASSERT_TRUE(owner_input().key(XK_Return, false));
    owner_input().sync();
    const json sent = composer_when([](const json& s) {
        return s["input"] == "" && row_with(s, "Half a thought and the rest") != nullptr;
    });
    ASSERT_NE(row_with(sent, "Half a thought and the rest"), nullptr) << sent;
    EXPECT_EQ(kept_text(""), (json{{"ok", true}, {"text", ""}}));
}

// The composer's notice of its kept words, how often it changed and how many keeps the
// page has had answered since kWatchKeeps.
constexpr std::string_view kKeepNotice = R"js(
    const notice = document.getElementById('composer-keep-status');
    const box = notice ? notice.getBoundingClientRect() : null;
    return {
      shown: Boolean(notice) && !notice.hidden,
      inView: Boolean(box) && box.height > 0 && box.top >= 0 && box.bottom <= innerHeight,
      text: notice ? notice.textContent : null,
      writes: window.keepNoticeWrites || 0,
      keeps: window.keepsAnswered || 0,
    };
)js";

// Counts every change of the notice, and every answer to a keep once the page's own
// handling of it has run (the bridge's call is a fetch of the command's address).
constexpr std::string_view kWatchKeeps = R"js(
    window.keepNoticeWrites = 0;
    window.keepsAnswered = 0;
    new MutationObserver((changes) => { window.keepNoticeWrites += changes.length; })
      .observe(document.getElementById('composer-keep-status'),
               {childList: true, characterData: true, subtree: true, attributes: true});
    const fetched = window.fetch;
    window.fetch = function (url, init) {
      const call = fetched.call(this, url, init);
      if (String(url).endsWith('/keep_composer_text')) {
        call.then((answer) => answer.clone().text())
          .then(() => setTimeout(() => { window.keepsAnswered += 1; }, 50), () => {});
      }
      return call;
    };
    return true;
)js";

constexpr const char* kNotKept =
    "Your unsent words could not be kept on this computer, so they would be lost if Selka closed. Copy "
    "them somewhere safe. To fix this, remove composer.json from Selka's data folder.";
constexpr const char* kNotRead = "The words you left unsent last time could not be read back. To fix this, "
                                 "remove composer.json from Selka's data folder.";

// Words that cannot be kept or read back are said once under the composer, with what to
// do, and the notice goes once a keep works again: a directory planted where the words
// are kept fails every keep, and a sealed file any user may read fails the read of the
// next start. A broken emoji (a lone surrogate) is kept as U+FFFD with the rest.
TEST_F(DraftsWindow, WordsThatCannotBeKeptAreSaidOnceUntilAKeepWorks) {
    const std::filesystem::path file = data_dir_ / "composer.json";
    std::filesystem::create_directory(file);
    ASSERT_EQ(page(kWatchKeeps), true);
    ASSERT_NO_FATAL_FAILURE(press_into_composer());
    ASSERT_NO_FATAL_FAILURE(owner_type("Half"));
    const json said = page_when(kKeepNotice, [](const json& n) { return n["shown"] == true; });
    EXPECT_EQ(said["text"], kNotKept) << said;
    EXPECT_EQ(said["inView"], true) << said;

    // Each pause in typing keeps again and fails again: nothing more is said.
    int keeps = said["keeps"].get<int>();
    const int writes = said["writes"].get<int>();
    for (const char* more : {" a", " thought"}) {
        ASSERT_NO_FATAL_FAILURE(owner_type(more));
        const json again = page_when(kKeepNotice, [&](const json& n) { return n["keeps"] > keeps; });
        ASSERT_GT(again["keeps"], keeps) << again;
        keeps = again["keeps"].get<int>();
        EXPECT_EQ(again["writes"], writes) << more << ": " << again;
        EXPECT_EQ(again["text"], kNotKept) << again;
    }

    // The next start meets a sealed file that any user may read: the read is refused, and
    // said.
    close_window();
    display_input_.reset();
    std::filesystem::remove(file);
    const std::string words = R"({"text":"old words"})";
    auto sealed = write_private_store(file.string(), test::span_of(words));
    ASSERT_TRUE(sealed) << sealed.error().display();
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    const json unread = page_when(kKeepNotice, [](const json& n) { return n["shown"] == true; });
    EXPECT_EQ(unread["text"], kNotRead) << unread;
    EXPECT_EQ(unread["inView"], true) << unread;
    EXPECT_EQ(page("return document.getElementById('input').value;"), "");

    // The owner removes the file as told: the next keep works and the notice goes.
    std::filesystem::remove(file);
    ASSERT_EQ(page(kWatchKeeps), true);
    ASSERT_NO_FATAL_FAILURE(press_into_composer());
    ASSERT_NO_FATAL_FAILURE(owner_type("Fine"));
    const json gone = page_when(kKeepNotice, [](const json& n) { return n["shown"] == false; });
    EXPECT_EQ(gone["text"], "") << gone;
    json kept;
    pump_until([&] {
        kept = invoke("composer_text");
        return kept.value("text", json()) == "Fine";
    });
    EXPECT_EQ(kept, (json{{"ok", true}, {"text", "Fine"}}));

    // A broken emoji pasted after the words: kept with U+FFFD in its place.
    page("const input = document.getElementById('input'); input.value += ' \\ud83d!'; "
         "input.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    pump_until([&] {
        kept = invoke("composer_text");
        return kept.value("text", json()) == "Fine \xEF\xBF\xBD!";
    });
    EXPECT_EQ(kept, (json{{"ok", true}, {"text", "Fine \xEF\xBF\xBD!"}}));
    EXPECT_EQ(page(kKeepNotice)["shown"], false);
}

} // namespace
} // namespace selka
