// Connecting and disconnecting a Gmail account from the real page in the real WebKitGTK
// window: core setup completed, the stand-in client's registration in the mail folder,
// the stand-in browser as the throwaway user's https handler and the routed provider
// transport registered before the setup step. The page connects, polls the state until
// the account reads "CONNECTED", then disconnects it.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/command.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_context.hpp"
#include "mail/mail_read.hpp"
#include "mail_page_window.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_state.hpp"
#include "page_window_fixture.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "postwell/draft_world.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"
#include "support/files.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

class GmailWindow : public test::MailPageWindow<test::PageWindow> {
protected:
    GmailWindow() : MailPageWindow("selka-gmail-window") {}

    void SetUp() override {
        PageWindow::SetUp();
        ASSERT_NO_FATAL_FAILURE(prepare_mail(true));
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_NO_FATAL_FAILURE(close_walkthrough());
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

    // A picture of the window as the owner sees it, into the mail pictures' folder, once
    // `before_paint` (a page script) has run and the web process has painted two frames.
    void save_mail_picture(const std::string& name, const std::string& before_paint = "") {
        const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR");
        const std::filesystem::path dir = pictures != nullptr ? pictures : SELKA_MAIL_PICTURES;
        std::filesystem::create_directories(dir);
        ASSERT_EQ(
            page(before_paint +
                 "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                 "return true;"),
            true);
        test::pump_pending();
        EXPECT_TRUE(test::save_screenshot(dir / name));
    }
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
              (json{{"refused", "POSTWELL_OUTGOING_REQUEST_HELD"}}));
    EXPECT_EQ(postwell(json{{"action", "outgoing_status"}})["answer"]["operations"], json::array());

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

// Outgoing mail from a page script in the real window: the page stages a file's bytes
// and an attachment of a message it read, through the mail command, and gets blob ids
// with their sizes and digests; once the accounts changed, the same stagings with the
// generation the page holds are refused and nothing more is staged.
class OutgoingRequestWindow : public GmailWindow {
protected:
    std::size_t staged_count(GmailService& service) {
        auto state = outgoing::outgoing_mail_state(service);
        if (!state) return 0;
        auto delivery = (*state)->delivery.lock();
        return delivery ? (*delivery)->staged_blobs.size() : 0;
    }
};

TEST_F(OutgoingRequestWindow, APageStagesAFileAndAnAttachmentItRead) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string pdf = test::patterned_bytes(96 * 1024, 'r');
    const std::string raw = test::mime_message("Plans attached", {{"plan.pdf", "application/pdf", pdf}});
    const std::string account =
        test::save_standin_account(peer_, *service->backend, folder, "owner@example.com",
                                   json::array({json{{"id", "m1"}, {"raw", raw}, {"labelIds", {"INBOX"}}}}));

    const json inbox = postwell(json{{"action", "inbox"}});
    ASSERT_TRUE(inbox.contains("answer")) << inbox;
    const json preview = inbox["answer"]["messages"][0];
    const json opened = postwell(json{{"action", "message"},
                                      {"account_id", account},
                                      {"id", preview["id"]},
                                      {"generation", inbox["answer"]["generation"]},
                                      {"source_revision", preview["source_revision"]}});
    ASSERT_TRUE(opened.contains("answer")) << opened;
    const json message = opened["answer"]["messages"][0];
    const json part = message["attachments"][0];
    const json generation = opened["answer"]["generation"];

    const std::string notes = "Agenda for Thursday\n";
    const json file_request{{"action", "outgoing_blob"}, {"account_id", account},
                            {"generation", generation},  {"filename", "agenda.txt"},
                            {"mime_type", "text/plain"}, {"data_base64", base64_encode(notes)}};
    const json import_request{{"action", "outgoing_blob_import"},
                              {"account_id", account},
                              {"generation", generation},
                              {"id", message["id"]},
                              {"source_revision", message["source_revision"]},
                              {"attachment_id", part["id"]},
                              {"attachment_revision", part["source_revision"]}};

    const json file = postwell(file_request);
    ASSERT_TRUE(file.contains("answer")) << file;
    EXPECT_EQ(file["answer"]["action"], "outgoing_blob");
    EXPECT_EQ(file["answer"]["blob"]["size"], notes.size());
    EXPECT_EQ(file["answer"]["blob"]["sha256"], sha256_hex(notes));
    EXPECT_EQ(file["answer"]["blob"]["filename"], "agenda.txt");
    EXPECT_EQ(file["answer"]["blob"]["blob_id"].get<std::string>().rfind("blob-", 0), 0U);

    const json imported = postwell(import_request);
    ASSERT_TRUE(imported.contains("answer")) << imported;
    EXPECT_EQ(imported["answer"]["action"], "outgoing_blob_import");
    EXPECT_EQ(imported["answer"]["blob"]["size"], pdf.size());
    EXPECT_EQ(imported["answer"]["blob"]["sha256"], sha256_hex(pdf));
    EXPECT_EQ(imported["answer"]["blob"]["filename"], "plan.pdf");
    EXPECT_NE(imported["answer"]["blob"]["blob_id"], file["answer"]["blob"]["blob_id"]);
    EXPECT_EQ(staged_count(*service), 2U);

    // Another account saved: the generation the page holds is outdated.
    test::save_standin_account(peer_, *service->backend, folder, "second@example.com", json::array());
    for (const json& request : {file_request, import_request}) {
        EXPECT_EQ(postwell(request), (json{{"refused", "POSTWELL_SOURCE_CHANGED"}})) << request["action"];
        EXPECT_EQ(staged_count(*service), 2U) << request["action"];
    }
}

// The owner's send from the page: a message prepared through the mail command, a
// confirmation with another preview digest refused with nothing sent, the confirmation
// with the token sent once (the stand-in holds exactly the record's text), and a second
// confirmation refused.
class OutgoingSendWindow : public GmailWindow {};

TEST_F(OutgoingSendWindow, APreparedMessageLeavesOnceAfterTheOwnerConfirms) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string account =
        test::save_standin_account(peer_, *service->backend, (data_dir_ / "gmail").string(),
                                   "owner@example.com", test::inbox_messages("Inbox", 1));
    const json folders = postwell(json{{"action", "folders"}});
    ASSERT_TRUE(folders.contains("answer")) << folders;
    const std::string generation = folders["answer"]["generation"];
    const json prepared = postwell(json{{"action", "outgoing_prepare"},
                                        {"account_id", account},
                                        {"generation", generation},
                                        {"draft",
                                         {{"kind", "COMPOSE"},
                                          {"to", {"ada@example.com"}},
                                          {"cc", json::array()},
                                          {"bcc", json::array()},
                                          {"subject", "Friday"},
                                          {"body", "Lunch at noon?"},
                                          {"blob_ids", json::array()}}}});
    ASSERT_TRUE(prepared.contains("answer")) << prepared;
    const json& operation = prepared["answer"];
    EXPECT_EQ(operation["requires_confirmation"], true);
    const auto confirm = [&](const std::string& preview_sha256) {
        return postwell(json{{"action", "outgoing_confirm"},
                             {"account_id", account},
                             {"generation", generation},
                             {"operation_id", operation["operation_id"]},
                             {"preview_sha256", preview_sha256},
                             {"confirm_token", operation["confirm_token"]}});
    };
    std::string other = operation["preview_sha256"];
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(confirm(other), (json{{"refused", "POSTWELL_OUTGOING_CONFIRMATION_BINDING_OR_EXPIRY"}}));
    EXPECT_TRUE(peer_.control("GET", "sent")["sent"].empty());

    const json sent = confirm(operation["preview_sha256"]);
    ASSERT_TRUE(sent.contains("answer")) << sent;
    EXPECT_EQ(sent["answer"]["receipt"]["state"], "SENT") << sent;
    EXPECT_EQ(sent["answer"]["receipt"]["durable"], true) << sent;
    EXPECT_EQ(sent["answer"]["retry_available"], false);
    const json accepted = peer_.control("GET", "sent")["sent"];
    ASSERT_EQ(accepted.size(), 1U);
    std::ifstream in(data_dir_ / "gmail" / "outgoing-v1" /
                         (operation["operation_id"].get<std::string>() + ".json"),
                     std::ios::binary);
    auto record = outgoing::parse_outgoing_record(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, outgoing::DeliveryState::SENT);
    EXPECT_EQ(accepted[0]["raw"], record->frozen.mime);

    EXPECT_EQ(confirm(operation["preview_sha256"]),
              (json{{"refused", "POSTWELL_OUTGOING_OPERATION_NOT_PREPARED"}}));
    EXPECT_EQ(peer_.control("GET", "sent")["sent"].size(), 1U);
}

// The owner's look at outgoing mail from a page script in the real window: after one
// message sent, one abandoned and one kept, the status lists the three with their
// states, the drafts only the kept one, and its message file is the journal's; then the
// earlier Postwell drafts, held until the owner approves them through the two-step
// recovery, list as historical handles.
class OutgoingHistoryWindow : public GmailWindow {};

TEST_F(OutgoingHistoryWindow, ThePageListsSentAbandonedAndKeptMailAndRecoversEarlierDrafts) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string account =
        test::save_standin_account(peer_, *service->backend, folder, "owner@example.com", json::array());
    const json inbox = postwell(json{{"action", "inbox"}});
    ASSERT_TRUE(inbox.contains("answer")) << inbox;
    const json generation = inbox["answer"]["generation"];
    const auto prepare = [&](const std::string& subject) {
        const json draft{{"kind", "COMPOSE"},        {"to", {"ann@example.org"}}, {"cc", json::array()},
                         {"bcc", json::array()},     {"subject", subject},        {"body", subject + " body"},
                         {"blob_ids", json::array()}};
        const json prepared = postwell(json{{"action", "outgoing_prepare"},
                                            {"account_id", account},
                                            {"generation", generation},
                                            {"draft", draft}});
        EXPECT_TRUE(prepared.contains("answer")) << prepared;
        return prepared["answer"];
    };

    const json kept = prepare("Kept");
    const json sent = prepare("Sent");
    const json delivered = postwell(json{{"action", "outgoing_confirm"},
                                         {"account_id", account},
                                         {"generation", generation},
                                         {"operation_id", sent["operation_id"]},
                                         {"preview_sha256", sent["preview_sha256"]},
                                         {"confirm_token", sent["confirm_token"]}});
    ASSERT_EQ(delivered["answer"]["receipt"]["state"], "SENT") << delivered;
    const json dropped = prepare("Dropped");
    const json abandoned = postwell(json{
        {"action", "outgoing_abandon"}, {"account_id", account}, {"operation_id", dropped["operation_id"]}});
    ASSERT_EQ(abandoned["answer"]["receipt"]["state"], "ABANDONED") << abandoned;

    const json status = postwell(json{{"action", "outgoing_status"}});
    ASSERT_TRUE(status.contains("answer")) << status;
    std::map<std::string, std::string> states;
    for (const json& view : status["answer"]["operations"])
        states[view["operation_id"].get<std::string>()] = view["state"].get<std::string>();
    EXPECT_EQ(states, (std::map<std::string, std::string>{{kept["operation_id"], "PREPARED"},
                                                          {sent["operation_id"], "SENT"},
                                                          {dropped["operation_id"], "ABANDONED"}}));

    const json drafts = postwell(json{{"action", "outgoing_drafts"}});
    ASSERT_EQ(drafts["answer"]["drafts"].size(), 1U) << drafts;
    EXPECT_EQ(drafts["answer"]["drafts"][0]["operation_id"], kept["operation_id"]);
    const std::string operation_id = kept["operation_id"];
    const json exported = postwell(
        json{{"action", "outgoing_draft_export"}, {"operation_id", operation_id}, {"format", "EML"}});
    ASSERT_TRUE(exported.contains("answer")) << exported;
    std::ifstream in(std::filesystem::path(folder) / "outgoing-v1" / (operation_id + ".json"),
                     std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    const std::string mime = outgoing::parse_outgoing_record(stored).value().frozen.mime;
    EXPECT_EQ(base64_decode(exported["answer"]["export"]["data_base64"].get<std::string>()).value(),
              std::vector<std::uint8_t>(mime.begin(), mime.end()));

    // Three drafts an earlier version kept, not yet approved under this owner.
    const std::filesystem::path drafts_dir =
        std::filesystem::path(folder) / std::string(kNativeDraftsDirName);
    std::filesystem::create_directory(drafts_dir);
    std::filesystem::permissions(drafts_dir, std::filesystem::perms::owner_all);
    test::write_private(drafts_dir / std::string(kPostwellStoreFileName),
                        test::store_bytes(test::drafts_value({test::reply_draft(1), test::reply_draft(2),
                                                              test::reply_draft(3)}),
                                          std::string(64, 'c')));
    EXPECT_EQ(postwell(json{{"action", "outgoing_legacy_drafts"}}),
              (json{{"refused", "POSTWELL_LEGACY_IMPORT_REQUIRED"}}));
    const json offer = postwell(json{{"action", "outgoing_legacy_recovery_prepare"}});
    ASSERT_TRUE(offer.contains("answer")) << offer;
    EXPECT_EQ(offer["answer"]["recovery"]["count"], 3);
    const json confirmed = postwell(json{{"action", "outgoing_legacy_recovery_confirm"},
                                         {"handle", offer["answer"]["recovery"]["handle"]},
                                         {"sha256", offer["answer"]["recovery"]["sha256"]},
                                         {"confirm_token", offer["answer"]["recovery"]["confirm_token"]}});
    EXPECT_EQ(confirmed["answer"]["imported"], true) << confirmed;
    const json handles = postwell(json{{"action", "outgoing_legacy_drafts"}});
    ASSERT_EQ(handles["answer"]["drafts"].size(), 3U) << handles;
    for (const json& handle : handles["answer"]["drafts"])
        EXPECT_EQ(handle["state"], "HISTORICAL_LOCAL");
}

} // namespace
} // namespace selka

namespace selka {
namespace {

// The mail area on the real page with the real dispatcher: an account connected through
// `selka_gmail` and the stand-in browser, its mailbox seeded at the stand-in; Postwell
// opened from the left pane lists, searches and opens mail, saves an attachment into the
// throwaway user's downloads and keeps a reply that outlives the application.
class PostwellWindow : public GmailWindow {
protected:
    // What the mail area shows.
    static constexpr std::string_view kShown = R"js(
        const view = document.querySelector('.selka-postwell');
        if (!view) return {mounted: false};
        const text = (selector) => { const found = view.querySelector(selector); return found ? found.textContent : null; };
        return {
            mounted: true,
            host: view.parentElement ? view.parentElement.id : null,
            busy: view.getAttribute('aria-busy'),
            notice: text('.postwell-notice'),
            detail: text('.postwell-notice-detail'),
            alert: text('.postwell-alert'),
            empty: text('.postwell-empty'),
            sizes: Array.from(view.querySelectorAll('.postwell-file-size'), (size) => size.textContent),
            notes: Array.from(view.querySelectorAll('.postwell-file-note'), (note) => note.textContent),
            saveable: Array.from(view.querySelectorAll('.postwell-attachments button'), (b) => !b.disabled),
            previous: Array.from(view.querySelectorAll('button')).find((b) => b.textContent === 'Previous page')?.disabled ?? null,
            rows: Array.from(view.querySelectorAll('.postwell-row'), (row) =>
                [row.querySelector('.postwell-sender').textContent, row.querySelector('.postwell-title').textContent]),
            body: text('.postwell-body'),
            files: Array.from(view.querySelectorAll('.postwell-file'), (file) => file.textContent),
            reply: view.querySelector('.postwell-reply') ? view.querySelector('.postwell-reply').value : null,
        };
    )js";

    std::filesystem::path downloads() const { return user_->home() / "Downloads"; }

    // What the outgoing editor shows, for a reply written from a full message.
    static constexpr std::string_view kOutgoingShown = R"js(
        const view = document.querySelector('.postwell-outgoing');
        if (!view) return {open: false};
        const text = (selector) => { const found = view.querySelector(selector); return found ? found.textContent : null; };
        const to = view.querySelector('.postwell-outgoing-to');
        return {
            open: true, busy: view.getAttribute('aria-busy'),
            notice: text('.postwell-outgoing-notice'), alert: text('.postwell-outgoing-alert'),
            to: to ? to.value : null, locked: to ? to.readOnly : null,
            drafts: Array.from(view.querySelectorAll('.postwell-outgoing-drafts .postwell-row'), (row) =>
                [row.querySelector('.postwell-sender').textContent, row.querySelector('.postwell-title').textContent]),
            saved: text('.postwell-outgoing-saved .postwell-outgoing-preview-body'),
        };
    )js";

    json outgoing_when(const std::function<bool(const json&)>& done) {
        return page_when(kOutgoingShown, [&](const json& v) {
            return v["open"] == true && v["busy"] == "false" && (done(v) || v["alert"].is_string());
        });
    }

    static std::string press_outgoing(std::string_view name) {
        return "const found = Array.from(document.querySelectorAll('.postwell-outgoing button'))"
               ".find((b) => b.textContent === " +
               json(std::string(name)).dump() + "); if (!found) return false; found.click(); return true;";
    }

    // A press on the mail area's button named `name` (the n-th of that name).
    void press(std::string_view name, int nth = 0) {
        const json pressed =
            page("const found = Array.from(document.querySelectorAll('.selka-postwell button'))"
                 ".filter((b) => b.textContent === " +
                 json(std::string(name)).dump() + ")[" + std::to_string(nth) +
                 "]; if (!found) return false; found.click(); return true;");
        ASSERT_EQ(pressed, true) << name;
    }

    json settled(const std::function<bool(const json&)>& done) {
        return page_when(
            kShown, [&](const json& v) { return v["mounted"] == true && v["busy"] == "false" && done(v); });
    }

    // The realm shown as the page controller shows it, then Postwell from the left pane.
    void open_postwell() {
        page("for (const view of document.querySelectorAll('#stage > section')) {"
             "  view.hidden = view.id !== 'view-realm'; view.inert = view.id !== 'view-realm'; }"
             "document.body.setAttribute('data-selka-view', 'view-realm');"
             "document.querySelector('[data-selka-destination=\"postwell\"]').click(); return true;");
    }
};

TEST_F(PostwellWindow, ListsSearchesOpensSavesAnAttachmentAndKeepsAReplyAcrossARestart) {
    const std::string pdf = test::patterned_bytes(200 * 1024, 'w');
    const std::string raw = test::mime_message("Plans attached, see the PDF.",
                                               {{"plan.pdf", "application/pdf", pdf}}, "Plans for Saturday");
    json messages = test::inbox_messages("Lunch on Friday", 2);
    messages.push_back(json{{"id", "m-plans"}, {"raw", raw}, {"labelIds", {"INBOX"}}});
    (void)peer_.control("POST", "accounts",
                        json{{"address", "owner@example.com"}, {"mailbox", {{"messages", messages}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));

    open_postwell();
    json view = settled([](const json& v) { return v["rows"].size() == 3; });
    ASSERT_EQ(view["rows"].size(), 3U) << view;
    EXPECT_EQ(view["host"], "selka-postwell");
    EXPECT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["notice"], "Gmail updated. This page is ready.") << view;
    std::vector<std::string> subjects;
    for (const json& row : view["rows"]) {
        EXPECT_EQ(row[0], "Sender <s@example.com>") << view;
        subjects.push_back(row[1]);
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"Lunch on Friday 0", "Lunch on Friday 1", "Plans for Saturday"}));

    // A search narrows the list.
    page("const input = document.querySelector('.selka-postwell .postwell-search'); input.value = 'plans';"
         "input.form.requestSubmit(); return true;");
    view = settled([](const json& v) { return v["rows"].size() == 1; });
    ASSERT_EQ(view["rows"].size(), 1U) << view;
    EXPECT_EQ(view["rows"][0][1], "Plans for Saturday");

    // The full message, then its attachment into the downloads with the stand-in's bytes.
    page("document.querySelector('.selka-postwell .postwell-row').click(); return true;");
    view = settled(
        [](const json& v) { return v["notice"] == "Full message text loaded." || v["alert"] != nullptr; });
    ASSERT_EQ(view["notice"], "Full message text loaded.") << view;
    EXPECT_EQ(view["body"], "Plans attached, see the PDF.") << view;
    EXPECT_EQ(view["files"], json::array({"plan.pdf"})) << view;
    ASSERT_NO_FATAL_FAILURE(save_mail_picture("selka-postwell.png"));
    ASSERT_NO_FATAL_FAILURE(press("Save attachment"));
    view = settled([](const json& v) {
        return v["notice"] == "Attachment handed to your downloads." || v["alert"] != nullptr;
    });
    EXPECT_EQ(view["notice"], "Attachment handed to your downloads.") << view;
    const std::filesystem::path saved = downloads() / "plan.pdf";
    ASSERT_TRUE(test::pump_until([&] { return std::filesystem::exists(saved); })) << saved;
    EXPECT_EQ(test::read_file(saved), pdf);

    // A reply kept on this computer: with outgoing mail on offer, "Write a reply" opens the
    // outgoing editor with the sender as its locked recipient, and "Keep draft" keeps it in
    // the outgoing history without sending it.
    ASSERT_NO_FATAL_FAILURE(press("Write a reply"));
    json reply = outgoing_when([](const json& v) { return v["locked"] == true; });
    EXPECT_EQ(reply["to"], "s@example.com") << reply;
    page("const area = document.querySelector('.postwell-outgoing-body'); area.value = 'Saturday works.';"
         "area.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    ASSERT_EQ(page(press_outgoing("Keep draft")), true);
    reply = outgoing_when(
        [](const json& v) { return v["notice"] == "Draft kept. Sending requires a fresh review."; });
    ASSERT_EQ(reply["notice"], "Draft kept. Sending requires a fresh review.") << reply;
    EXPECT_TRUE(peer_.control("GET", "sent")["sent"].empty()) << "keeping a draft sends nothing";

    // The application closed and opened again: the kept reply is in the outgoing history,
    // addressed as it was, and opens with its text.
    close_window();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    open_postwell();
    settled([](const json& v) { return v["rows"].size() == 3; });
    ASSERT_NO_FATAL_FAILURE(press("Outgoing history"));
    reply = outgoing_when([](const json& v) { return v["drafts"].size() == 1; });
    ASSERT_EQ(reply["drafts"], json::array({json::array({"s@example.com", "Re: Plans for Saturday"})}))
        << reply;
    ASSERT_EQ(page("document.querySelector('.postwell-outgoing-drafts .postwell-row').click(); return true;"),
              true);
    reply = outgoing_when([](const json& v) { return v["saved"].is_string(); });
    EXPECT_EQ(reply["saved"], "Saturday works.") << reply;
}

// A mailbox of 60 with a Subject of 130,000 characters in the middle, walked by the owner
// through the page: every message is on one of three pages, the long one cut to its row.
// The provider fails a read for real twice, the very first one and one after the pages
// were read; each time the view says so, and the next search, a Refresh with the search
// still set, and the paging read again.
TEST_F(PostwellWindow, OneLongSubjectHidesNoMessageAndAFailedReadLeavesNothingStuck) {
    (void)peer_.control(
        "POST", "accounts",
        json{{"address", "owner@example.com"},
             {"mailbox", {{"messages", test::inbox_with_long_subject("Message", 60, 30, 130'000)}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    const auto fail_next_read = [&] {
        peer_.fault(json{{"path", "/gmail/v1/users/me/messages"}, {"status", 500}, {"count", 1}});
    };
    const auto read_done = [](const json& v) {
        return v["notice"] != "Reading your mail…" || v["alert"].is_string();
    };
    const auto search = [&](std::string_view text) {
        page("const input = document.querySelector('.selka-postwell .postwell-search'); input.value = " +
             json(std::string(text)).dump() + "; input.form.requestSubmit(); return true;");
        return settled(read_done);
    };
    const std::string failed =
        "Mail could not complete this request. Refresh your connections and try again.";
    const json found = json::array({json::array({"Sender <s@example.com>", test::long_subject(512)})});

    // The first read fails: a search reads all the same, before the view has seen an answer.
    fail_next_read();
    open_postwell();
    json view = settled([](const json& v) { return v["alert"].is_string(); });
    EXPECT_EQ(view["alert"], failed);
    view = search("Bericht");
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["rows"], found);

    // The inbox from its first page to its last.
    ASSERT_NO_FATAL_FAILURE(press("Inbox"));
    view = settled([](const json& v) { return v["rows"].size() == 20 || v["alert"].is_string(); });
    std::multiset<std::string> seen;
    for (int n = 0;; ++n) {
        ASSERT_EQ(view["alert"], nullptr) << "page " << n << ": " << view;
        for (const json& row : view["rows"])
            seen.insert(row[1].get<std::string>());
        if (n == 2) break;
        const std::string first = view["rows"][0][1];
        ASSERT_NO_FATAL_FAILURE(press("Next page"));
        view = settled([&](const json& v) {
            return (!v["rows"].empty() && v["rows"][0][1] != first) || v["alert"].is_string();
        });
    }
    std::multiset<std::string> expected{test::long_subject(512)};
    for (int m = 0; m < 60; ++m)
        if (m != 30) expected.insert("Message " + std::to_string(m));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('.selka-postwell button'))"
                   ".find((b) => b.textContent === 'Next page').disabled;"),
              true);

    // A read fails after pages were read: the search, then Refresh with the search set.
    fail_next_read();
    ASSERT_NO_FATAL_FAILURE(press("Refresh"));
    view = settled([](const json& v) { return v["alert"].is_string(); });
    EXPECT_EQ(view["alert"], failed);
    EXPECT_TRUE(view["rows"].empty()) << view;
    view = search("Bericht");
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["rows"], found);
    // The found row as the owner sees it.
    ASSERT_NO_FATAL_FAILURE(save_mail_picture("selka-postwell-long-subject.png"));
    ASSERT_NO_FATAL_FAILURE(press("Refresh"));
    view = settled(read_done);
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["rows"], found);

    // A folder tab then pages the inbox again.
    ASSERT_NO_FATAL_FAILURE(press("Inbox"));
    view = settled([](const json& v) { return v["rows"].size() == 20 || v["alert"].is_string(); });
    ASSERT_EQ(view["alert"], nullptr) << view;
    ASSERT_NO_FATAL_FAILURE(press("Next page"));
    view = settled([](const json& v) {
        return (!v["rows"].empty() && v["rows"][0][1] != "Message 0") || v["alert"].is_string();
    });
    EXPECT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["rows"].size(), 20U) << view;
}

// A message whose headers are past even a whole message's bound (a Subject of 1.1 million
// characters) is left out of its page: the page that held it, and a search that finds
// it, say that one message could not be listed and why; the pages around it say nothing.
TEST_F(PostwellWindow, AMessageLeftOutIsToldOnItsPageAndInASearch) {
    (void)peer_.control(
        "POST", "accounts",
        json{{"address", "owner@example.com"},
             {"mailbox", {{"messages", test::inbox_with_long_subject("Message", 60, 30, 1'100'000)}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    const std::string partial = "Showing available mail. Some source coverage is incomplete.";
    const std::string told =
        "One message could not be listed: its header is larger than 1 MB, more than mail "
        "here reads for one message.";

    open_postwell();
    json view = settled([](const json& v) { return v["rows"].size() == 20 || v["alert"].is_string(); });
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["notice"], "Gmail updated. This page is ready.") << view;
    EXPECT_EQ(view["detail"], nullptr) << view;
    ASSERT_NO_FATAL_FAILURE(press("Next page"));
    view = settled([](const json& v) { return v["rows"].size() == 19 || v["alert"].is_string(); });
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["notice"], partial) << view;
    EXPECT_EQ(view["detail"], told) << view;
    // Opening a message of that page keeps the line: it is about the page.
    page("document.querySelector('.selka-postwell .postwell-row').click(); return true;");
    view = settled(
        [](const json& v) { return v["notice"] == "Full message text loaded." || v["alert"].is_string(); });
    EXPECT_EQ(view["detail"], told) << view;
    ASSERT_NO_FATAL_FAILURE(press("Next page"));
    view = settled([](const json& v) {
        return (v["rows"].size() == 20 && v["rows"][0][1] == "Message 40") || v["alert"].is_string();
    });
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_EQ(view["detail"], nullptr) << view;

    page("const input = document.querySelector('.selka-postwell .postwell-search'); input.value = 'Bericht';"
         "input.form.requestSubmit(); return true;");
    view =
        settled([](const json& v) { return v["notice"] != "Reading your mail…" || v["alert"].is_string(); });
    ASSERT_EQ(view["alert"], nullptr) << view;
    EXPECT_TRUE(view["rows"].empty()) << view;
    EXPECT_EQ(view["empty"], "No messages to show.") << view;
    EXPECT_EQ(view["notice"], partial) << view;
    EXPECT_EQ(view["detail"], told) << view;
    ASSERT_NO_FATAL_FAILURE(save_mail_picture("selka-postwell-left-out.png"));
}

// 620 messages, odd ones among them (a Subject of 1.1 million characters that its page
// leaves out, one of 130,000, a From of 300,000 characters, a message with a 6 MB
// attachment and a Message-ID holding a domain literal), paged 30 pages forward and back
// while messages are opened and opened again: every answer is good, and the failure line
// never shows. The attachment too large to save says its size and why; the message with
// the domain literal is answered once.
TEST_F(PostwellWindow, ThirtyPagesForwardAndBackWithOddMessagesNeverFail) {
    json messages = test::inbox_messages("Message", 620);
    const auto raw_at = [&](int n) -> json& { return messages[static_cast<std::size_t>(n)]["raw"]; };
    raw_at(45) = test::inbox_with_long_subject("Long", 1, 0, 1'100'000)[0]["raw"];
    raw_at(130) = test::inbox_with_long_subject("Long", 1, 0, 130'000)[0]["raw"];
    raw_at(210) = "From: " + std::string(300'000, 'f') +
                  " <f@example.com>\r\nTo: owner@example.com\r\nSubject: Message 210\r\n"
                  "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\nBody 210\r\n";
    std::string large = test::mime_message(
        "The scans are attached.",
        {{"scans.tar", "application/x-tar", test::patterned_bytes(6'291'456, 's')}}, "Message 250");
    const std::string literal = "<p05100307b863befdfb67@[207.202.136.216]>";
    large.replace(large.find("<m1@example.com>"), std::string_view("<m1@example.com>").size(), literal);
    raw_at(250) = large;
    (void)peer_.control("POST", "accounts",
                        json{{"address", "owner@example.com"}, {"mailbox", {{"messages", messages}}}});
    ASSERT_NO_FATAL_FAILURE(connect_from_the_page("owner@example.com"));
    const std::string failed =
        "Mail could not complete this request. Refresh your connections and try again.";
    const auto first_subject = [](const json& v) {
        return v["rows"].empty() ? std::string() : v["rows"][0][1].get<std::string>();
    };
    // Each page's first row: message 20 n (the page that leaves one out is one row short).
    const auto starts = [](int n) { return "Message " + std::to_string(20 * n); };
    const auto open_first_row = [&] {
        page("document.querySelector('.selka-postwell .postwell-row').click(); return true;");
        return settled(
            [](const json& v) { return v["notice"] != "Reading your mail…" || v["alert"].is_string(); });
    };
    const auto back_to_list = [&] { press("Back to list"); };

    open_postwell();
    json view = settled([](const json& v) { return v["rows"].size() == 20 || v["alert"].is_string(); });
    ASSERT_EQ(view["alert"], nullptr) << view;
    for (int n = 1; n <= 30; ++n) {
        const std::string was = first_subject(view);
        ASSERT_NO_FATAL_FAILURE(press("Next page"));
        view = settled([&](const json& v) { return first_subject(v) != was || v["alert"].is_string(); });
        ASSERT_NE(view["alert"], failed) << "page " << n << ": " << view;
        ASSERT_FALSE(view["rows"].empty()) << "page " << n << ": " << view;
        // Every third page a message is opened, read back to the list and opened again.
        if (n % 3 == 0) {
            view = open_first_row();
            ASSERT_NE(view["alert"], failed) << "page " << n << ": " << view;
            back_to_list();
            view = open_first_row();
            ASSERT_NE(view["alert"], failed) << "page " << n << ": " << view;
        }
    }
    for (int n = 29; n >= 0; --n) {
        const std::string was = first_subject(view);
        ASSERT_NO_FATAL_FAILURE(press("Previous page"));
        view = settled([&](const json& v) { return first_subject(v) != was || v["alert"].is_string(); });
        ASSERT_EQ(view["alert"], nullptr) << "page " << n << ": " << view;
        EXPECT_EQ(first_subject(view), starts(n)) << view;
        if (n == 12) {
            // The page of the large message: it opens, its attachment greyed with its size
            // and the reason, and it is answered once, naming the message as written.
            page("Array.from(document.querySelectorAll('.selka-postwell .postwell-row')).find((row) => "
                 "row.querySelector('.postwell-title').textContent === 'Message 250').click(); return true;");
            view = settled([](const json& v) {
                return v["notice"] == "Full message text loaded." || v["alert"].is_string();
            });
            ASSERT_EQ(view["alert"], nullptr) << view;
            EXPECT_EQ(view["files"], json::array({"scans.tar"})) << view;
            EXPECT_EQ(view["saveable"], json::array({false})) << view;
            EXPECT_EQ(view["sizes"], json::array({"6.0 MB"})) << view;
            EXPECT_EQ(view["notes"], json::array({"Attachments larger than 5 MB cannot be saved from here."}))
                << view;
            page("document.querySelector('.selka-postwell .postwell-attachments').scrollIntoView({block: "
                 "'center'}); return true;");
            ASSERT_NO_FATAL_FAILURE(save_mail_picture("selka-postwell-large-attachment.png"));
            ASSERT_NO_FATAL_FAILURE(press("Write a reply"));
            json reply = outgoing_when([](const json& v) { return v["locked"] == true; });
            ASSERT_EQ(reply["alert"], nullptr) << reply;
            type("body", "Thanks for the scans.");
            ASSERT_EQ(page(press_outgoing("Review message")), true);
            reply = page_when("return document.querySelector('.postwell-outgoing-send') !== null || "
                              "document.querySelector('.postwell-outgoing-alert') !== null;",
                              [](const json& ready) { return ready == true; });
            ASSERT_EQ(page(kOutgoingShown)["alert"], nullptr) << page(kOutgoingShown);
            page(
                "const send = document.querySelector('.postwell-outgoing-send'); send.click(); send.click(); "
                "return true;");
            reply = page_when("const found = document.querySelector('.postwell-outgoing-notice'); "
                              "return found ? found.textContent : null;",
                              [](const json& notice) { return notice == "Sent."; });
            ASSERT_EQ(reply, "Sent.");
            const json sent = peer_.control("GET", "sent")["sent"];
            ASSERT_EQ(sent.size(), 1U) << sent;
            const std::string raw = sent[0]["raw"];
            EXPECT_NE(raw.find("\r\nIn-Reply-To: " + literal + "\r\n"), std::string::npos) << raw;
            EXPECT_NE(raw.find("\r\nReferences: " + literal + "\r\n"), std::string::npos) << raw;
            back_to_list();
        }
    }
    EXPECT_EQ(view["previous"], true) << view;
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

// Presses the named button if it can be pressed; answers whether the panel took the
// press, as `taken` (a script expression over `panel`) says. The connect button sits in
// the form's fieldset, which the panel disables while a read is in flight, and a click on
// a control disabled that way does nothing: so `:disabled`, not the button's own flag,
// and the caller polls until the press is taken.
std::string press_in_panel(std::string_view name, std::string_view taken) {
    return "const panel = document.querySelector('.postwell-connect');"
           "const button = [...panel.querySelectorAll('button')].find((b) => b.textContent === " +
           json(std::string(name)).dump() + "); if (!button || button.matches(':disabled')) return false; " +
           "button.click(); return " + std::string(taken) + ";";
}

// A press that sends a request to the native side shows the panel busy at once.
constexpr std::string_view kSent = "panel.getAttribute('aria-busy') === 'true'";

bool pressed(const json& answer) {
    return answer == true;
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
    // No account is saved yet: the mail area's first state read opens the section itself,
    // so the first thing the owner reads is the account state.
    ASSERT_EQ(page_when("return document.querySelector('.postwell-local-connections').open;",
                        [](const json& open) { return open == true; }),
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
    ASSERT_EQ(page_when(press_in_panel("Connect Gmail", kSent), pressed), true);
    panel = page_when(kPanel, [](const json& p) { return p["waiting"] != ""; });
    EXPECT_EQ(panel["waiting"], "Waiting for owner@example.com. You can cancel this account setup.") << panel;
    EXPECT_EQ(panel["form"], true) << panel;

    panel =
        page_when(kPanel, [](const json& p) { return p["accounts"].size() == 1 && p["busy"] == "false"; });
    ASSERT_EQ(panel["accounts"], (json::array({json::array({"owner@example.com", "personal · Connected"})})))
        << panel;
    EXPECT_EQ(panel["waiting"], "") << panel;
    EXPECT_EQ(panel["phases"], (json::array({"started", "settled"}))) << panel;

    ASSERT_NO_FATAL_FAILURE(
        save_mail_picture("selka-gmail-panel-connected.png",
                          "document.querySelector('.postwell-local-connections').scrollIntoView();"));

    // The mail view reads after the change settles; a change waits for it.
    page_when("return document.querySelector('.selka-postwell').getAttribute('aria-busy');",
              [](const json& busy) { return busy == "false"; });
    ASSERT_EQ(page_when(press_in_panel("Disconnect owner@example.com",
                                       "Boolean(panel.querySelector('.postwell-connection-confirm'))"),
                        pressed),
              true)
        << page(kPanel);
    ASSERT_EQ(page_when(press_in_panel("Confirm disconnect owner@example.com", kSent), pressed), true)
        << page(kPanel);
    panel = page_when(kPanel, [](const json& p) { return p["none"] == true && p["busy"] == "false"; });
    EXPECT_EQ(panel["accounts"], json::array()) << panel;
    EXPECT_EQ(panel["phases"], (json::array({"started", "settled", "started", "settled"}))) << panel;
}

// The outgoing editor in the real window through the real dispatcher against the stand-in
// provider: a new message with a local file, which comes through the web view's file
// chooser as the test answers it, reviewed and sent once; the stand-in records exactly
// what was reviewed; a reply to a seeded message goes once with its recipient locked; the
// application started again shows both SENT in the history.
class PostwellOutgoingWindow : public GmailWindow {
protected:
    static constexpr std::string_view kOutgoing = R"js(
        const mail = document.querySelector('.selka-postwell');
        const view = document.querySelector('.postwell-outgoing');
        const rows = mail ? mail.querySelectorAll('.postwell-row').length : 0;
        const reader = mail ? mail.querySelector('.postwell-body') : null;
        if (!view) return {open: false, rows, mailBusy: mail ? mail.getAttribute('aria-busy') : null, body: reader ? reader.textContent : null};
        const text = (selector) => { const found = view.querySelector(selector); return found ? found.textContent : null; };
        const named = (name) => Array.from(view.querySelectorAll('button')).find((b) => b.textContent === name) || null;
        const to = view.querySelector('.postwell-outgoing-to');
        return {
            open: true, rows, busy: view.getAttribute('aria-busy'), body: reader ? reader.textContent : null,
            notice: text('.postwell-outgoing-notice'), alert: text('.postwell-outgoing-alert'),
            files: Array.from(view.querySelectorAll('.postwell-outgoing-files .postwell-file'), (f) => f.textContent),
            review: text('.postwell-outgoing-review h4'),
            send: named('Send this message') ? named('Send this message').disabled : null,
            keep: named('Keep draft') ? named('Keep draft').disabled : null,
            outcome: text('.postwell-outgoing-result'),
            to: to ? to.value : null, locked: to ? to.readOnly : null,
            states: Array.from(view.querySelectorAll('.postwell-outgoing-operations li[data-state]'), (li) => li.dataset.state),
            saved: Array.from(view.querySelectorAll('.postwell-outgoing-drafts .postwell-title'), (t) => t.textContent),
            history: Boolean(view.querySelector('.postwell-outgoing-history')),
        };
    )js";

    struct Chooser {
        std::string path;
        int asked = 0;
    };

    // The owner picks `chooser.path` in the web view's file chooser.
    static gboolean answer_chooser(WebKitWebView* /*view*/, WebKitFileChooserRequest* request,
                                   gpointer data) {
        auto* chooser = static_cast<Chooser*>(data);
        chooser->asked += 1;
        const gchar* files[] = {chooser->path.c_str(), nullptr};
        webkit_file_chooser_request_select_files(request, files);
        return TRUE;
    }

    json outgoing_when(const std::function<bool(const json&)>& done) {
        return page_when(kOutgoing, [&](const json& v) {
            return v["open"] == true && v["busy"] == "false" && (done(v) || v["alert"].is_string());
        });
    }

    void press(std::string_view where, std::string_view name) {
        const json pressed =
            page("const found = Array.from(document.querySelectorAll(" + json(std::string(where)).dump() +
                 ")).find((b) => b.textContent === " + json(std::string(name)).dump() +
                 "); if (!found) return false; found.click(); return true;");
        ASSERT_EQ(pressed, true) << name;
    }

    // The owner's account at the stand-in provider, holding one message "m1" from
    // s@example.com.
    void seed_one_message(const std::string& text, const std::string& subject) {
        auto& state = app_->handle().state();
        auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
        (void)test::save_standin_account(
            peer_, *service->backend, (data_dir_ / "gmail").string(), "owner@example.com",
            json::array({json{
                {"id", "m1"}, {"raw", test::mime_message(text, {}, subject)}, {"labelIds", {"INBOX"}}}}));
    }

    void open_mail_area() {
        page("for (const view of document.querySelectorAll('#stage > section')) {"
             "  view.hidden = view.id !== 'view-realm'; view.inert = view.id !== 'view-realm'; }"
             "document.body.setAttribute('data-selka-view', 'view-realm');"
             "document.querySelector('[data-selka-destination=\"postwell\"]').click(); return true;");
        page_when(kOutgoing, [](const json& v) { return v["rows"] == 1 && v["mailBusy"] == "false"; });
    }

    // The parts of a sent message that travel in base64, decoded.
    static std::vector<std::string> base64_parts(const std::string& raw) {
        std::vector<std::string> parts;
        const std::string mark = "Content-Transfer-Encoding: base64\r\n";
        for (std::size_t at = raw.find(mark); at != std::string::npos; at = raw.find(mark, at + 1)) {
            std::size_t start = raw.find("\r\n\r\n", at);
            if (start == std::string::npos) break;
            start += 4;
            const std::size_t end = raw.find("\r\n--", start);
            std::string text = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::erase(text, '\r');
            std::erase(text, '\n');
            auto bytes = base64_decode(text);
            if (bytes) parts.emplace_back(bytes->begin(), bytes->end());
        }
        return parts;
    }
};

TEST_F(PostwellOutgoingWindow, SendsAReviewedMessageWithALocalFileAndAReplyOnce) {
    auto& state = app_->handle().state();
    auto service = std::get<std::shared_ptr<GmailService>>(state.get<GmailContext>().service);
    const std::string folder = (data_dir_ / "gmail").string();
    const std::string raw = test::mime_message("Are you coming on Saturday?", {}, "Plans for Saturday");
    (void)test::save_standin_account(
        peer_, *service->backend, folder, "owner@example.com",
        json::array({json{{"id", "m1"}, {"raw", raw}, {"labelIds", {"INBOX"}}}}));
    const std::string notes = test::patterned_bytes(48 * 1024, 'n');
    Chooser chooser{(user_->home() / "agenda.bin").string()};
    {
        std::ofstream out(chooser.path, std::ios::binary);
        out << notes;
    }
    const gulong handler = g_signal_connect(view_, "run-file-chooser", G_CALLBACK(answer_chooser), &chooser);

    open_mail_area();
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "New message"));
    json view = outgoing_when([](const json& v) { return v["keep"] == false; });
    ASSERT_EQ(view["alert"], nullptr) << view;
    type("to", "friend@example.com");
    type("subject", "Agenda");
    type("body", "The agenda for Thursday is attached.");
    page("document.querySelector('.postwell-outgoing-add').click(); return true;");
    view = outgoing_when([](const json& v) { return v["files"].size() == 1; });
    EXPECT_EQ(chooser.asked, 1);
    ASSERT_EQ(view["files"], json::array({"agenda.bin"})) << view;

    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;
    // Two presses in a row: one confirmation.
    page("const send = document.querySelector('.postwell-outgoing-send'); send.click(); send.click(); return "
         "true;");
    view = outgoing_when([](const json& v) { return v["outcome"].is_string(); });
    ASSERT_EQ(view["outcome"], "Sent.") << view;
    EXPECT_EQ(view["send"], true) << view;
    EXPECT_EQ(view["keep"], true) << view;

    json sent = peer_.control("GET", "sent")["sent"];
    ASSERT_EQ(sent.size(), 1U) << sent;
    const std::string message = sent[0]["raw"];
    EXPECT_NE(message.find("To: friend@example.com\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("Subject: =?UTF-8?B?" + base64_encode(std::string("Agenda")) + "?=\r\n"),
              std::string::npos)
        << message;
    const auto parts = base64_parts(message);
    EXPECT_NE(std::find(parts.begin(), parts.end(), "The agenda for Thursday is attached."), parts.end());
    EXPECT_NE(std::find(parts.begin(), parts.end(), notes), parts.end()) << "the file's bytes as reviewed";

    // A reply to the seeded message: its recipient locked, sent once.
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Discard editor and start new message"));
    page("document.querySelector('.selka-postwell .postwell-row').click(); return true;");
    const json replyable = page_when("return Array.from(document.querySelectorAll('.selka-postwell "
                                     "button')).some((b) => b.textContent === "
                                     "'Write a reply');",
                                     [](const json& found) { return found == true; });
    ASSERT_EQ(replyable, true) << page(kOutgoing);
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Write a reply"));
    view = outgoing_when([](const json& v) { return v["locked"] == true; });
    EXPECT_EQ(view["to"], "s@example.com") << view;
    type("body", "Yes, see you then.");
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;
    page("const send = document.querySelector('.postwell-outgoing-send'); send.click(); send.click(); return "
         "true;");
    view = outgoing_when([](const json& v) { return v["outcome"].is_string(); });
    ASSERT_EQ(view["outcome"], "Sent.") << view;
    sent = peer_.control("GET", "sent")["sent"];
    ASSERT_EQ(sent.size(), 2U) << sent;
    const std::string reply = sent[1]["raw"];
    EXPECT_NE(reply.find("To: s@example.com\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("In-Reply-To: "), std::string::npos) << reply;
    g_signal_handler_disconnect(view_, handler);

    // The application started again: the history shows both sent.
    close_window();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    open_mail_area();
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Outgoing history"));
    view = outgoing_when([](const json& v) { return v["states"].size() == 2; });
    EXPECT_EQ(view["states"], json::array({"SENT", "SENT"})) << view;
}

// A draft prepared and left unsent when the application stopped (as a stop during the
// pre-send check leaves it) is offered in Saved drafts after the start; sent through
// "Edit and review" it leaves Saved drafts, its history says it was abandoned beside the
// sent operation, and it can be sent no more: the provider holds exactly one copy.
TEST_F(PostwellOutgoingWindow, ARecoveredDraftSentOnceLeavesSavedDraftsAndIsNotSentAgain) {
    seed_one_message("Shall we meet?", "Tuesday");
    open_mail_area();
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "New message"));
    json view = outgoing_when([](const json& v) { return v["keep"] == false; });
    type("to", "friend@example.com");
    type("subject", "Minutes");
    type("body", "The minutes of Tuesday.");
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;

    // The application started again, its history opened once it shows `operations` rows.
    const auto restart_into_history = [&](std::size_t operations) {
        close_window();
        open_window();
        close_walkthrough();
        open_mail_area();
        press(".selka-postwell button", "Outgoing history");
        return outgoing_when(
            [&](const json& v) { return v["history"] == true && v["states"].size() == operations; });
    };

    // The application stops before Send; its prepared operation stays on disk.
    view = restart_into_history(1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(view["saved"], json::array({"Minutes"})) << view;
    ASSERT_EQ(view["states"], json::array({"PREPARED"})) << view;
    page("document.querySelector('.postwell-outgoing-drafts .postwell-row').click(); return true;");
    page_when("return Boolean(document.querySelector('.postwell-outgoing-saved'));",
              [](const json& shown) { return shown == true; });
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Edit and review"));
    view = outgoing_when([](const json& v) { return v["keep"] == false; });
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;
    page("document.querySelector('.postwell-outgoing-send').click(); return true;");
    view = outgoing_when([](const json& v) { return v["outcome"].is_string(); });
    ASSERT_EQ(view["outcome"], "Sent.") << view;
    ASSERT_EQ(peer_.control("GET", "sent")["sent"].size(), 1U);

    // The history read afresh: nothing left to send, the earlier operation abandoned.
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Outgoing history"));
    view = outgoing_when([](const json& v) { return v["history"] == true && v["states"].size() == 2; });
    EXPECT_EQ(view["saved"], json::array()) << view;
    json states = view["states"];
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, json::array({"ABANDONED", "SENT"})) << view;

    // Nor after another start: no saved draft is offered, and nothing more was sent.
    view = restart_into_history(2);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(view["saved"], json::array()) << view;
    EXPECT_EQ(peer_.control("GET", "sent")["sent"].size(), 1U) << "exactly one copy at the provider";
}

// A reply half typed in the outgoing editor when the owner closes the window with the
// title bar's close (the window manager's WM_DELETE_WINDOW, made at the display server):
// the keys typed just before the close are kept too, nothing is asked, and at the next
// start the reply is back in the editor, its recipient still locked, and again after a
// close that changed nothing. Discarded, nothing of it is left; typed again and sent,
// neither (nor in the saved drafts).
TEST_F(PostwellOutgoingWindow, AHalfTypedReplyIsBackInTheEditorAfterTheCloseAndGoneOnceDiscardedOrSent) {
    seed_one_message("Are you coming on Saturday?", "Plans for Saturday");
    const std::filesystem::path kept_file = data_dir_ / "outgoing-editor.json";
    // The body of the words the native side keeps for the editor, or null when none.
    const auto kept_body = [&]() -> json {
        const json answer = page(invoke_script("outgoing_text", json::object()))["answer"];
        if (!answer.is_object() || answer.value("text", "").empty()) return nullptr;
        return json::parse(answer["text"].get<std::string>()).value("body", json());
    };
    const auto kept_when = [&](const json& body) {
        json last;
        test::pump_until([&] { return (last = kept_body()) == body; });
        return last;
    };
    const auto body_field = [&] {
        return page(
            "const b = document.querySelector('.postwell-outgoing-body'); return b ? b.value : null;");
    };
    const auto write_a_reply = [&] {
        page("document.querySelector('.selka-postwell .postwell-row').click(); return true;");
        page_when("return Array.from(document.querySelectorAll('.selka-postwell button'))"
                  ".some((b) => b.textContent === 'Write a reply');",
                  [](const json& found) { return found == true; });
        press(".selka-postwell button", "Write a reply");
        const json view = outgoing_when([](const json& v) { return v["locked"] == true; });
        EXPECT_EQ(view["to"], "s@example.com") << view;
        page("document.querySelector('.postwell-outgoing-body').scrollIntoView({block: 'center'}); return "
             "true;");
        const json field = middle_of(".postwell-outgoing-body");
        ASSERT_NO_FATAL_FAILURE(owner_click_at(field["x"].get<double>(), field["y"].get<double>()));
        const json focused =
            page_when("return document.activeElement === document.querySelector('.postwell-outgoing-body');",
                      [](const json& f) { return f == true; });
        ASSERT_EQ(focused, true) << field;
    };
    const auto close_with_the_title_bar = [&] {
        owner_input().close_window(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
        owner_input().sync();
        ASSERT_TRUE(test::pump_until([] { return test::find_webview("main") == nullptr; }))
            << "the window stayed open";
        close_window();
        display_input_.reset();
        open_window();
        close_walkthrough();
        open_mail_area();
    };

    open_mail_area();
    ASSERT_NO_FATAL_FAILURE(write_a_reply());
    ASSERT_NO_FATAL_FAILURE(owner_type("Saturday works"));
    ASSERT_EQ(kept_when("Saturday works"), "Saturday works") << "kept as it is typed";
    EXPECT_EQ(test::read_file(kept_file).find("Saturday"), std::string::npos) << "sealed";

    // The last keys and the close come together: the close keeps them too.
    ASSERT_NO_FATAL_FAILURE(owner_type(" for me"));
    ASSERT_NO_FATAL_FAILURE(close_with_the_title_bar());
    const json back =
        page_when(kOutgoing, [](const json& v) { return v["open"] == true && v["busy"] == "false"; });
    EXPECT_EQ(body_field(), "Saturday works for me") << back;
    EXPECT_EQ(back["to"], "s@example.com") << back;
    EXPECT_EQ(back["locked"], true) << back;
    EXPECT_EQ(back["review"], nullptr) << "a kept reply is reviewed afresh: " << back;

    // Closed again without a change: the close keeps what was kept, and it comes back.
    ASSERT_NO_FATAL_FAILURE(close_with_the_title_bar());
    page_when(kOutgoing, [](const json& v) { return v["open"] == true && v["busy"] == "false"; });
    EXPECT_EQ(body_field(), "Saturday works for me");

    // Typed on in the editor it came back into: kept again, accents and all.
    const std::string more = "Saturday works for me \u2014 \u00e0 bient\u00f4t \U0001F642";
    type("body", more);
    EXPECT_EQ(kept_when(more), more);

    // Discarded: nothing is kept, and nothing comes back.
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Discard editor and start new message"));
    EXPECT_EQ(kept_when(nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(kept_file));

    // Typed again and sent once: nothing is kept after the send, nor at the next start.
    ASSERT_NO_FATAL_FAILURE(write_a_reply());
    ASSERT_NO_FATAL_FAILURE(owner_type("Yes, see you then."));
    EXPECT_EQ(kept_when("Yes, see you then."), "Yes, see you then.");
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    json view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;
    page("document.querySelector('.postwell-outgoing-send').click(); return true;");
    view = outgoing_when([](const json& v) { return v["outcome"].is_string(); });
    ASSERT_EQ(view["outcome"], "Sent.") << view;
    EXPECT_EQ(kept_when(nullptr), nullptr);
    ASSERT_NO_FATAL_FAILURE(close_with_the_title_bar());
    EXPECT_EQ(kept_body(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(kept_file));
    EXPECT_EQ(page(kOutgoing)["open"], false) << "no editor comes back";
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Outgoing history"));
    view = outgoing_when([](const json& v) { return v["history"] == true && v["states"].size() == 1; });
    EXPECT_EQ(view["saved"], json::array()) << "nor a saved draft: " << view;
    EXPECT_EQ(view["states"], json::array({"SENT"})) << view;
    EXPECT_EQ(peer_.control("GET", "sent")["sent"].size(), 1U) << "sent once";
}

} // namespace
} // namespace selka
