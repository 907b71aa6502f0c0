// The owner's side of outgoing mail against the stand-in provider: operations made by
// real prepares, sends and abandons listed, read and exported through the dispatcher's
// road; and the earlier Postwell drafts as historical handles with their two-step
// recovery, on the test's monotonic clock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/full_message.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_message.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/provider_peer.hpp"
#include "outgoing/delivery_request.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/legacy_handles.hpp"
#include "outgoing/outgoing_history.hpp"
#include "outgoing/outgoing_state.hpp"
#include "outgoing/record_views.hpp"
#include "outgoing/scripted_owner.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "platform/unix_time.hpp"
#include "postwell/draft_world.hpp"
#include "postwell/legacy_principal.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/postwell_message.hpp"
#include "selka_tree_paths.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::ProviderPeer;

constexpr std::string_view kOwnerBinding = test::kOutgoingOwnerBinding;
// The window label requests carry unless a test gives another. A recovery offer counts only for
// the label it was made under, so confirming from "main-w1-s0" is refused.
constexpr std::string_view kWindow = "main-w0-s0";

// An owner-window guard that counts its runs, lets the test act at each, and refuses
// from run `fail_from` on (0: never).
struct CountingOwner {
    // Kept behind a shared pointer because the guards outlive the call that makes them: each
    // authority handed out counts in this one place and sees settings changed after it was made.
    struct State {
        int calls = 0;
        int fail_from = 0;
        std::string refusal = "POSTWELL_OWNER_WINDOW_CHANGED";
        // Gets the number of the run, starting at 1, and may change files at that exact moment of
        // a request.
        std::function<void(int)> on_call;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    // Every request gets a new authority but the same counter, so the runs add up across requests
    // until reset() is called.
    std::shared_ptr<const outgoing::RequestAuthority>
    authority(std::string label = std::string(kWindow)) const {
        return std::make_shared<const outgoing::RequestAuthority>(outgoing::RequestAuthority{
            std::move(label), [state = state]() -> tl::expected<void, std::string> {
                const int call = ++state->calls;
                // The hook comes before the refusal is decided, so it acts even in a run that is
                // then refused, and what it sets in the state already counts for that run.
                if (state->on_call) state->on_call(call);
                if (state->fail_from != 0 && call >= state->fail_from)
                    return tl::make_unexpected(state->refusal);
                return {};
            }});
    }
    // Starts the run numbers at 1 again and leaves the refusal's text alone. Dropping the hook
    // matters because the tests' hooks refer to their own local variables, which are gone or have
    // changed by the next use.
    void reset(int fail_from = 0) {
        state->calls = 0;
        state->fail_from = fail_from;
        state->on_call = nullptr;
    }
};

// A complete draft with one recipient. The reply test changes "kind" and "to" and keeps the rest.
Json compose(const std::string& subject, const std::string& body) {
    return Json{{"kind", "COMPOSE"},        {"to", {"ann@example.org"}}, {"cc", Json::array()},
                {"bcc", Json::array()},     {"subject", subject},        {"body", body},
                {"blob_ids", Json::array()}};
}

// Sends each request through handle_delivery_request with the counting guard. prepare() makes an
// operation, and its answer is what confirm() and abandon() then work from; answer() is for
// requests that must pass and refusal() for those that must not. The record helpers look at the
// journal's files directly, past the code that answers the page.
class OutgoingHistory : public ::testing::Test {
protected:
    void SetUp() override { service_ = make_service(std::string(kOwnerBinding)); }

    std::shared_ptr<GmailService> make_service(const std::string& binding) {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        parts.monotonic_now = [this] { return now_; };
        return new_gmail_service(folder_, binding, std::move(parts));
    }

    std::string save_account(const std::string& address, const Json& messages = Json::array()) {
        return test::save_standin_account(peer_, *service_->backend, folder_, address, messages);
    }

    // The mailbox read has an owner of its own, so it adds nothing to owner_'s count and is not
    // stopped by a refusal set there.
    std::string generation() {
        auto read = handle_mail_read_request(service_, "main", Json{{"action", "folders"}}, true,
                                             CountingOwner().authority());
        EXPECT_TRUE(read) << read.error();
        return read ? mail_scope_digest(**read) : std::string();
    }

    outgoing::DeliveryAnswer run(const Json& request, std::string label = std::string(kWindow)) {
        return outgoing::handle_delivery_request(service_, request, owner_.authority(std::move(label)));
    }
    // A refusal fails the test with the request and its code in the message, and gives a null
    // value so that the test can go on to its next checks.
    Json answer(const Json& request) {
        auto answered = run(request);
        EXPECT_TRUE(answered) << request.dump() << ": " << answered.error();
        return answered ? *answered : Json();
    }
    // Gives the code of the refusal, or an empty text when the request was answered; that is
    // itself a failure, shown with the answer.
    std::string refusal(const Json& request, std::string label = std::string(kWindow)) {
        auto answered = run(request, std::move(label));
        EXPECT_FALSE(answered) << request.dump() << ": " << (answered ? answered->dump() : "");
        return answered ? std::string() : answered.error();
    }

    Json prepare(const std::string& account, const Json& draft, const std::optional<Json>& source = {}) {
        Json request{{"action", "outgoing_prepare"},
                     {"account_id", account},
                     {"generation", generation()},
                     {"draft", draft}};
        // A new message leaves "source" out altogether instead of sending a null; a reply names
        // the message it answers.
        if (source) request["source"] = *source;
        return answer(request);
    }
    // Sending needs the digest and the token from the prepare answer beside the operation id, so
    // what is confirmed is the preview that was shown. The generation is read anew because the
    // mailbox may have moved on since the prepare.
    Json confirm(const std::string& account, const Json& prepared) {
        return answer(Json{{"action", "outgoing_confirm"},
                           {"account_id", account},
                           {"generation", generation()},
                           {"operation_id", prepared["operation_id"]},
                           {"preview_sha256", prepared["preview_sha256"]},
                           {"confirm_token", prepared["confirm_token"]}});
    }
    // Takes neither a generation nor a token: the account and the operation id are enough to give
    // a draft up.
    Json abandon(const std::string& account, const Json& prepared) {
        return answer(Json{{"action", "outgoing_abandon"},
                           {"account_id", account},
                           {"operation_id", prepared["operation_id"]}});
    }

    std::filesystem::path record_path(const std::string& operation_id) const {
        return std::filesystem::path(folder_) / "outgoing-v1" / (operation_id + ".json");
    }
    // Reads the stored file with the project's own parser. value() throws on a record that does
    // not parse, so a test cannot go on with a broken one.
    outgoing::Record record(const std::string& operation_id) const {
        std::ifstream in(record_path(operation_id), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        return outgoing::parse_outgoing_record(bytes).value();
    }

    test::IsolatedUser user_{"selka-outgoing-history"};
    ProviderPeer peer_;
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    MonotonicInstant now_ = MonotonicInstant{} + 1'000h;
    std::shared_ptr<GmailService> service_;
    CountingOwner owner_;
};

// An operation that is not listed gives "missing", which shows in the failed comparison instead of
// ending the test.
std::string state_of(const Json& operations, const Json& operation_id) {
    for (const Json& view : operations)
        if (view["operation_id"] == operation_id) return view["state"].get<std::string>();
    return "missing";
}

// Three operations over two accounts, one in each state: prepared, sent and abandoned. The rest of
// the test asks for them in every selection and checks which of them still count as drafts.
TEST_F(OutgoingHistory, StatusListsSentKeptAndAbandonedOperations) {
    const std::string owner = save_account("owner@example.com");
    const std::string second = save_account("second@example.com");
    const Json kept = prepare(owner, compose("Kept", "Still thinking about it."));
    const Json sent = prepare(owner, compose("Sent", "See you on Friday."));
    const Json sent_answer = confirm(owner, sent);
    EXPECT_EQ(sent_answer["receipt"]["state"], "SENT");
    const Json dropped = prepare(second, compose("Dropped", "Never mind."));
    const Json abandoned = abandon(second, dropped);
    EXPECT_EQ(abandoned["delivery_available"], true);
    EXPECT_EQ(abandoned["retry_available"], false);
    EXPECT_EQ(abandoned["account_id"], second);
    EXPECT_EQ(abandoned["receipt"]["state"], "ABANDONED");
    EXPECT_EQ(abandoned["receipt"]["operation_id"], dropped["operation_id"]);

    const Json all = answer(Json{{"action", "outgoing_status"}});
    EXPECT_EQ(all["delivery_available"], false);
    EXPECT_EQ(all["schema"], "SELKA_POSTWELL_OUTGOING_V1");
    ASSERT_EQ(all["operations"].size(), 3U);
    EXPECT_EQ(state_of(all["operations"], kept["operation_id"]), "PREPARED");
    EXPECT_EQ(state_of(all["operations"], sent["operation_id"]), "SENT");
    EXPECT_EQ(state_of(all["operations"], dropped["operation_id"]), "ABANDONED");

    // Two of the three belong to this account; the abandoned one is the second account's and has
    // to stay out.
    const Json mine = answer(Json{{"action", "outgoing_status"}, {"account_id", owner}});
    ASSERT_EQ(mine["operations"].size(), 2U);
    for (const Json& view : mine["operations"])
        EXPECT_EQ(view["account_id"], owner);
    const Json one = answer(
        Json{{"action", "outgoing_status"}, {"operation_id", sent["operation_id"]}, {"account_id", owner}});
    ASSERT_EQ(one["operations"].size(), 1U);
    EXPECT_EQ(one["operations"][0]["provider_message_id"], sent_answer["receipt"]["provider_message_id"]);
    // An operation asked for under the wrong account is refused, not answered with an empty list,
    // so the page can tell a mix-up from an operation that is not there.
    EXPECT_EQ(refusal(Json{{"action", "outgoing_status"},
                           {"operation_id", dropped["operation_id"]},
                           {"account_id", owner}}),
              "POSTWELL_OUTGOING_ACCOUNT_CHANGED");
    // The same rule guards abandoning. The refused call changes nothing: the draft list below
    // still holds this operation.
    EXPECT_EQ(refusal(Json{{"action", "outgoing_abandon"},
                           {"operation_id", kept["operation_id"]},
                           {"account_id", second}}),
              "POSTWELL_OUTGOING_ACCOUNT_CHANGED");

    // Only the kept draft is a draft; the abandoned one reads and exports as not prepared.
    const Json drafts = answer(Json{{"action", "outgoing_drafts"}});
    ASSERT_EQ(drafts["drafts"].size(), 1U);
    EXPECT_EQ(drafts["drafts"][0]["operation_id"], kept["operation_id"]);
    EXPECT_EQ(drafts["delivery_available"], false);
    EXPECT_EQ(drafts["owner_local"], true);
    // The second account's one operation was abandoned, so its list is empty, and that is an
    // answer rather than an error.
    EXPECT_EQ(answer(Json{{"action", "outgoing_drafts"}, {"account_id", second}})["drafts"], Json::array());
    // An operation leaves the drafts for good once it is sent or abandoned. Abandoning it a second
    // time is refused too, so the call cannot simply be repeated.
    for (const Json& request :
         {Json{{"action", "outgoing_draft_read"}, {"operation_id", dropped["operation_id"]}},
          Json{
              {"action", "outgoing_draft_export"}, {"operation_id", sent["operation_id"]}, {"format", "EML"}},
          Json{{"action", "outgoing_draft_export"},
               {"operation_id", dropped["operation_id"]},
               {"format", "TEXT"}},
          Json{{"action", "outgoing_abandon"},
               {"operation_id", dropped["operation_id"]},
               {"account_id", second}}})
        EXPECT_EQ(refusal(request), "POSTWELL_OUTGOING_OPERATION_NOT_PREPARED") << request.dump();
    // The id has the right form but belongs to no operation, which has a code of its own beside
    // the one for an operation in the wrong state.
    EXPECT_EQ(refusal(Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(32, 'e')}}),
              "POSTWELL_OUTGOING_OPERATION_NOT_FOUND");
}

TEST_F(OutgoingHistory, AReplyDraftReadsWithTheMailboxIdAndExportsAsItsRecord) {
    const std::string owner = save_account(
        "owner@example.com", Json::array({Json{{"id", "m1"},
                                               {"raw", test::mime_message("Shall we meet on Friday?", {})},
                                               {"labelIds", {"INBOX"}}}}));
    // The page lists the inbox, then opens the message in full.
    auto inbox = handle_mail_read_request(service_, "main", Json{{"action", "inbox"}}, true,
                                          CountingOwner().authority());
    ASSERT_TRUE(inbox) << inbox.error();
    ASSERT_EQ((*inbox)->messages.size(), 1U);
    // Its id and revision, together with the generation of the same answer, are what the page
    // needs to open the message; values from different reads would not fit together.
    const Json preview = (*inbox)->messages[0];
    auto opened = handle_mail_read_request(service_, "main",
                                           Json{{"action", "message"},
                                                {"account_id", owner},
                                                {"id", preview["id"]},
                                                {"generation", mail_scope_digest(**inbox)},
                                                {"source_revision", preview["source_revision"]}},
                                           true, CountingOwner().authority());
    ASSERT_TRUE(opened) << opened.error();
    const std::optional<Json> read = (*opened)->messages.at(0);
    // Starts from a new message's draft and turns it into a reply to the address the read gives as
    // its recipient.
    Json draft = compose("Re: plans", "Friday suits me.");
    draft["kind"] = "REPLY";
    draft["to"] = Json::array({(*read)["recipient"]});
    // The source is named by the mailbox's id and revision, the only ones the page knows. The
    // server finds the provider's ids itself.
    const Json prepared =
        prepare(owner, draft, Json{{"id", (*read)["id"]}, {"source_revision", (*read)["source_revision"]}});
    const std::string operation_id = prepared["operation_id"];

    const Json read_answer = answer(Json{{"action", "outgoing_draft_read"}, {"operation_id", operation_id}});
    const Json& source = read_answer["draft"]["source"];
    EXPECT_EQ(source["id"], (*read)["id"]) << "the id the mailbox shows the message under";
    EXPECT_TRUE(source["id"].get<std::string>().starts_with("mail-"));
    // The provider's own ids for the message and its thread stay on the server; the page gets
    // nothing it could use in place of the mailbox id.
    EXPECT_FALSE(source.contains("provider_message_id"));
    EXPECT_FALSE(source.contains("thread_id"));
    EXPECT_EQ(source["source_revision"], (*read)["source_revision"]);
    EXPECT_EQ(read_answer["draft"]["authored"]["body"], "Friday suits me.");
    // The list and the single read have to give the same view of a draft, field for field.
    EXPECT_EQ(answer(Json{{"action", "outgoing_drafts"}})["drafts"][0], read_answer["draft"]);

    // Read straight from the journal's file, so that the EML export is compared with what is
    // stored and not with another answer of the same code.
    const outgoing::Record stored = record(operation_id);
    const Json eml = answer(Json{
        {"action", "outgoing_draft_export"}, {"operation_id", operation_id}, {"format", "EML"}})["export"];
    EXPECT_EQ(eml["filename"], "draft-" + operation_id + ".eml");
    EXPECT_EQ(eml["mime_type"], "message/rfc822");
    // The export has to be the frozen message byte for byte. Building the message again for the
    // export could give other bytes than those that would be sent.
    EXPECT_EQ(base64_decode(eml["data_base64"].get<std::string>()).value(),
              std::vector<std::uint8_t>(stored.frozen.mime.begin(), stored.frozen.mime.end()));
    const Json text = answer(Json{
        {"action", "outgoing_draft_export"}, {"operation_id", operation_id}, {"format", "TEXT"}})["export"];
    EXPECT_EQ(text["filename"], "draft-" + operation_id + ".txt");
    EXPECT_EQ(text["mime_type"], "text/plain;charset=utf-8");
    // Sixteen bytes: the text export holds the body alone, without subject or headers.
    EXPECT_EQ(text["size"], std::string("Friday suits me.").size());

    // A new message's draft has no source.
    const Json fresh = prepare(owner, compose("New", "Hello."));
    EXPECT_EQ(answer(Json{{"action", "outgoing_draft_read"},
                          {"operation_id", fresh["operation_id"]}})["draft"]["source"],
              nullptr);
}

TEST_F(OutgoingHistory, TheLongestBodyExportsAsExactlySixtyFourKibibytes) {
    const std::string owner = save_account("owner@example.com");
    std::string body;
    // 16,384 characters of four bytes each make 65,536 bytes, which is exactly what a TEXT export
    // may hold. One more byte would be refused, as EachFormatHasItsBound shows.
    for (int i = 0; i < 16'384; ++i)
        body += "\xF0\x9F\x98\x80"; // U+1F600, four bytes
    const Json prepared = prepare(owner, compose("Smiles", body));
    const Json exported = answer(Json{
        {"action", "outgoing_draft_export"}, {"operation_id", prepared["operation_id"]}, {"format", "TEXT"}});
    EXPECT_EQ(exported["export"]["size"], 65'536);
    EXPECT_EQ(exported["export"]["sha256"], sha256_hex(body));
}

TEST(OutgoingExportLimits, EachFormatHasItsBound) {
    struct Case {
        std::size_t size;
        bool eml;
        bool allowed;
    };
    // Both bounds are themselves allowed: 65,536 bytes as TEXT and 33,554,432 as EML pass, one
    // byte more of either does not. The last case, 65,537 bytes as EML, shows that the smaller
    // bound does not touch the other format.
    for (const Case& c : {Case{65'536, false, true}, Case{65'537, false, false}, Case{33'554'432, true, true},
                          Case{33'554'433, true, false}, Case{65'537, true, true}}) {
        const auto checked = outgoing::check_draft_export_size(c.size, c.eml);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.size << (c.eml ? " EML" : " TEXT");
        if (!checked) {
            EXPECT_EQ(checked.error(), "EXPORT_TOO_LARGE");
        }
    }
}

TEST_F(OutgoingHistory, ADamagedRecordFailsTheListingsButNotAnotherOperation) {
    const std::string owner = save_account("owner@example.com");
    const Json first = prepare(owner, compose("First", "One."));
    const Json second = prepare(owner, compose("Second", "Two."));
    // Valid JSON that is no record, so it is the record's own check that fails. The two listings
    // go through all records and are refused as a whole instead of leaving the damaged one out; a
    // status by id reads the one it names.
    test::write_private(record_path(second["operation_id"]), "{}");
    EXPECT_EQ(refusal(Json{{"action", "outgoing_status"}}), "POSTWELL_OUTGOING_JOURNAL_RECORD_INVALID");
    EXPECT_EQ(refusal(Json{{"action", "outgoing_drafts"}}), "POSTWELL_OUTGOING_JOURNAL_RECORD_INVALID");
    const Json one = answer(Json{{"action", "outgoing_status"}, {"operation_id", first["operation_id"]}});
    ASSERT_EQ(one["operations"].size(), 1U);
    EXPECT_EQ(one["operations"][0]["state"], "PREPARED");
}

// The guard refusing at each of its runs in turn during a draft read: before the journal
// is reached its own text is the answer, inside a step the prefixed code, and never any
// part of the draft.
TEST_F(OutgoingHistory, OwnerAuthorityWithdrawnDuringADraftReadAnswersNothingOfIt) {
    const std::string owner = save_account("owner@example.com");
    const Json prepared = prepare(owner, compose("Private", "Nothing to see."));
    const Json request{{"action", "outgoing_draft_read"}, {"operation_id", prepared["operation_id"]}};
    // The prepare above ran the guard as well. Counting starts anew so that the total belongs to
    // the draft read alone.
    owner_.reset();
    ASSERT_TRUE(run(request));
    // How often the guard runs when nothing is refused. Reading a draft does not change it, so
    // each later attempt goes through the same runs and every one of them can be refused in turn.
    const int runs = owner_.state->calls;
    // Makes sure that there are runs beyond the third, or the loop would not reach the second code
    // at all.
    ASSERT_GT(runs, 4);
    for (int refuse_at = 1; refuse_at <= runs; ++refuse_at) {
        owner_.reset(refuse_at);
        const std::string text = refusal(request);
        // The first three runs come before the journal is reached. Adding or removing a guard run
        // in that part of the road moves this number, and the test has to follow.
        const std::string expected =
            refuse_at <= 3 ? "POSTWELL_OWNER_WINDOW_CHANGED" : "POSTWELL_OUTGOING_OWNER_AUTHORITY_WITHDRAWN";
        EXPECT_EQ(text, expected) << "refused at run " << refuse_at;
    }
}

// The journal spoiled between a draft step and the custody check that follows it: the
// draft already read is dropped and the custody code answered.
TEST_F(OutgoingHistory, AJournalSpoiledAfterTheDraftStepDropsTheAnswer) {
    const std::string owner = save_account("owner@example.com");
    const Json prepared = prepare(owner, compose("Private", "Nothing to see."));
    const std::filesystem::path lock = std::filesystem::path(folder_) / "outgoing-v1" / ".outgoing.lock";
    for (const Json& request :
         {Json{{"action", "outgoing_draft_read"}, {"operation_id", prepared["operation_id"]}},
          Json{{"action", "outgoing_draft_export"},
               {"operation_id", prepared["operation_id"]},
               {"format", "EML"}},
          Json{{"action", "outgoing_drafts"}}}) {
        // Takes out the byte the previous request's hook left in the lock file; with it still
        // there the undisturbed run below would be refused.
        std::filesystem::resize_file(lock, 0);
        owner_.reset();
        ASSERT_TRUE(run(request)) << request.dump();
        // The custody check runs the guard twice, before and after taking the lock.
        const int check_starts = owner_.state->calls - 1;
        owner_.reset();
        owner_.state->on_call = [&](int call) {
            // A single byte is enough, since the lock file has to stay empty. It is written from
            // inside the guard, in the middle of the request, so the test needs no second thread
            // and no timing.
            if (call == check_starts) std::ofstream(lock, std::ios::app) << 'x';
        };
        EXPECT_EQ(refusal(request), "POSTWELL_OUTGOING_JOURNAL_LOCK_CUSTODY") << request.dump();
    }
}

TEST_F(OutgoingHistory, AFailedJournalOpenFailsEveryJournalActionForTheProcess) {
    const std::filesystem::path journal = std::filesystem::path(folder_) / "outgoing-v1";
    std::filesystem::create_directory(journal);
    std::filesystem::permissions(journal, std::filesystem::perms::owner_all);
    // The owner mark is planted before any request opens the journal and does not match this
    // service, so the very first opening fails.
    test::write_private(journal / ".outgoing-owner-v1", std::string(64, '0'));
    const std::string owner = save_account("owner@example.com");
    const std::vector<Json> requests{
        Json{{"action", "outgoing_status"}}, Json{{"action", "outgoing_drafts"}},
        Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(32, 'a')}},
        Json{{"action", "outgoing_abandon"}, {"operation_id", std::string(32, 'a')}, {"account_id", owner}}};
    // Four different actions, one after another, all give the code of the opening, even those
    // whose operation id does not exist: the journal is needed before the id can be looked up.
    for (const Json& request : requests)
        EXPECT_EQ(refusal(request), "POSTWELL_OUTGOING_JOURNAL_OWNER_CHANGED") << request.dump();
    std::filesystem::remove(journal / ".outgoing-owner-v1");
    // With the wrong mark gone an opening might now succeed, but the first result stands, so a
    // journal that was once refused is not quietly taken up again under a running service.
    EXPECT_EQ(refusal(requests[0]), "POSTWELL_OUTGOING_JOURNAL_OWNER_CHANGED") << "kept for the process";
    // The earlier drafts have a store of their own and do not need the journal, so they can still
    // be listed.
    EXPECT_EQ(answer(Json{{"action", "outgoing_legacy_drafts"}})["drafts"], Json::array());
}

// The earlier Postwell drafts, in the mail folder's "postwell-native-drafts".
class LegacyDrafts : public OutgoingHistory {
protected:
    std::filesystem::path drafts_dir() const {
        return std::filesystem::path(folder_) / "postwell-native-drafts";
    }
    std::filesystem::path store_path() const { return drafts_dir() / "postwell-drafts-v1.json"; }

    // A store of `drafts` written by an earlier version: no legacy principal approves it.
    std::string plant_store(const std::vector<Json>& drafts, char generation = 'a') {
        // An existing folder is no error here, so a test can call this again to replace the store
        // while a request or an offer is still open.
        std::filesystem::create_directory(drafts_dir());
        // A new folder's mode follows the process's umask, so it is set to the owner alone
        // explicitly.
        std::filesystem::permissions(drafts_dir(), std::filesystem::perms::owner_all);
        // The `generation` letter goes into the stored value, so two stores with the same drafts
        // can still differ in their bytes and therefore in their digest.
        const std::string bytes =
            test::store_bytes(test::drafts_value(drafts, generation), std::string(64, 'c'));
        test::write_private(store_path(), bytes);
        return bytes;
    }
    std::string store_file() const {
        std::ifstream in(store_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Repeats the three values of the offer unchanged. A test that wants a wrong one alters the
    // request this returns.
    Json confirm_request(const Json& offer) const {
        return Json{{"action", "outgoing_legacy_recovery_confirm"},
                    {"handle", offer["recovery"]["handle"]},
                    {"sha256", offer["recovery"]["sha256"]},
                    {"confirm_token", offer["recovery"]["confirm_token"]}};
    }
    // Each call makes a new offer, and the one before it no longer counts.
    Json offer() { return answer(Json{{"action", "outgoing_legacy_recovery_prepare"}}); }
    std::vector<Json> three_drafts() const {
        return {test::reply_draft(1), test::reply_draft(2), test::reply_draft(3)};
    }
};

const Json kLegacyList{{"action", "outgoing_legacy_drafts"}};
const Json kLegacyPrepare{{"action", "outgoing_legacy_recovery_prepare"}};

Json legacy_read(const std::string& draft_id) {
    return Json{{"action", "outgoing_legacy_read"}, {"draft_id", draft_id}};
}
Json legacy_export(const std::string& draft_id, const std::string& format) {
    return Json{{"action", "outgoing_legacy_export"}, {"draft_id", draft_id}, {"format", format}};
}

TEST_F(LegacyDrafts, WithoutAStoreThereIsNothingToShowOrApprove) {
    // The folder does not exist yet: the first listing below creates it, and a mailbox without
    // earlier drafts has an empty list, not an error.
    EXPECT_FALSE(std::filesystem::exists(drafts_dir()));
    EXPECT_EQ(answer(kLegacyList)["drafts"], Json::array());
    struct stat made {};
    ASSERT_EQ(::stat(drafts_dir().c_str(), &made), 0);
    // The mask takes in the set-id and sticky bits beside the nine permission bits, so 0700 means
    // the owner's access and nothing else.
    EXPECT_EQ(made.st_mode & 07777, 0700U);
    const std::string id = "legacy-" + std::string(64, 'a');
    EXPECT_EQ(refusal(legacy_read(id)), "POSTWELL_LEGACY_DRAFT_HELD");
    EXPECT_EQ(refusal(legacy_export(id, "TEXT")), "POSTWELL_LEGACY_DRAFT_HELD");
    // Without a store there is nothing to approve, so no offer is made, and the confirm below
    // finds none to match even though its values have the right form.
    EXPECT_EQ(refusal(kLegacyPrepare), "POSTWELL_LEGACY_IMPORT_NOT_REQUIRED");
    EXPECT_EQ(refusal(Json{{"action", "outgoing_legacy_recovery_confirm"},
                           {"handle", "legacy-import-" + std::string(64, 'b')},
                           {"sha256", std::string(64, 'c')},
                           {"confirm_token", std::string(64, 'd')}}),
              "POSTWELL_LEGACY_CONFIRM_HELD");
}

TEST_F(LegacyDrafts, AnUnapprovedStoreIsApprovedOnlyByTheNewestOfferInTime) {
    const std::string bytes = plant_store(three_drafts());
    const std::string id = "legacy-" + std::string(64, 'a');
    // The approval is checked before the draft is looked for: an id that names no draft gets this
    // same answer, so the refusal says nothing of what the store holds.
    for (const Json& request : {kLegacyList, legacy_read(id), legacy_export(id, "JSON")})
        EXPECT_EQ(refusal(request), "POSTWELL_LEGACY_IMPORT_REQUIRED") << request.dump();

    // expires_at is wall-clock time for the page to show. The offer is made between the two
    // samples, so its value must lie from before + 120 to after + 120. Whether an offer is too old
    // is decided by the monotonic clock, which is why moving now_ alone ends one below.
    const std::uint64_t before = unix_now_secs_or_zero();
    const Json first = offer();
    const std::uint64_t after = unix_now_secs_or_zero();
    EXPECT_EQ(first["recovery"]["count"], 3);
    // The digest is that of the whole store file, so the owner approves these exact bytes.
    EXPECT_EQ(first["recovery"]["sha256"], sha256_hex(bytes));
    EXPECT_TRUE(first["recovery"]["handle"].get<std::string>().starts_with("legacy-import-"));
    // Fourteen characters of "legacy-import-" and 64 after them.
    EXPECT_EQ(first["recovery"]["handle"].get<std::string>().size(), 14U + 64U);
    EXPECT_EQ(first["recovery"]["confirm_token"].get<std::string>().size(), 64U);
    EXPECT_GE(first["recovery"]["expires_at"].get<std::uint64_t>(), before + 120);
    EXPECT_LE(first["recovery"]["expires_at"].get<std::uint64_t>(), after + 120);

    // Another window cannot confirm, and the offer is gone for the right one too.
    EXPECT_EQ(refusal(confirm_request(first), "main-w1-s0"), "POSTWELL_LEGACY_CONFIRM_HELD");
    // The offer was used up by the refused attempt, so a wrong confirm cannot be followed by
    // further tries on the same offer.
    EXPECT_EQ(refusal(confirm_request(first)), "POSTWELL_LEGACY_CONFIRM_HELD");

    // Of two offers only the newer counts.
    const Json older = offer();
    const Json newer = offer();
    EXPECT_NE(older["recovery"]["confirm_token"], newer["recovery"]["confirm_token"]);
    EXPECT_EQ(refusal(confirm_request(older)), "POSTWELL_LEGACY_CONFIRM_HELD");

    // A changed token, 121 s, then 119 s.
    Json forged = confirm_request(offer());
    // The handle and the digest stay right, so what is refused here is the token alone.
    forged["confirm_token"] = std::string(64, '0');
    EXPECT_EQ(refusal(forged), "POSTWELL_LEGACY_CONFIRM_HELD");
    const Json late = offer();
    // One second past the 120 an offer lasts. A new offer is made for the 119 s case, because the
    // late one is spent.
    now_ += 121s;
    EXPECT_EQ(refusal(confirm_request(late)), "POSTWELL_LEGACY_CONFIRM_HELD");
    EXPECT_FALSE(std::filesystem::exists(drafts_dir() / ".legacy-principal-v1")) << "no failure writes";
    const Json timely = offer();
    now_ += 119s;
    const Json confirmed = answer(confirm_request(timely));
    EXPECT_EQ(confirmed["imported"], true);
    EXPECT_EQ(confirmed["delivery_available"], false);
    // The approval is this file beside the store. The list below works because of it, and so does
    // a service started later.
    EXPECT_TRUE(std::filesystem::exists(drafts_dir() / ".legacy-principal-v1"));
    EXPECT_EQ(store_file(), bytes) << "the store itself is never rewritten";

    const Json listed = answer(kLegacyList);
    ASSERT_EQ(listed["drafts"].size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& handle = listed["drafts"][i];
        EXPECT_EQ(handle["state"], "HISTORICAL_LOCAL");
        EXPECT_EQ(handle["delivery_available"], false);
        EXPECT_EQ(handle["requires_fresh_review"], true);
        EXPECT_EQ(handle["subject"], test::reply_draft(i + 1)["subject"]) << "in store order";
    }
    // Once approved, the store needs no second recovery, and no further offer is made for it.
    EXPECT_EQ(refusal(kLegacyPrepare), "POSTWELL_LEGACY_IMPORT_NOT_REQUIRED");
}

TEST_F(LegacyDrafts, AnOfferExactlyOneHundredTwentySecondsOldStillConfirms) {
    plant_store(three_drafts());
    const Json made = offer();
    // The bound belongs to the allowed time: 120 s passes here, where 121 s was refused above.
    now_ += 120s;
    EXPECT_EQ(answer(confirm_request(made))["imported"], true);
}

TEST_F(LegacyDrafts, AStoreWrittenAfterTheOfferIsNotApproved) {
    plant_store(three_drafts());
    const Json made = offer();
    // The same three drafts under another letter: the owner would see no difference, but the bytes
    // are not those the offer's digest was taken from.
    plant_store(three_drafts(), 'b');
    // The offer itself is in time and its token is right; the answer is about the storage, and no
    // approval is written.
    EXPECT_EQ(refusal(confirm_request(made)), std::string(kGmailStorageNeedsReview));
    EXPECT_FALSE(std::filesystem::exists(drafts_dir() / ".legacy-principal-v1"));
}

TEST_F(LegacyDrafts, APoisonedDeliveryLockHoldsTheRecovery) {
    plant_store(three_drafts());
    // Made while the lock still works, so that the confirm below brings a real offer and can fail
    // only because of the lock.
    const Json made = offer();
    auto state = outgoing::outgoing_mail_state(*service_);
    ASSERT_TRUE(state);
    try {
        // Holding the guard by name while the exception is thrown poisons the lock. Both steps of
        // the recovery need it, so both are held from then on.
        auto held = (*state)->delivery.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(refusal(kLegacyPrepare), "POSTWELL_OUTGOING_REQUEST_HELD");
    EXPECT_EQ(refusal(confirm_request(made)), "POSTWELL_OUTGOING_REQUEST_HELD");
}

// A draft of another account: the identity members follow its account.
Json draft_of_account(std::size_t serial, const std::string& account) {
    Json draft = test::reply_draft(serial);
    // The id, the digest and the source reference are all derived from the account and the
    // provider's message id. Changing account_id alone would leave a draft whose members
    // contradict one another.
    const auto identity = postwell_message_identity(account, draft["provider_message_id"].get<std::string>());
    draft["account_id"] = account;
    draft["id"] = identity.id;
    draft["projection_sha256"] = identity.digest;
    draft["source_ref"] = identity.source_ref;
    return draft;
}

TEST_F(LegacyDrafts, HandlesKeepTheirIdsAndExportExactly) {
    // Two drafts of different accounts, so that the account selection below has something to leave
    // out.
    plant_store({test::reply_draft(1), draft_of_account(2, "second@example.com")});
    ASSERT_EQ(answer(confirm_request(offer()))["imported"], true);
    const Json handles = answer(kLegacyList)["drafts"];
    ASSERT_EQ(handles.size(), 2U);
    const std::string draft_id = handles[0]["draft_id"];
    EXPECT_TRUE(draft_id.starts_with("legacy-"));

    const Json second_only =
        answer(Json{{"action", "outgoing_legacy_drafts"}, {"account_id", "second@example.com"}});
    ASSERT_EQ(second_only["drafts"].size(), 1U);
    EXPECT_EQ(second_only["drafts"][0], handles[1]);
    // Reading one draft gives the same handle as the list, so the page can use either.
    EXPECT_EQ(answer(legacy_read(draft_id))["draft"], handles[0]);

    // After a restart of the process the same ids; under another binding other ones.
    service_ = make_service(std::string(kOwnerBinding));
    // The new service lists the drafts without another recovery, because the approval is on disk,
    // and their ids are the same, because they are worked out from the binding and the draft and
    // not drawn at random.
    EXPECT_EQ(answer(kLegacyList)["drafts"], handles);
    EXPECT_NE(outgoing::project_legacy_handle("another binding", test::reply_draft(1))["draft_id"], draft_id);
    // Projecting the draft directly, without a store or a service, gives the very handle that was
    // listed.
    EXPECT_EQ(outgoing::project_legacy_handle(kOwnerBinding, test::reply_draft(1)), handles[0]);

    const Json text = answer(legacy_export(draft_id, "TEXT"))["export"];
    EXPECT_EQ(text["filename"], draft_id + ".txt");
    EXPECT_EQ(text["mime_type"], "text/plain;charset=utf-8");
    const std::string body = test::reply_draft(1)["text"];
    // The text export is the draft's body alone, compared in its encoded form.
    EXPECT_EQ(text["data_base64"], base64_encode(body));

    const Json json = answer(legacy_export(draft_id, "JSON"))["export"];
    EXPECT_EQ(json["filename"], draft_id + ".json");
    EXPECT_EQ(json["mime_type"], "application/json");
    // The exact bytes of the JSON export: two spaces of indent, members in sorted order and no
    // newline at the end. The body is put in as it is, so this comparison holds only while the
    // fixture's text needs no JSON escaping.
    const std::string expected = "{\n"
                                 "  \"account_address\": \"owner@example.com\",\n"
                                 "  \"account_id\": \"owner@example.com\",\n"
                                 "  \"delivery_available\": false,\n"
                                 "  \"draft_id\": \"" +
                                 draft_id +
                                 "\",\n"
                                 "  \"historical_source\": true,\n"
                                 "  \"recipient\": \"ada@example.com\",\n"
                                 "  \"requires_fresh_review\": true,\n"
                                 "  \"source_current_verified\": false,\n"
                                 "  \"state\": \"HISTORICAL_LOCAL\",\n"
                                 "  \"subject\": \"Re: invoice 1\",\n"
                                 "  \"text\": \"" +
                                 body +
                                 "\"\n"
                                 "}";
    EXPECT_EQ(json["data_base64"], base64_encode(expected));
}

TEST(LegacyHandleValues, MissingMembersAreNullAndLeaveTheHandleOutOfAnAccountSelection) {
    // The first draft lacks nearly everything and has a member that handles do not know; the
    // second has just an account and a text.
    const Json store{{"drafts", Json::array({Json{{"subject", "Only a subject"}, {"extra", 7}},
                                             Json{{"account_id", "a"}, {"text", "Hi"}}})}};
    const std::vector<Json> handles = outgoing::collect_legacy_handles(store, "binding");
    ASSERT_EQ(handles.size(), 2U);
    EXPECT_EQ(handles[0]["account_id"], nullptr);
    EXPECT_EQ(handles[0]["text"], nullptr);
    // A handle takes over a fixed set of members, so whatever else a stored draft carries does not
    // reach the page.
    EXPECT_FALSE(handles[0].contains("extra"));
    EXPECT_EQ(handles[0]["historical_source"], true);
    EXPECT_EQ(handles[0]["source_current_verified"], false);
    // The first handle's account is null, which does not equal "a", so it is left out of the
    // selection though it is in the full list.
    const auto selected = outgoing::values_of_account(handles, Json{{"account_id", "a"}});
    ASSERT_EQ(selected.size(), 1U);
    EXPECT_EQ(selected[0], handles[1]);
    // Seven characters of "legacy-" and 64 after them, even for a draft that has hardly any
    // members.
    EXPECT_EQ(handles[0]["draft_id"].get<std::string>().size(), 7U + 64U);
}

// The store rewritten by another writer between the two loads of a reading action.
TEST_F(LegacyDrafts, AStoreRewrittenBetweenTheLoadsAnswersStorageChanged) {
    plant_store(three_drafts());
    ASSERT_EQ(answer(confirm_request(offer()))["imported"], true);
    owner_.reset();
    ASSERT_TRUE(run(kLegacyList));
    // Measured on an undisturbed listing, so the test does not depend on how many runs one load
    // takes.
    const int runs = owner_.state->calls;
    // One run by the dispatcher, one at the start, the two loads alike, one between them.
    ASSERT_EQ((runs - 3) % 2, 0) << runs;
    // With 9 runs, each load takes (9 - 3) / 2 = 3: runs 1 and 2 come first, 3 to 5 are the first
    // load, 6 lies between and 7 to 9 are the second. The formula gives 2 + 3 + 1 = 6.
    const int between = 2 + (runs - 3) / 2 + 1;
    owner_.reset();
    owner_.state->on_call = [&](int call) {
        // The rewrite happens inside the guard, after the first load has finished and before the
        // second begins, so the two loads read different stores.
        if (call == between) plant_store({test::reply_draft(4)}, 'd');
    };
    EXPECT_EQ(refusal(kLegacyList), "POSTWELL_STORAGE_CHANGED");
    // Drops the hook, so that the second listing meets the new store from beginning to end and
    // both of its loads agree.
    owner_.reset();
    EXPECT_EQ(refusal(kLegacyList), "POSTWELL_LEGACY_IMPORT_REQUIRED") << "the new content is not approved";
}

} // namespace
} // namespace selka
