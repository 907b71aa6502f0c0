// Connecting and disconnecting a Gmail account from the real page in the real WebKitGTK
// window: core setup completed, the stand-in client's registration in the mail folder,
// the stand-in browser as the throwaway user's https handler and the routed provider
// transport registered before the setup step. The page connects, polls the state until
// the account reads "CONNECTED", then disconnects it.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_context.hpp"
#include "mail/mail_read.hpp"
#include "mail/registration_file.hpp"
#include "page_window_fixture.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"
#include "provider_peer.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

constexpr std::string_view kWalkthrough = R"js(
    const root = document.getElementById('selka-onboarding-root');
    return {shown: Boolean(root) && !root.hidden, held: document.getElementById('stage').inert};
)js";

class GmailWindow : public test::PageWindow {
protected:
    GmailWindow() : PageWindow("selka-gmail-window") {}

    void SetUp() override {
        PageWindow::SetUp();
        shell::AppHandle app = shell::AppHandle::detached();
        ASSERT_TRUE(prepare_managed_state(app.state(), data_dir_));
        auto saved =
            save_core_record(app.state().get<CoreSetup>().dir,
                             test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(
            install_google_client_registration((data_dir_ / "gmail").string(), SELKA_GMAIL_SETUP_FIXTURE));
        test::install_standin_browser(*user_, peer_);
        ASSERT_NO_FATAL_FAILURE(open_window());
        json open = page_when(kWalkthrough, [](const json& w) { return w["shown"] == true; });
        ASSERT_EQ(open["shown"], true) << open;
        page("Array.from(document.querySelectorAll('#selka-onboarding-root button')).find((b) => "
             "b.textContent === 'Close setup').click(); return true;");
        page_when(kWalkthrough, [](const json& w) { return w["shown"] == false && w["held"] == false; });
    }

    void before_setup_step(shell::StateRegistry& registry) override {
        registry.manage(peer_.managed_transport());
    }

    json gmail(const json& request) {
        json reply = page(invoke_script("selka_gmail", json{{"request", request}}));
        return reply;
    }

    // One read as the mail command runs it: the call's binding, the work on a worker
    // thread while the main loop keeps answering the guard's window questions.
    tl::expected<std::unique_ptr<MailReadContext>, std::string>
    read_in_main(const std::shared_ptr<GmailService>& service, bool setup_complete, const json& request) {
        const shell::WindowRef window("main", app_->handle());
        const CommandArgs args;
        const CommandCall call{"selka_postwell", window, args};
        auto binding = bind_call_owner_window(call, service->owner_binding);
        if (!binding) return tl::make_unexpected(std::string("no binding"));
        std::optional<tl::expected<std::unique_ptr<MailReadContext>, std::string>> answer;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            answer.emplace(mail_read_command(request, service, setup_complete, *binding));
            done = true;
        });
        test::pump_until([&] { return done.load(); });
        worker.join();
        return std::move(*answer);
    }

    test::ProviderPeer peer_;
};

TEST_F(GmailWindow, ThePageConnectsAnAccountAndDisconnectsIt) {
    json started = gmail(json{
        {"action", "connect"}, {"address", "owner@example.com"}, {"name", "Home"}, {"category", "PERSONAL"}});
    ASSERT_TRUE(started.contains("answer")) << started;
    EXPECT_EQ(started["answer"]["flow"]["state"], "WAITING") << started;

    const std::string poll = invoke_script("selka_gmail", json{{"request", {{"action", "state"}}}});
    json connected = page_when(poll, [](const json& r) {
        return r.contains("answer") && r["answer"]["accounts"].size() == 1 &&
               r["answer"]["accounts"][0]["state"] == "CONNECTED";
    });
    ASSERT_EQ(connected["answer"]["accounts"][0]["state"], "CONNECTED") << connected;
    EXPECT_EQ(connected["answer"]["flow"]["state"], "CONNECTED") << connected;

    json removed =
        gmail(json{{"action", "disconnect"}, {"account_id", connected["answer"]["accounts"][0]["id"]}});
    ASSERT_TRUE(removed.contains("answer")) << removed;
    EXPECT_EQ(removed["answer"]["accounts"], json::array()) << removed;
}

// A hidden main window: the state is held with its code, while a cancel still cancels
// and says the window was hidden; shown again, the state reads the cancelled flow.
TEST_F(GmailWindow, AHiddenWindowHoldsTheStateButNotTheCancel) {
    peer_.control("POST", "consent", json{{"redirect", false}}); // the browser never comes back
    json started = gmail(json{
        {"action", "connect"}, {"address", "owner@example.com"}, {"name", "Home"}, {"category", "PERSONAL"}});
    ASSERT_TRUE(started.contains("answer")) << started;
    const std::string flow_id = started["answer"]["flow"]["id"];

    GtkWidget* window = GTK_WIDGET(test::find_window("main"));
    gtk_widget_hide(window);
    test::pump_pending();
    EXPECT_EQ(gmail(json{{"action", "state"}}), (json{{"refused", "POSTWELL_WINDOW_HIDDEN"}}));
    json cancelled = gmail(json{{"action", "cancel"}, {"flow_id", flow_id}});
    EXPECT_EQ(cancelled["answer"]["owner_state"], "HIDDEN") << cancelled;

    gtk_widget_show(window);
    test::pump_pending();
    json after = gmail(json{{"action", "state"}});
    EXPECT_EQ(after["answer"]["flow"]["state"], "CANCELLED") << after;
    EXPECT_EQ(after["answer"]["flow"]["message"], "Account setup canceled.") << after;
}

// The mailbox read with the real owner-window guard of the main window: two accounts
// saved with refresh tokens the stand-in issued are paged with a cursor and offer their
// folders; once the window is hidden the next read is held.
TEST_F(GmailWindow, AReadFollowsTheMainWindow) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string first = test::save_standin_account(
        peer_, *service->backend, folder, "first@example.com", test::inbox_messages("First", 25));
    const std::string second = test::save_standin_account(
        peer_, *service->backend, folder, "second@example.com", test::inbox_messages("Second", 25));
    const auto setup_complete = is_core_setup_complete(state.get<CoreSetup>());
    ASSERT_TRUE(setup_complete && *setup_complete);

    const auto read = [&](const json& request) { return read_in_main(service, *setup_complete, request); };

    auto page = read(json{{"action", "inbox"}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)->messages.size(), 40U);
    EXPECT_EQ((*page)->messages[0]["subject"], "First 0");
    EXPECT_EQ((*page)->messages[20]["account_id"], second);
    ASSERT_TRUE((*page)->page->at("next_cursor").is_string());
    EXPECT_EQ((*page)->owner->label.rfind("main-w", 0), 0U);

    auto next = read(json{{"action", "inbox"},
                          {"cursor", (*page)->page->at("next_cursor")},
                          {"generation", mail_scope_digest(**page)}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->messages.size(), 10U);
    EXPECT_EQ((*next)->page->at("has_more"), false);

    auto folders = read(json{{"action", "folders"}});
    ASSERT_TRUE(folders) << folders.error();
    ASSERT_FALSE((*folders)->folders.empty());
    EXPECT_EQ((*folders)->folders.front()["account_id"], first);
    EXPECT_EQ((*folders)->folders.back()["account_id"], second);
    EXPECT_EQ((*folders)->folders.back()["id"], "ARCHIVE");

    gtk_widget_hide(GTK_WIDGET(test::find_window("main")));
    test::pump_pending();
    auto hidden = read(json{{"action", "inbox"}});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "POSTWELL_WINDOW_HIDDEN");
}

// A listed message opened in full in the main window: its text and its 3 MiB PDF as
// seeded, the PDF's bytes as the stand-in holds them; once the message is edited at the
// provider, a draft saved against the revision read before is refused.
TEST_F(GmailWindow, AMessageAndItsAttachmentOpenInTheMainWindow) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string pdf = test::patterned_bytes(3 * 1024 * 1024, 'p');
    const std::string raw = test::mime_message("Plans attached", {{"plan.pdf", "application/pdf", pdf}});
    const std::string account =
        test::save_standin_account(peer_, *service->backend, folder, "owner@example.com",
                                   json::array({json{{"id", "m1"}, {"raw", raw}, {"labelIds", {"INBOX"}}}}));
    const auto setup_complete = is_core_setup_complete(state.get<CoreSetup>());
    ASSERT_TRUE(setup_complete && *setup_complete);
    const auto read = [&](const json& request) { return read_in_main(service, *setup_complete, request); };

    auto page = read(json{{"action", "inbox"}});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ((*page)->messages.size(), 1U);
    const json preview = (*page)->messages[0];
    const std::string scope = mail_scope_digest(**page);

    auto message = read(json{{"action", "message"},
                             {"account_id", account},
                             {"id", preview["id"]},
                             {"generation", scope},
                             {"source_revision", preview["source_revision"]}});
    ASSERT_TRUE(message) << message.error();
    ASSERT_EQ((*message)->messages.size(), 1U);
    const json projection = (*message)->messages[0];
    EXPECT_EQ(projection["text"], "Plans attached");
    ASSERT_EQ(projection["attachments"].size(), 1U);
    const json& object = projection["attachments"][0];
    EXPECT_EQ(object["filename"], "plan.pdf");
    EXPECT_EQ(object["mime_type"], "application/pdf");
    EXPECT_EQ(object["size"], pdf.size());

    auto attachment = read(json{{"action", "attachment"},
                                {"account_id", account},
                                {"id", projection["id"]},
                                {"generation", scope},
                                {"source_revision", projection["source_revision"]},
                                {"attachment_id", object["id"]},
                                {"attachment_revision", object["source_revision"]}});
    ASSERT_TRUE(attachment) << attachment.error();
    ASSERT_TRUE((*attachment)->attachment);
    EXPECT_EQ((*(*attachment)->attachment)["attachment"]["sha256"], sha256_hex(pdf));

    (void)peer_.control("POST", "edit-message",
                        json{{"address", "owner@example.com"},
                             {"id", "m1"},
                             {"raw", test::mime_message("Plans changed", {})}});
    auto saved = read(json{{"action", "draft_save"},
                           {"id", projection["id"]},
                           {"generation", scope},
                           {"source_revision", projection["source_revision"]},
                           {"subject", "Re: plans"},
                           {"text", "Thanks"}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "POSTWELL_SOURCE_CHANGED");
}

// The main window's mail command from a page script, with one account the stand-in
// holds 25 messages for: the inbox, a search and the folders answered through the
// bridge (the provider pages 20 a time), the outgoing hand-off, and a hidden window
// holding the read.
TEST_F(GmailWindow, PostwellBridgeWindowAnswersThePage) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string account =
        test::save_standin_account(peer_, *service->backend, (data_dir_ / "gmail").string(),
                                   "first@example.com", test::inbox_messages("First", 25));
    const auto postwell = [&](const json& request) {
        return page(invoke_script("selka_postwell", json{{"request", request}}));
    };

    const json inbox = postwell(json{{"action", "inbox"}});
    ASSERT_TRUE(inbox.contains("answer")) << inbox;
    const json& answer = inbox["answer"];
    EXPECT_EQ(answer["schema"], "SELKA_POSTWELL_MAIL_V1");
    EXPECT_EQ(answer["messages"].size(), 20U);
    EXPECT_TRUE(answer["pagination"]["next_cursor"].is_string()) << answer["pagination"];
    EXPECT_EQ(answer["messages"][0]["account_id"], account);
    EXPECT_EQ(answer["generation"].get<std::string>().size(), 64U);
    EXPECT_EQ(answer["pagination"]["provider_paged"], true) << answer["pagination"];
    EXPECT_EQ(answer["inventory"].size(), 1U);

    const json search = postwell(json{{"action", "search"}, {"q", "First 1"}});
    ASSERT_TRUE(search.contains("answer")) << search;
    EXPECT_FALSE(search["answer"]["messages"].empty());

    const json folders = postwell(json{{"action", "folders"}});
    ASSERT_TRUE(folders.contains("answer")) << folders;
    EXPECT_EQ(folders["answer"]["folders"].back()["id"], "ARCHIVE");

    EXPECT_EQ(postwell(json{{"action", "outgoing_send"}}),
              (json{{"refused", "POSTWELL_OUTGOING_NATIVE_UNAVAILABLE"}}));

    gtk_widget_hide(GTK_WIDGET(test::find_window("main")));
    test::pump_pending();
    EXPECT_EQ(postwell(json{{"action", "inbox"}}), (json{{"refused", "POSTWELL_WINDOW_HIDDEN"}}));
}

// Reads the stand-in provider answers slowly: once the folder listing has reached it,
// the main window is hidden, or goes through what closing and reopening it does (the
// real window-event handler on its "main" label). The command's guard holds the late
// answer back; only the close moves the session on, once.
TEST_F(GmailWindow, PostwellBridgeWindowChangesDuringASlowRead) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    test::save_standin_account(peer_, *service->backend, (data_dir_ / "gmail").string(), "first@example.com",
                               test::inbox_messages("First", 3));
    const auto generation = [&] { return (*state.get<PostwellSession>().session->lock())->generation; };
    const std::string labels = "/gmail/v1/users/me/labels";
    GtkWidget* window = GTK_WIDGET(test::find_window("main"));
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* answer;
        std::uint64_t generations;
    };
    const Case cases[] = {
        {"hidden", [&] { gtk_widget_hide(window); }, "POSTWELL_WINDOW_HIDDEN", 0},
        {"closed and reopened",
         [&] {
             on_main_window_destroyed(shell::WindowRef("main", app_->handle()),
                                      shell::WindowEvent{shell::WindowEventKind::Destroyed});
         },
         "POSTWELL_OWNER_WINDOW_CHANGED", 1},
    };
    for (const auto& c : cases) {
        const std::size_t seen = peer_.requests(labels).size();
        peer_.fault(json{{"path", labels}, {"delay_ms", 2'000}, {"count", 1}});
        const auto before = generation();
        page("window.__postwellPending = window.__SELKA_SHELL__.invoke('selka_postwell', "
             "{request: {action: 'folders'}}).then((answer) => ({answer}), (refused) => ({refused})); "
             "return true;");
        test::pump_until([&] { return peer_.requests(labels).size() > seen; });
        c.change();
        test::pump_pending();
        EXPECT_EQ(page("return await window.__postwellPending;"), (json{{"refused", c.answer}})) << c.name;
        EXPECT_EQ(generation(), before + c.generations) << c.name;
        EXPECT_TRUE((*state.get<PostwellSession>().session->lock())->scope.empty()) << c.name;
        gtk_widget_show(window);
        test::pump_pending();
    }
    const json after = page(invoke_script("selka_postwell", json{{"request", {{"action", "folders"}}}}));
    EXPECT_TRUE(after.contains("answer")) << "a new call is bound to the window as it is now: " << after;
}

// The mail command from a page script, end to end with the mail reads: a message opened in
// full and its attachment, then a reply draft kept in the store on disk, listed by a later
// call and discarded.
TEST_F(GmailWindow, PostwellBridgeWindowOpensAMessageAndKeepsAReplyDraft) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string pdf = test::patterned_bytes(64 * 1024, 'q');
    const std::string raw = test::mime_message("Plans attached", {{"plan.pdf", "application/pdf", pdf}});
    const std::string account =
        test::save_standin_account(peer_, *service->backend, folder, "owner@example.com",
                                   json::array({json{{"id", "m1"}, {"raw", raw}, {"labelIds", {"INBOX"}}}}));
    const auto postwell = [&](const json& request) {
        return page(invoke_script("selka_postwell", json{{"request", request}}));
    };

    const json inbox = postwell(json{{"action", "inbox"}});
    ASSERT_TRUE(inbox.contains("answer")) << inbox;
    ASSERT_EQ(inbox["answer"]["messages"].size(), 1U) << inbox;
    const json preview = inbox["answer"]["messages"][0];
    const json scope = inbox["answer"]["generation"];

    const json opened = postwell(json{{"action", "message"},
                                      {"account_id", account},
                                      {"id", preview["id"]},
                                      {"generation", scope},
                                      {"source_revision", preview["source_revision"]}});
    ASSERT_TRUE(opened.contains("answer")) << opened;
    ASSERT_EQ(opened["answer"]["messages"].size(), 1U) << opened;
    const json message = opened["answer"]["messages"][0];
    EXPECT_EQ(message["text"], "Plans attached");
    ASSERT_EQ(message["attachments"].size(), 1U) << message;
    const json& part = message["attachments"][0];

    const json attachment = postwell(json{{"action", "attachment"},
                                          {"account_id", account},
                                          {"id", message["id"]},
                                          {"generation", opened["answer"]["generation"]},
                                          {"source_revision", message["source_revision"]},
                                          {"attachment_id", part["id"]},
                                          {"attachment_revision", part["source_revision"]}});
    ASSERT_TRUE(attachment.contains("answer")) << attachment;
    EXPECT_EQ(attachment["answer"]["attachment"]["sha256"], sha256_hex(pdf));

    const json saved = postwell(json{{"action", "draft_save"},
                                     {"id", message["id"]},
                                     {"generation", opened["answer"]["generation"]},
                                     {"source_revision", message["source_revision"]},
                                     {"subject", "Re: plans"},
                                     {"text", "Thanks, see you then."}});
    ASSERT_TRUE(saved.contains("answer")) << saved;
    EXPECT_EQ(saved["answer"]["draft"]["text"], "Thanks, see you then.");
    const std::filesystem::path store = std::filesystem::path(folder) / std::string(kNativeDraftsDirName);
    ASSERT_TRUE(std::filesystem::is_directory(store));
    EXPECT_FALSE(std::filesystem::is_empty(store)) << "the draft is kept on disk";

    const json listed = postwell(json{{"action", "drafts"}});
    ASSERT_TRUE(listed.contains("answer")) << listed;
    ASSERT_EQ(listed["answer"]["drafts"].size(), 1U) << listed;
    EXPECT_EQ(listed["answer"]["drafts"][0]["subject"], "Re: plans");

    const json discarded = postwell(json{{"action", "draft_discard"}, {"id", message["id"]}});
    ASSERT_TRUE(discarded.contains("answer")) << discarded;
    const json after = postwell(json{{"action", "drafts"}});
    ASSERT_TRUE(after.contains("answer")) << after;
    EXPECT_TRUE(after["answer"]["drafts"].empty()) << after;
}

// The account connections panel, as the owner drives it: the mail area opened, its
// "Account connections" section opened, an address and a name typed, "Connect Gmail"
// pressed. The stand-in's consent page answers late, so the panel is seen waiting before
// the account reads "Connected"; then "Disconnect …" and "Confirm disconnect …" remove it.
// The picture of the connected account goes under test-artefacts/shell.
constexpr std::string_view kPanel = R"js(
    const panel = document.querySelector('.postwell-connect');
    if (!panel) return {mounted: false, view: document.body.dataset.selkaView};
    return {
      mounted: true,
      busy: panel.getAttribute('aria-busy'),
      status: panel.querySelector('.postwell-connect-status').textContent,
      waiting: panel.querySelector('.postwell-connect-waiting')?.textContent ?? '',
      accounts: [...panel.querySelectorAll('.postwell-connection')].map((item) => [
        item.querySelector('.postwell-connection-address').textContent,
        item.querySelector('.postwell-connection-meta').textContent]),
      none: Boolean(panel.querySelector('.postwell-connect-none')),
      form: panel.querySelector('fieldset').disabled,
      phases: window.__gmailPhases || [],
    };
)js";

std::string press_in_panel(std::string_view name) {
    return "const button = [...document.querySelectorAll('.postwell-connect button')].find((b) => "
           "b.textContent "
           "=== " +
           json(std::string(name)).dump() +
           "); if (!button || button.disabled) return false; button.click(); return true;";
}

TEST_F(GmailWindow, TheAccountPanelConnectsWaitsAndDisconnects) {
    constexpr int kConsentDelayMs = 3000;
    peer_.fault(json{{"path", "/o/oauth2/v2/auth"}, {"delay_ms", kConsentDelayMs}});
    page("window.__gmailPhases = []; window.addEventListener('selka:gmail-changed', (e) => "
         "window.__gmailPhases.push(e.detail.phase)); return true;");

    // The mail area without Manor pairing, then its account connections section.
    page_when("return !document.getElementById('btn-open-local-mail').disabled;",
              [](const json& enabled) { return enabled == true; });
    ASSERT_EQ(page("document.getElementById('btn-open-local-mail').click(); return true;"), true);
    json panel = page_when(kPanel, [](const json& p) { return p["mounted"] == true; });
    ASSERT_EQ(panel["mounted"], true) << panel;
    ASSERT_EQ(page("const section = document.querySelector('.postwell-local-connections');"
                   "section.querySelector('summary').click(); return section.open;"),
              true);
    panel = page_when(kPanel, [](const json& p) { return p["busy"] == "false" && p["form"] == false; });
    ASSERT_EQ(panel["status"], "Account connections are managed on this computer.") << panel;
    EXPECT_EQ(panel["none"], true) << panel;

    // Typed as the owner types: the field's value and its input event.
    ASSERT_EQ(
        page("const type = (selector, text) => { const field = document.querySelector(selector);"
             "field.focus(); field.value = text; field.dispatchEvent(new Event('input', {bubbles: true})); };"
             "type('.postwell-connect input[type=\"email\"]', ' Owner@Example.com ');"
             "type('.postwell-connect input[type=\"text\"]', 'Home'); return true;"),
        true);
    ASSERT_EQ(page(press_in_panel("Connect Gmail")), true);
    panel = page_when(kPanel, [](const json& p) { return p["waiting"] != ""; });
    EXPECT_EQ(panel["waiting"], "Waiting for owner@example.com. You can cancel this account setup.") << panel;
    EXPECT_EQ(panel["form"], true) << panel;

    panel =
        page_when(kPanel, [](const json& p) { return p["accounts"].size() == 1 && p["busy"] == "false"; });
    ASSERT_EQ(panel["accounts"], (json::array({json::array({"owner@example.com", "personal · Connected"})})))
        << panel;
    EXPECT_EQ(panel["waiting"], "") << panel;
    EXPECT_EQ(panel["phases"], (json::array({"started", "settled"}))) << panel;

    const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
    const std::filesystem::path dir = pictures != nullptr ? pictures : SELKA_MAIL_PICTURES;
    std::filesystem::create_directories(dir);
    ASSERT_EQ(page("document.querySelector('.postwell-local-connections').scrollIntoView();"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                   "return true;"),
              true);
    test::pump_pending();
    EXPECT_TRUE(test::save_screenshot(dir / "selka-gmail-panel-connected.png"));

    // The mail view reads after the change settles; a change waits for it.
    page_when("return document.querySelector('.selka-postwell').getAttribute('aria-busy');",
              [](const json& busy) { return busy == "false"; });
    ASSERT_EQ(page(press_in_panel("Disconnect owner@example.com")), true);
    ASSERT_EQ(page(press_in_panel("Confirm disconnect owner@example.com")), true);
    panel = page_when(kPanel, [](const json& p) { return p["none"] == true && p["busy"] == "false"; });
    EXPECT_EQ(panel["accounts"], json::array()) << panel;
    EXPECT_EQ(panel["phases"], (json::array({"started", "settled", "started", "settled"}))) << panel;
}

} // namespace
} // namespace selka
