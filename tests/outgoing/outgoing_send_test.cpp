// Preparing, confirming and sending outgoing mail against the stand-in provider: the
// confirmation's bindings with the engine itself, the outcome of a send for each way the
// provider or the journal can answer, and whole roads through the real dispatcher
// (compose with attachments, a reply after a mailbox read, a forward, a resume). What the
// provider accepted is read back from the stand-in's record of sent mail.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/gmail_service.hpp"
#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/provider_peer.hpp"
#include "outgoing/confirm_send.hpp"
#include "outgoing/delivery_request.hpp"
#include "outgoing/journal_record.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "outgoing/outgoing_mime.hpp"
#include "outgoing/owner_confirmation.hpp"
#include "outgoing/reply_context.hpp"
#include "outgoing/scripted_owner.hpp"
#include "outgoing/send_requests.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/unix_time.hpp"
#include "selka_tree_paths.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using outgoing::LiveRequest;
using test::ProviderPeer;

constexpr std::string_view kOwnerBinding = test::kOutgoingOwnerBinding;
constexpr std::string_view kSendPath = "/gmail/v1/users/me/messages/send";
constexpr std::string_view kOwnerAddress = "owner@example.com";

// A reply-eligible message with a References text of two ids, and one
// without a Message-ID (it can be forwarded, not replied to).
const std::string kReplySource = "From: Ada <ada@example.com>\r\n"
                                 "To: owner@example.com\r\n"
                                 "Subject: Plans\r\n"
                                 "Message-ID: <m1@example.com>\r\n"
                                 "References: <r0@example.com>   <r1@example.com>\r\n"
                                 "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                 "Shall we meet on Friday?\r\n";
const std::string kForwardSource = "From: Bo <bo@example.com>\r\n"
                                   "To: owner@example.com\r\n"
                                   "Subject: Tickets\r\n"
                                   "Date: Mon, 14 Dec 2026 11:00:00 +0000\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                                   "The tickets are attached in spirit.\r\n";

using test::ScriptedOwner;

// Sets the send hook for one scope.
struct ScopedSendHook {
    // In the tests below a hook returns false to let a step pass and true to make the commit at
    // that step fail; it may also throw.
    explicit ScopedSendHook(outgoing::SendStepHook hook) { outgoing::set_send_step_hook(std::move(hook)); }
    // Putting an empty hook back keeps a fault from reaching the next table row or test, also when
    // an ASSERT leaves the scope early.
    ~ScopedSendHook() { outgoing::set_send_step_hook({}); }
    // A copy would clear the hook on its own destruction while the first object still relied on
    // it.
    ScopedSendHook(const ScopedSendHook&) = delete;
    ScopedSendHook& operator=(const ScopedSendHook&) = delete;
};

// Gives all seven members of a draft, since the reader refuses one with any of them left out. The
// lists that are not used are empty arrays, not null.
Json draft(std::string kind, Json blob_ids = Json::array(), std::string subject = "Lunch") {
    return Json{
        {"kind", std::move(kind)},        {"to", {"ada@example.com"}},     {"cc", Json::array()},
        {"bcc", Json::array()},           {"subject", std::move(subject)}, {"body", "See you at noon."},
        {"blob_ids", std::move(blob_ids)}};
}

class OutgoingSend : public ::testing::Test {
protected:
    void SetUp() override {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        // The service asks this lambda for the time, so adding to now_ ages staged attachments
        // without any waiting.
        parts.monotonic_now = [this] { return now_; };
        service_ = new_gmail_service(folder_, std::string(kOwnerBinding), std::move(parts));
        Json messages = Json::array(
            {Json{{"id", "m1"}, {"threadId", "t-m1"}, {"raw", kReplySource}, {"labelIds", {"INBOX"}}},
             Json{{"id", "m2"}, {"threadId", "t-m2"}, {"raw", kForwardSource}, {"labelIds", {"INBOX"}}}});
        // The account is saved through the service's own backend, so the service has to exist
        // first. The id returned here goes into the requests that the helpers build.
        account_ = test::save_standin_account(peer_, *service_->backend, folder_, std::string(kOwnerAddress),
                                              messages);
    }

    // Returns null after a failed read, which has then already been reported, so callers have to
    // test the pointer before using it.
    std::unique_ptr<MailReadContext> mail_read(const Json& request) {
        auto read = handle_mail_read_request(service_, "main", request, true, owner_.authority(label_));
        // GoogleTest evaluates the streamed message only when the check fails, so read.error() is
        // not touched after a good read.
        EXPECT_TRUE(read) << request.dump() << ": " << read.error();
        return read ? std::move(*read) : nullptr;
    }
    // Takes a new reading on each call, so a request carries the digest in force at the moment it
    // is built.
    std::string generation() {
        auto read = mail_read(Json{{"action", "folders"}});
        return read ? mail_scope_digest(*read) : std::string();
    }
    // The inbox, then the message read in full as the mailbox shows it: its `id` and
    // `source_revision` are what a reply's source names.
    Json read_in_full(const std::string& provider_id) {
        auto page = mail_read(Json{{"action", "inbox"}});
        if (!page) return {};
        const std::string scope = mail_scope_digest(*page);
        for (const Json& preview : page->messages) {
            // The mailbox shows a message as "mail-" plus a key made from the account and the
            // provider's id. The name for m1 is therefore computed and compared with each preview.
            if (preview["id"] != "mail-" + mail_message_key(account_, provider_id)) continue;
            // The full read quotes the scope and the revision that the inbox read gave, which ties
            // it to the state that the inbox showed.
            auto full = mail_read(Json{{"action", "message"},
                                       {"id", preview["id"]},
                                       {"generation", scope},
                                       {"source_revision", preview["source_revision"]},
                                       {"account_id", account_}});
            // A failed read gives null JSON, which a caller can tell apart with is_object().
            return full ? full->messages.at(0) : Json();
        }
        ADD_FAILURE() << "no preview of " << provider_id;
        return {};
    }

    // The message m1 made `raw`, read in full (it must offer Reply), and a reply to it
    // prepared: the prepare's answer, or null when any step failed.
    Json prepare_reply_to(const std::string& raw) {
        // The edit must come before the full read, because id and source_revision have to describe
        // the edited message.
        peer_.control("POST", "edit-message", Json{{"address", kOwnerAddress}, {"id", "m1"}, {"raw", raw}});
        const Json source = read_in_full("m1");
        // ASSERT_ macros cannot be used in a function that returns a value. The failure is
        // recorded here instead, and the null result lets the caller stop by asserting on
        // operation_id.
        if (!source.is_object() || source["reply_eligible"] != true) {
            ADD_FAILURE() << "m1 offers no reply: " << source;
            return nullptr;
        }
        return invoke_ok(
            prepare_request(draft("REPLY", Json::array(), "Re: Plans"),
                            Json{{"id", source["id"]}, {"source_revision", source["source_revision"]}}));
    }

    // Acts as the window in label_. The parse check only reports: the handler receives the request
    // even when the parser has refused it.
    outgoing::DeliveryAnswer invoke(Json request) {
        EXPECT_TRUE(outgoing::parse_delivery_request(request)) << request.dump();
        return outgoing::handle_delivery_request(service_, request, owner_.authority(label_));
    }
    // For requests that must pass. Tests of a refusal call invoke and look at the error
    // themselves.
    Json invoke_ok(Json request) {
        auto answer = invoke(std::move(request));
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : Json();
    }
    // Building a request reads the mailbox once through generation(), so a request built before a
    // change keeps the older generation. Without a source the member is left out altogether, as
    // for a compose or a resume.
    Json prepare_request(Json the_draft, std::optional<Json> source = {}) {
        Json request{{"action", "outgoing_prepare"},
                     {"account_id", account_},
                     {"generation", generation()},
                     {"draft", std::move(the_draft)}};
        if (source) request["source"] = *source;
        return request;
    }
    // Confirms with the digest and token of the prepare unless a test passes others to try a wrong
    // binding. value_or evaluates its fallback in either case, so prepared must hold both strings
    // even then.
    Json confirm_request(const Json& prepared, std::optional<std::string> preview = {},
                         std::optional<std::string> token = {}) {
        return Json{{"action", "outgoing_confirm"},
                    {"account_id", account_},
                    {"generation", generation()},
                    {"operation_id", prepared["operation_id"]},
                    {"preview_sha256", preview.value_or(prepared["preview_sha256"].get<std::string>())},
                    {"confirm_token", token.value_or(prepared["confirm_token"].get<std::string>())}};
    }
    // Stages one attachment and returns the id that a draft names in blob_ids. The staged copy
    // belongs to the window in label_ and ages with now_, so a test that changes either before
    // preparing can lose it.
    std::string stage(const std::string& name, const std::string& bytes) {
        Json answer = invoke_ok(Json{{"action", "outgoing_blob"},
                                     {"account_id", account_},
                                     {"generation", generation()},
                                     {"filename", name},
                                     {"mime_type", "application/octet-stream"},
                                     {"data_base64", base64_encode(bytes)}});
        return answer["blob"]["blob_id"].get<std::string>();
    }

    Json sent() const { return peer_.control("GET", "sent"); }
    std::filesystem::path journal_dir() const { return std::filesystem::path(folder_) / kJournalDirName; }
    std::filesystem::path record_path(const std::string& operation_id) const {
        return journal_dir() / (operation_id + ".json");
    }
    // Reads the record from its file and not through the service, so tests see what was committed
    // rather than what an answer says. A record that does not parse is reported and comes back
    // default-constructed.
    outgoing::Record stored(const std::string& operation_id) const {
        std::ifstream in(record_path(operation_id), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto record = outgoing::parse_outgoing_record(text);
        EXPECT_TRUE(record) << operation_id;
        return record ? *record : outgoing::Record{};
    }
    // This is the service's own engine, so a status asked of it reflects what earlier requests
    // did.
    std::shared_ptr<outgoing::OutgoingJournal> journal() {
        auto opened = outgoing::outgoing_journal_of(*service_);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? *opened : nullptr;
    }

    // These tests check outcomes and bindings, not what reaches a disk: in memory, the
    // thousand commits that fill a journal do not wait on a disk the builds share.
    test::IsolatedUser user_{"selka-outgoing-send", test::memory_temp_root()};
    ProviderPeer peer_;
    // Built from user_, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    MonotonicInstant now_ = MonotonicInstant{} + 1'000h;
    std::shared_ptr<GmailService> service_;
    ScriptedOwner owner_;
    // The window that requests come from. Giving it another value, such as main-w1-s0, makes later
    // calls come from a different window.
    std::string label_ = "main-w0-s0";
    std::string account_;
};

// A header of a sent message's text, unfolded (each line break before white space taken
// out); "(none)" when the message has no such header.
std::string header_of(const std::string& raw, std::string_view name) {
    // The leading line break keeps the name from matching in the middle of another header's text,
    // so the name asked for must not be the first line of the message.
    const std::string start = "\r\n" + std::string(name) + ": ";
    const std::size_t at = raw.find(start);
    if (at == std::string::npos) return "(none)";
    std::string value;
    for (std::size_t pos = at + start.size(); pos < raw.size(); ++pos) {
        // raw[pos + 2] may be the position just past the text. That is allowed for std::string and
        // gives a null character, so a line break at the very end counts as the end of the header.
        if (raw.compare(pos, 2, "\r\n") == 0 && (raw[pos + 2] == ' ' || raw[pos + 2] == '\t')) {
            // This step and the loop's own increment pass over CR and LF, while the white space
            // after them stays: "a\r\n b" gives "a b".
            ++pos;
            continue;
        }
        if (raw.compare(pos, 2, "\r\n") == 0) break;
        value += raw[pos];
    }
    return value;
}

// The confirmation and operation-state codes in these tests reach the requester behind this
// prefix, while codes such as kOutgoingBlobChanged arrive bare. An expected value must follow the
// same split.
std::string prefixed(std::string_view code) {
    return std::string(outgoing::kOutgoingErrorPrefix) + std::string(code);
}

// Follows one compose from staging to receipt. A confirm with a wrong digest must cost nothing:
// nothing is sent, the record stays PREPARED and the right confirm still works afterwards.
TEST_F(OutgoingSend, AComposeWithTwoAttachmentsLeavesOnceAsFrozen) {
    const std::string first = stage("plan.txt", "first attachment");
    const std::string second = stage("map.bin", std::string(70'000, 'm'));
    const Json prepared = invoke_ok(prepare_request(draft("COMPOSE", {first, second})));
    EXPECT_EQ(prepared["requires_confirmation"], true);
    EXPECT_EQ(prepared["preview"]["attachments"].size(), 2U);
    EXPECT_EQ(stored(prepared["operation_id"]).state, outgoing::DeliveryState::PREPARED);

    std::string other_digest = prepared["preview_sha256"];
    // Only one digit changes and the length stays, so the request still parses and the refusal
    // comes from the binding and not from the form.
    other_digest[0] = other_digest[0] == '0' ? '1' : '0';
    auto refused = invoke(confirm_request(prepared, other_digest));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), prefixed(outgoing::kConfirmationBindingOrExpiry));
    EXPECT_TRUE(sent()["sent"].empty());
    EXPECT_EQ(stored(prepared["operation_id"]).state, outgoing::DeliveryState::PREPARED);

    const Json answer = invoke_ok(confirm_request(prepared));
    EXPECT_EQ(answer["retry_available"], false);
    EXPECT_EQ(answer["receipt"]["state"], "SENT");
    EXPECT_EQ(answer["receipt"]["durable"], true);
    const outgoing::Record record = stored(prepared["operation_id"]);
    EXPECT_EQ(record.state, outgoing::DeliveryState::SENT);
    const Json accepted = sent();
    ASSERT_EQ(accepted["sent"].size(), 1U);
    // What left must equal the frozen text in the record byte for byte, so the message cannot have
    // been built again between the prepare and the send.
    EXPECT_EQ(accepted["sent"][0]["raw"], record.frozen.mime);
    EXPECT_EQ(accepted["sent"][0]["id"], answer["receipt"]["provider_message_id"]);
    EXPECT_EQ(*record.provider_message_id, answer["receipt"]["provider_message_id"]);
    const auto sends = peer_.requests(kSendPath);
    ASSERT_EQ(sends.size(), 1U);
    // A compose belongs to no thread yet, so its request must leave threadId out.
    EXPECT_FALSE(Json::parse(sends[0]["body"].get<std::string>()).contains("threadId"));

    // The digest and token are still the right ones, but the record is SENT by now, so the state
    // alone refuses them and the number of sent messages stays at one.
    auto again = invoke(confirm_request(prepared));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), prefixed(outgoing::kOperationNotPrepared));
    EXPECT_EQ(sent()["sent"].size(), 1U);
}

// A reply names its source's thread and must land in it; a forward names none and must land
// elsewhere. The frozen context also shows the source's References split into two ids, with the
// run of spaces between them gone.
TEST_F(OutgoingSend, AReplyKeepsItsThreadAndAForwardStartsOne) {
    const Json reply_source = read_in_full("m1");
    ASSERT_TRUE(reply_source.is_object());
    const Json source{{"id", reply_source["id"]}, {"source_revision", reply_source["source_revision"]}};
    const Json reply = invoke_ok(prepare_request(draft("REPLY", Json::array(), "Re: Plans"), source));
    const outgoing::Record prepared_reply = stored(reply["operation_id"]);
    ASSERT_TRUE(prepared_reply.frozen.context);
    EXPECT_EQ(prepared_reply.frozen.context->references,
              (std::vector<std::string>{"<r0@example.com>", "<r1@example.com>"}));
    const Json reply_answer = invoke_ok(confirm_request(reply));
    EXPECT_EQ(reply_answer["receipt"]["state"], "SENT");
    EXPECT_EQ(reply_answer["receipt"]["provider_thread_id"], "t-m1");

    const Json forward_source = read_in_full("m2");
    ASSERT_FALSE(forward_source["reply_eligible"].get<bool>());
    const Json forward = invoke_ok(prepare_request(
        draft("FORWARD", Json::array(), "Fwd: Tickets"),
        Json{{"id", forward_source["id"]}, {"source_revision", forward_source["source_revision"]}}));
    const Json forward_answer = invoke_ok(confirm_request(forward));
    EXPECT_EQ(forward_answer["receipt"]["state"], "SENT");
    EXPECT_NE(forward_answer["receipt"]["provider_thread_id"], "t-m2");

    const auto sends = peer_.requests(kSendPath);
    ASSERT_EQ(sends.size(), 2U);
    // Requests are listed in the order in which they were sent: the reply first, then the forward.
    EXPECT_EQ(Json::parse(sends[0]["body"].get<std::string>())["threadId"], "t-m1");
    EXPECT_FALSE(Json::parse(sends[1]["body"].get<std::string>()).contains("threadId"));
    const Json accepted = sent()["sent"];
    ASSERT_EQ(accepted.size(), 2U);
    EXPECT_EQ(accepted[0]["raw"], prepared_reply.frozen.mime);
    EXPECT_EQ(accepted[0]["threadId"], "t-m1");
    EXPECT_EQ(accepted[1]["raw"], stored(forward["operation_id"]).frozen.mime);
    EXPECT_NE(accepted[1]["threadId"], "t-m2");

    // A reply to a message that cannot be replied to is refused before anything is kept.
    auto refused =
        invoke(prepare_request(draft("REPLY"), Json{{"id", forward_source["id"]},
                                                    {"source_revision", forward_source["source_revision"]}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), outgoing::kOutgoingReplyUnavailable);
}

// A reply to the 62nd message of a thread: the source's chain of 61 ids, folded with
// TABs and spaces, is taken over as its first id and latest 49, and the reply threads and
// leaves once.
TEST_F(OutgoingSend, AReplyInALongThreadLeavesOnceWithItsChainTrimmed) {
    // The separator follows n % 3: a line break and TAB before ids 3, 6 and 9, a line break and
    // space before 1, 4 and 7, and a plain space before 2, 5 and 8. Both ways of folding thus
    // occur along the chain.
    std::string chain;
    for (int n = 0; n < 61; ++n)
        chain += (n == 0       ? ""
                  : n % 3 == 0 ? "\r\n\t"
                  : n % 3 == 1 ? "\r\n "
                               : " ") +
                 std::string("<r") + std::to_string(n) + "@example.com>";
    const std::string long_source = "From: Ada <ada@example.com>\r\nTo: owner@example.com\r\n"
                                    "Subject: Re: Plans\r\nMessage-ID: <m62@example.com>\r\n"
                                    "In-Reply-To: <r60@example.com>\r\nReferences: " +
                                    chain +
                                    "\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n\r\nStill on for Friday?\r\n";
    const Json reply = prepare_reply_to(long_source);
    // prepare_reply_to returns null after a failure, and contains() is false for null, so the test
    // stops here and not at a lookup below.
    ASSERT_TRUE(reply.contains("operation_id")) << reply;
    const outgoing::Record prepared = stored(reply["operation_id"]);
    ASSERT_TRUE(prepared.frozen.context);
    // Ids r0 to r60 come in. r0 stays, r1 to r11 go and r12 to r60 are the latest 49, which leaves
    // 50 ids.
    std::vector<std::string> expected{"<r0@example.com>"};
    for (int n = 12; n < 61; ++n)
        expected.push_back("<r" + std::to_string(n) + "@example.com>");
    EXPECT_EQ(prepared.frozen.context->references, expected);

    const Json answer = invoke_ok(confirm_request(reply));
    EXPECT_EQ(answer["receipt"]["state"], "SENT");
    EXPECT_EQ(answer["receipt"]["provider_thread_id"], "t-m1");
    const Json accepted = sent();
    ASSERT_EQ(accepted["sent"].size(), 1U);
    const std::string raw = accepted["sent"][0]["raw"];
    const std::string message_id = accepted["sent"][0]["message_id"];
    // counts is keyed by Message-ID, so 1 means that this very message was accepted once and not
    // again under the same id.
    EXPECT_EQ(accepted["counts"][message_id], 1);
    // The References header, unfolded: the kept chain, then the source's own id.
    const std::string references = header_of(raw, "References");
    // The expected chain is joined with single spaces, and both texts go through split_references,
    // so the places where the builder folds the header do not matter.
    std::string written;
    for (const std::string& id : expected)
        written += (written.empty() ? "" : " ") + id;
    EXPECT_EQ(outgoing::split_references(references),
              outgoing::split_references(written + " <m62@example.com>"));
}

// Replies to Message-IDs of every form RFC 5322 gives one (a domain literal, a right
// side without a dot), and to a message whose References hold a piece that names no
// message: each is offered Reply, reviewed, confirmed and leaves once, its In-Reply-To
// the source's id as written and its References the chain's ids, then that id.
TEST_F(OutgoingSend, AReplyToAnyWellFormedMessageIdLeavesOnceNamingIt) {
    struct Case {
        std::string name;
        std::string message_id;
        std::string references;
        // The ids from references that must survive, without the source's own id, which the check
        // adds at the end.
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"a domain literal", "<p05100307b863befdfb67@[207.202.136.216]>", "", {}},
        {"a right side without a dot", "<20261214.1@localhost>", "<r0@[192.0.2.1]>", {"<r0@[192.0.2.1]>"}},
        {"a References piece naming no message",
         "<m1@example.com>",
         "<r0@example.com> stray <r1@>",
         {"<r0@example.com>"}},
    };
    std::size_t sends = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw_source =
            "From: Ada <ada@example.com>\r\nTo: owner@example.com\r\nSubject: Plans\r\n"
            "Message-ID: " +
            c.message_id + "\r\n" + (c.references.empty() ? "" : "References: " + c.references + "\r\n") +
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nShall we meet on Friday?\r\n";
        const Json reply = prepare_reply_to(raw_source);
        ASSERT_TRUE(reply.contains("operation_id")) << reply;
        const Json answer = invoke_ok(confirm_request(reply));
        EXPECT_EQ(answer["receipt"]["state"], "SENT");
        const Json accepted = sent()["sent"];
        // The increment is part of the check: from here on sends is the new total, and the newest
        // message sits at sends - 1.
        ASSERT_EQ(accepted.size(), ++sends);
        const Json& last = accepted[sends - 1];
        EXPECT_EQ(sent()["counts"][last["message_id"].get<std::string>()], 1);
        const std::string raw = last["raw"];
        EXPECT_EQ(header_of(raw, "In-Reply-To"), c.message_id);
        std::vector<std::string> references = c.chain;
        references.push_back(c.message_id);
        EXPECT_EQ(outgoing::split_references(header_of(raw, "References")), references);
    }
}

// A resume makes a new operation out of one that is still prepared and takes attachments and
// source from its record. The first operation is not used up by this and can still be confirmed,
// but once sent it can no longer be resumed.
TEST_F(OutgoingSend, AResumeReusesItsAttachmentsAndSource) {
    const Json source_message = read_in_full("m1");
    const Json source{{"id", source_message["id"]}, {"source_revision", source_message["source_revision"]}};
    const std::string blob = stage("notes.txt", "kept with the operation");
    const Json first = invoke_ok(prepare_request(draft("REPLY", {blob}, "Re: Plans"), source));

    now_ += 400s; // the staged copy is long expired
    // No source is passed although the kind is REPLY. It comes from the resumed record, as the
    // check for m1 below confirms.
    Json resume = prepare_request(draft("REPLY", {blob}, "Re: Plans, again"));
    resume["resume_operation_id"] = first["operation_id"];
    const Json resumed = invoke_ok(resume);
    EXPECT_NE(resumed["operation_id"], first["operation_id"]);
    const outgoing::Record record = stored(resumed["operation_id"]);
    ASSERT_EQ(record.frozen.blobs.size(), 1U);
    EXPECT_EQ(record.frozen.blobs[0].id, blob);
    ASSERT_TRUE(record.frozen.context);
    EXPECT_EQ(record.frozen.context->provider_id, "m1");
    EXPECT_EQ(stored(first["operation_id"]).state, outgoing::DeliveryState::PREPARED);

    // A resume has to keep the kind of the operation it starts from, so going from REPLY to
    // FORWARD is refused.
    Json other_kind = prepare_request(draft("FORWARD", {blob}));
    other_kind["resume_operation_id"] = first["operation_id"];
    auto kind_changed = invoke(other_kind);
    ASSERT_FALSE(kind_changed);
    EXPECT_EQ(kind_changed.error(), outgoing::kOutgoingKindChanged);

    // An expired staged blob is refused where nothing is resumed.
    auto expired = invoke(prepare_request(draft("COMPOSE", {blob})));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), outgoing::kOutgoingBlobChanged);

    // This confirm passes although now_ has moved 400 seconds since the prepare, more than a
    // confirmation may live, so the life of a token is not measured by this clock.
    EXPECT_EQ(invoke_ok(confirm_request(first))["receipt"]["state"], "SENT");
    Json after_send = prepare_request(draft("REPLY", {blob}, "Re: Plans"));
    after_send["resume_operation_id"] = first["operation_id"];
    auto not_prepared = invoke(after_send);
    ASSERT_FALSE(not_prepared);
    EXPECT_EQ(not_prepared.error(), prefixed(outgoing::kOperationNotPrepared));
}

// Age is checked to the second: the blob serves at 299 seconds and is refused at exactly 300.
TEST_F(OutgoingSend, StagedAttachmentsAgeAndBelongToTheirWindow) {
    const std::string blob = stage("a.txt", "bytes");
    now_ += 299s;
    EXPECT_TRUE(invoke(prepare_request(draft("COMPOSE", {blob}))));
    now_ += 1s;
    auto old = invoke(prepare_request(draft("COMPOSE", {blob})));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), outgoing::kOutgoingBlobChanged);

    const std::string fresh = stage("b.txt", "bytes");
    // The clock stands still from here on, so the fresh blob is refused for its window and not for
    // its age.
    label_ = "main-w1-s0";
    auto other_window = invoke(prepare_request(draft("COMPOSE", {fresh})));
    ASSERT_FALSE(other_window);
    EXPECT_EQ(other_window.error(), outgoing::kOutgoingBlobChanged);
    // An id of the right form that was never staged gets a different code from one that has
    // expired or belongs to another window.
    auto missing = invoke(prepare_request(draft("COMPOSE", {"blob-" + std::string(64, 'a')})));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), outgoing::kOutgoingBlobUnavailable);
}

// A record is bound to the window label under which it was prepared. From another label even the
// right digest and token are refused, nothing is sent and the record stays PREPARED.
TEST_F(OutgoingSend, AnOperationFromBeforeTheWindowWasReopenedCannotBeConfirmed) {
    const Json prepared = invoke_ok(prepare_request(draft("COMPOSE")));
    label_ = "main-w1-s0";
    auto refused = invoke(confirm_request(prepared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), prefixed(outgoing::kConfirmationBindingOrExpiry));
    EXPECT_TRUE(sent()["sent"].empty());
    EXPECT_EQ(stored(prepared["operation_id"]).state, outgoing::DeliveryState::PREPARED);

    auto upper = confirm_request(prepared);
    // Tokens are lower-case hex. This one has the right length but the wrong case, and the request
    // parser already refuses it, before any binding is looked at.
    upper["confirm_token"] = std::string(64, 'A');
    EXPECT_FALSE(outgoing::parse_delivery_request(upper));
}

// The confirm looks at the source again and refuses while the record is still PREPARED, so the
// operation is left as it was. The same edit made after the record turned SENDING ends as UNKNOWN
// instead; a later test covers that.
TEST_F(OutgoingSend, AReplyWhoseSourceChangedIsNotConfirmed) {
    const Json source_message = read_in_full("m1");
    const Json prepared = invoke_ok(prepare_request(
        draft("REPLY", Json::array(), "Re: Plans"),
        Json{{"id", source_message["id"]}, {"source_revision", source_message["source_revision"]}}));
    (void)peer_.control("POST", "edit-message",
                        Json{{"address", kOwnerAddress}, {"id", "m1"}, {"raw", kReplySource + "PS\r\n"}});
    auto refused = invoke(confirm_request(prepared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), outgoing::kOutgoingSourceChanged);
    EXPECT_EQ(stored(prepared["operation_id"]).state, outgoing::DeliveryState::PREPARED);
    EXPECT_TRUE(sent()["sent"].empty());
}

TEST_F(OutgoingSend, AHangingSendEndsAmbiguousWithinItsBoundsAndFreesTheJournal) {
    // The same mail folder through a service whose send gives up after a second of
    // silence (the application's bounds scale with the message; these are the test's).
    GmailServiceParts parts;
    // The new service works on the folder and owner binding from SetUp, so the account saved there
    // is still found and account_ stays usable.
    parts.transport = peer_.transport();
    parts.monotonic_now = [this] { return now_; };
    parts.send_limits.stall = 1s;
    parts.send_limits.base = 1'000ms;
    service_ = new_gmail_service(folder_, std::string(kOwnerBinding), std::move(parts));
    const Json prepared = invoke_ok(prepare_request(draft("COMPOSE")));
    (void)peer_.control("POST", "send-plan", Json{{"mode", "hold"}});
    const Json answer = invoke_ok(confirm_request(prepared));
    EXPECT_EQ(answer["receipt"]["state"], "UNKNOWN");
    EXPECT_EQ(answer["receipt"]["reason"], "TRANSPORT_AMBIGUOUS");
    EXPECT_EQ(answer["receipt"]["durable"], true);
    EXPECT_TRUE(invoke(prepare_request(draft("COMPOSE")))) << "the journal lock was let go";
    (void)peer_.control("POST", "send-release", Json::object());
    // The acceptance comes after the receipt has been given, so it has to be waited for. The
    // record must still say UNKNOWN then, since a late acceptance does not rewrite it.
    ASSERT_TRUE(test::poll_until([&] { return sent()["sent"].size() == 1; }));
    EXPECT_EQ(stored(prepared["operation_id"]).state, outgoing::DeliveryState::UNKNOWN);
}

// One row per way a send can end once the record is SENDING.
struct OutcomeRow {
    std::string name;
    std::string kind;                // COMPOSE or REPLY
    std::optional<std::string> plan; // the stand-in's send plan
    // Where the hook causes a fault; empty for a run without one.
    std::optional<outgoing::SendStep> fault_step;
    // Expected in the receipt and also in the record file.
    std::string state;
    // Empty means that the receipt holds a null reason.
    std::optional<std::string> reason;
    std::size_t accepted; // sends the stand-in accepted
    // The rows of the table keep this default. The outcome that is not durable has a test of its
    // own, where another file takes the record's place.
    bool durable = true;
};

class OutgoingSendOutcome : public OutgoingSend {
protected:
    // Kinds other than COMPOSE are prepared as a reply to m1. The message is read again on each
    // call, so the revision is the current one.
    Json prepare_kind(const std::string& kind) {
        if (kind == "COMPOSE") return invoke_ok(prepare_request(draft("COMPOSE")));
        const Json source_message = read_in_full("m1");
        return invoke_ok(prepare_request(
            draft("REPLY", Json::array(), "Re: Plans"),
            Json{{"id", source_message["id"]}, {"source_revision", source_message["source_revision"]}}));
    }
};

TEST_F(OutgoingSendOutcome, EachAnswerOfTheProviderEndsAsTheTableSays) {
    using outgoing::SendStep;
    // A foreign thread is an error only for a reply, which asked for its source's thread; a
    // compose named none, so the same plan ends as SENT. In the row with the exception the hook
    // throws before the message goes out, hence 0 accepted.
    const std::vector<OutcomeRow> rows{
        {"accepted", "COMPOSE", std::nullopt, std::nullopt, "SENT", std::nullopt, 1},
        {"refused", "COMPOSE", "refuse", std::nullopt, "UNKNOWN", "TRANSPORT_AMBIGUOUS", 0},
        {"dropped unanswered", "COMPOSE", "drop", std::nullopt, "UNKNOWN", "TRANSPORT_AMBIGUOUS", 1},
        {"no threadId", "COMPOSE", "no_thread", std::nullopt, "UNKNOWN", "INVALID_PROVIDER_RECEIPT", 1},
        {"129-character id", "COMPOSE", "long_id", std::nullopt, "UNKNOWN", "INVALID_PROVIDER_RECEIPT", 1},
        {"another thread, compose", "COMPOSE", "other_thread", std::nullopt, "SENT", std::nullopt, 1},
        {"another thread, reply", "REPLY", "other_thread", std::nullopt, "UNKNOWN",
         "INVALID_PROVIDER_RECEIPT", 1},
        {"exception in the send step", "COMPOSE", std::nullopt, SendStep::InsideSend, "UNKNOWN",
         "TRANSPORT_PANIC", 0},
        {"final commit failed, file SENDING", "COMPOSE", std::nullopt, SendStep::AfterProviderAnswer,
         "UNKNOWN", "PERSISTENCE_UNCERTAIN", 1},
        {"final commit failed after writing", "COMPOSE", std::nullopt, SendStep::AfterFinalCommit, "UNKNOWN",
         "PERSISTENCE_UNCERTAIN", 1},
    };
    // Sent mail is not cleared between rows, so a row is judged by how much the list has grown.
    std::size_t accepted_before = 0;
    for (const OutcomeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Json prepared = prepare_kind(row.kind);
        if (row.plan) (void)peer_.control("POST", "send-plan", Json{{"mode", *row.plan}});
        // Lives for one pass of the loop, so the next row's prepare runs without a hook.
        // InsideSend throws to act as an exception in the transport; the other two fault steps
        // return true and make the final commit fail.
        ScopedSendHook hook([&](SendStep step, const std::string&) {
            if (!row.fault_step || step != *row.fault_step) return false;
            if (step == SendStep::InsideSend) throw std::runtime_error("the send step failed");
            return true;
        });
        const Json answer = invoke_ok(confirm_request(prepared));
        const Json& receipt = answer["receipt"];
        EXPECT_EQ(receipt["state"], row.state);
        EXPECT_EQ(receipt["reason"], row.reason ? Json(*row.reason) : Json(nullptr));
        EXPECT_EQ(receipt["durable"], row.durable);
        const outgoing::Record record = stored(prepared["operation_id"]);
        EXPECT_EQ(outgoing::delivery_state_word(record.state), row.state);
        // The provider's id is kept whenever its answer was good, even if the final commit then
        // failed, because both commit faults come after such an answer. An answer that was
        // refused, such as the one with a 129-character id, must leave no id in the record.
        const bool ids_kept = row.state == "SENT" || row.fault_step == SendStep::AfterProviderAnswer ||
                              row.fault_step == SendStep::AfterFinalCommit;
        EXPECT_EQ(record.provider_message_id.has_value(), ids_kept);
        const std::size_t accepted = sent()["sent"].size();
        EXPECT_EQ(accepted - accepted_before, row.accepted);
        accepted_before = accepted;
        if (row.fault_step == SendStep::AfterProviderAnswer) {
            // Later status answers report the map's entry.
            auto engine = journal();
            const auto status = outgoing::outgoing_operation_status(*engine, record);
            EXPECT_EQ(status.receipt.reason, outgoing::UnknownReason::PERSISTENCE_UNCERTAIN);
            EXPECT_TRUE(status.receipt.durable);
        }
    }
}

// When the file at the record's path no longer holds the record, it must not be overwritten. The
// outcome then stands in no file, which is why the receipt says UNKNOWN with durable false.
TEST_F(OutgoingSendOutcome, AFinalCommitOverAnotherFileLeavesItAlone) {
    const Json prepared = prepare_kind("COMPOSE");
    const std::string operation = prepared["operation_id"];
    const std::string foreign = "{\"not\":\"this record\"}";
    ScopedSendHook hook([&](outgoing::SendStep step, const std::string&) {
        if (step != outgoing::SendStep::AfterProviderAnswer) return false;
        // The temporary stream closes at the end of this statement, so the foreign text is in the
        // file before the hook returns.
        std::ofstream(record_path(operation), std::ios::binary | std::ios::trunc) << foreign;
        return true;
    });
    const Json answer = invoke_ok(confirm_request(prepared));
    EXPECT_EQ(answer["receipt"]["state"], "UNKNOWN");
    EXPECT_EQ(answer["receipt"]["reason"], "PERSISTENCE_UNCERTAIN");
    EXPECT_EQ(answer["receipt"]["durable"], false);
    std::ifstream in(record_path(operation), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), foreign);
}

// The change happens just after the record turns SENDING, when the confirm's earlier checks have
// already passed. A later check has to catch it before the send, and the record then ends as
// UNKNOWN, since it has already left PREPARED.
TEST_F(OutgoingSendOutcome, NothingLeavesWhenTheAccountOrTheSourceChangedAfterSending) {
    struct Row {
        std::string name;
        std::string kind;
        std::function<void()> change;
    };
    const std::vector<Row> rows{
        {"another signed-in account", "COMPOSE",
         [&] {
             (void)peer_.control("POST", "profile", Json{{"set", {{"emailAddress", "else@example.com"}}}});
         }},
        {"the source edited", "REPLY",
         [&] {
             (void)peer_.control(
                 "POST", "edit-message",
                 Json{{"address", kOwnerAddress}, {"id", "m1"}, {"raw", kReplySource + "PS\r\n"}});
         }},
    };
    // The profile is put back at the end of each pass, so the changed address does not reach the
    // next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Json prepared = prepare_kind(row.kind);
        // The hook makes the change but returns false, so the outcome comes from the service's own
        // check and not from a step made to fail.
        ScopedSendHook hook([&](outgoing::SendStep step, const std::string&) {
            if (step == outgoing::SendStep::AfterSending) row.change();
            return false;
        });
        const Json answer = invoke_ok(confirm_request(prepared));
        EXPECT_EQ(answer["receipt"]["state"], "UNKNOWN");
        EXPECT_EQ(answer["receipt"]["reason"], "AUTHORITY_WITHDRAWN");
        EXPECT_EQ(answer["receipt"]["durable"], true);
        EXPECT_TRUE(sent()["sent"].empty());
        (void)peer_.control("POST", "profile", Json{{"set", Json::object()}});
    }
}

// A LiveRequest serves for one pass through the handler. The second call with the same object is
// refused even though the request itself is fine, so each handling needs a binding of its own.
TEST_F(OutgoingSend, ALiveRequestTakesOneJournalSnapshot) {
    const Json request = prepare_request(draft("COMPOSE"));
    // Bound by hand here, because invoke gives the test no hold on a LiveRequest that it could use
    // twice.
    auto live = outgoing::bind_outgoing_account(service_, request, owner_.authority(label_));
    ASSERT_TRUE(live) << live.error();
    EXPECT_TRUE(outgoing::handle_outgoing_send_request(*service_, request, *live));
    auto second = outgoing::handle_outgoing_send_request(*service_, request, *live);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), outgoing::kOutgoingJournalHeld);
}

// The delay of 200 ms keeps the first send open while the other thread confirms. Exactly one
// thread may get a receipt; which error the other one gets is left open.
TEST_F(OutgoingSend, TwoConfirmsAtOnceSendOnce) {
    const Json prepared = invoke_ok(prepare_request(draft("COMPOSE")));
    // Built before the threads start, so both send the same request and neither reads the mailbox
    // through generation().
    const Json request = confirm_request(prepared);
    (void)peer_.control("POST", "send-plan", Json{{"mode", "accept"}, {"delay_ms", 200}});
    std::vector<outgoing::DeliveryAnswer> answers(2, tl::make_unexpected(std::string()));
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized, so the writes need no
    // lock.
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = invoke(request); });
    // Joining comes before the answers are read, and a thread that is still joinable when
    // destroyed would end the program.
    for (std::thread& thread : threads)
        thread.join();
    std::size_t receipts = 0;
    for (const auto& answer : answers)
        if (answer) {
            ++receipts;
            EXPECT_EQ((*answer)["receipt"]["state"], "SENT");
        }
    EXPECT_EQ(receipts, 1U);
    const Json accepted = sent();
    ASSERT_EQ(accepted["sent"].size(), 1U);
    for (const auto& [message_id, count] : accepted["counts"].items())
        EXPECT_EQ(count, 1) << message_id;
}

// The confirmation's bindings, checked with the engine and a record as prepare left it.
class OutgoingConfirmation : public OutgoingSend {
protected:
    // Binds one request and keeps the engine and account data, so the tests can call the engine
    // directly with a window and time of their choice. A failed ASSERT here returns early, and
    // GoogleTest then does not run the test body.
    void SetUp() override {
        OutgoingSend::SetUp();
        Json request{{"action", "outgoing_prepare"}, {"account_id", account_}, {"generation", generation()}};
        auto live = outgoing::bind_outgoing_account(service_, request, owner_.authority(label_));
        ASSERT_TRUE(live) << live.error();
        live_.emplace(std::move(*live));
        engine_ = journal();
        ASSERT_TRUE(engine_);
        // Built from the bound account and its generation, because verify_confirmation compares
        // these with the record and refuses one whose generation has moved.
        auto account = outgoing::new_account_data(live_->account.id, live_->account.address,
                                                  live_->account.connected_at, live_->generation);
        ASSERT_TRUE(account);
        account_data_ = *account;
    }
    // Prepares one fixed draft without attachments or a source. With the defaults the operation is
    // created at 1,800,000,000 and expires 300 seconds later, at 1,800,000,300.
    tl::expected<outgoing::PreparedOperation, outgoing::OutgoingError>
    prepare(std::string window = std::string(64, 'a'), std::uint64_t lifetime = 300,
            std::uint64_t now = kNow) {
        outgoing::DraftInput input;
        input.to = {"ada@example.com"};
        input.subject = "Lunch";
        input.body = "See you at noon.";
        return outgoing::prepare_outgoing_operation(*engine_, account_data_, std::nullopt, input, {},
                                                    outgoing::kPrepareAttachmentLimits, window, now, lifetime,
                                                    *live_);
    }
    outgoing::Record record_of(const outgoing::PreparedOperation& prepared) {
        return stored(prepared.operation_id);
    }
    // Builds the request from plain strings without the request parser, so tokens of a wrong
    // length reach verify_confirmation itself. The window comes from the record and therefore
    // fits; the rows vary the rest.
    tl::expected<void, outgoing::OutgoingError>
    verify(const outgoing::OutgoingJournal& engine, const outgoing::Record& record, std::string preview,
           std::string token, const outgoing::AccountData& account, std::uint64_t now) {
        const outgoing::ConfirmRequest request{record.frozen.operation_id, std::move(preview),
                                               outgoing::ConfirmToken(std::move(token))};
        return outgoing::verify_confirmation(engine, record, request, {account, record.window, std::nullopt},
                                             now);
    }

    // A fixed second in place of the real clock, so both edges of a token's life can be hit
    // exactly.
    static constexpr std::uint64_t kNow = 1'800'000'000;
    // An optional, because there is nothing to bind until SetUp has saved an account.
    std::optional<LiveRequest> live_;
    std::shared_ptr<outgoing::OutgoingJournal> engine_;
    outgoing::AccountData account_data_;
};

// A refused row differs from a good confirmation in one respect. A token that is wrong in itself
// gives kInvalidConfirmationToken, while a right token with another digest, generation, engine or
// time gives kConfirmationBindingOrExpiry. Creation belongs to the valid span and expiry does not:
// kNow and kNow + 299 pass, kNow - 1 and kNow + 300 fail.
TEST_F(OutgoingConfirmation, TheTokenHoldsOnlyForItsBindingsAndTime) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    const outgoing::Record record = record_of(*prepared);
    const std::string token(prepared->confirm_token.view());
    const std::string digest = prepared->preview_sha256;
    std::string changed_token = token;
    // Choosing between two letters guarantees a real change whatever the token happens to hold at
    // this place.
    changed_token[10] = changed_token[10] == 'a' ? 'b' : 'a';
    std::string changed_digest = digest;
    changed_digest[63] = changed_digest[63] == 'a' ? 'b' : 'a';
    outgoing::AccountData moved = account_data_;
    moved.generation = std::string(64, 'f');
    // A second engine on the same folder for the same owner acts as the program after a restart.
    // Tokens handed out by the first engine must not hold for it.
    auto restarted = outgoing::open_outgoing_journal(journal_dir().string(), kOwnerBinding);
    ASSERT_TRUE(restarted) << restarted.error();

    struct Row {
        std::string name;
        // Engine and account are borrowed pointers, so engine_, restarted and moved have to
        // outlive the rows.
        const outgoing::OutgoingJournal* engine;
        std::string digest;
        std::string token;
        const outgoing::AccountData* account;
        std::uint64_t now;
        std::optional<std::string_view> refusal;
    };
    const std::vector<Row> rows{
        {"one second before expiry", engine_.get(), digest, token, &account_data_, kNow + 299, std::nullopt},
        {"at creation", engine_.get(), digest, token, &account_data_, kNow, std::nullopt},
        {"at expiry", engine_.get(), digest, token, &account_data_, kNow + 300,
         outgoing::kConfirmationBindingOrExpiry},
        {"before creation", engine_.get(), digest, token, &account_data_, kNow - 1,
         outgoing::kConfirmationBindingOrExpiry},
        {"after a restart", restarted->get(), digest, token, &account_data_, kNow + 1,
         outgoing::kConfirmationBindingOrExpiry},
        {"a changed character", engine_.get(), digest, changed_token, &account_data_, kNow + 1,
         outgoing::kInvalidConfirmationToken},
        {"a longer token", engine_.get(), digest, token + "0", &account_data_, kNow + 1,
         outgoing::kInvalidConfirmationToken},
        {"a shorter token", engine_.get(), digest, token.substr(1), &account_data_, kNow + 1,
         outgoing::kInvalidConfirmationToken},
        {"another preview digest", engine_.get(), changed_digest, token, &account_data_, kNow + 1,
         outgoing::kConfirmationBindingOrExpiry},
        {"a moved generation", engine_.get(), digest, token, &moved, kNow + 1,
         outgoing::kConfirmationBindingOrExpiry},
    };
    for (const Row& row : rows) {
        auto verified = verify(*row.engine, record, row.digest, row.token, *row.account, row.now);
        if (row.refusal) {
            ASSERT_FALSE(verified) << row.name;
            EXPECT_EQ(verified.error(), *row.refusal) << row.name;
        } else {
            EXPECT_TRUE(verified) << row.name << ": " << verified.error();
        }
    }
    // The restarted engine took the journal; this one's abandon is refused, the new
    // one's passes although the generation moved.
    auto abandoned = outgoing::abandon_outgoing_operation(**restarted, prepared->operation_id, moved,
                                                          owner_.authority(label_));
    ASSERT_TRUE(abandoned) << abandoned.error();
    EXPECT_EQ(abandoned->state, outgoing::DeliveryState::ABANDONED);
    // Only a prepared record can be abandoned, and this one is ABANDONED already.
    auto twice = outgoing::abandon_outgoing_operation(**restarted, prepared->operation_id, moved,
                                                      owner_.authority(label_));
    ASSERT_FALSE(twice);
    // The code is compared without the prefix, because the engine is called directly here and not
    // through the request handler.
    EXPECT_EQ(twice.error(), outgoing::kOperationNotPrepared);
}

// A window must have 1 to 128 characters and must not hold a dot, and a lifetime runs from 1 to
// 300 seconds. The two calls after the loop mark the accepted side: 128 characters with a lifetime
// of 1, and "w-_Z9" with 300.
TEST_F(OutgoingConfirmation, ScopeLifetimeAndExpiryAreChecked) {
    struct Row {
        std::string window;
        std::uint64_t lifetime;
        std::uint64_t now;
        std::string_view refusal;
    };
    // The last row overflows: the largest 64-bit number minus 299, plus a lifetime of 300, is one
    // more than the type can hold. Without a check the sum would wrap round to 0.
    const std::vector<Row> rows{
        {std::string(129, 'a'), 300, kNow, outgoing::kInvalidConfirmationScope},
        {"main.w0", 300, kNow, outgoing::kInvalidConfirmationScope},
        {"", 300, kNow, outgoing::kInvalidConfirmationScope},
        {"w", 0, kNow, outgoing::kInvalidConfirmationScope},
        {"w", 301, kNow, outgoing::kInvalidConfirmationScope},
        {"w", 300, std::numeric_limits<std::uint64_t>::max() - 299, outgoing::kInvalidExpiry},
    };
    for (const Row& row : rows) {
        auto prepared = prepare(row.window, row.lifetime, row.now);
        ASSERT_FALSE(prepared) << row.window;
        EXPECT_EQ(prepared.error(), row.refusal) << row.window << " " << row.lifetime;
    }
    EXPECT_TRUE(prepare(std::string(128, 'a'), 1));
    EXPECT_TRUE(prepare("w-_Z9", 300));
}

// Draft, window and time are the same in both calls, so the differences come from values made
// afresh for each prepare. A token for one operation therefore cannot serve for the other.
TEST_F(OutgoingConfirmation, TwoPreparesOfOneDraftDiffer) {
    auto first = prepare();
    auto second = prepare();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->operation_id, second->operation_id);
    EXPECT_NE(first->confirm_token.view(), second->confirm_token.view());
    EXPECT_NE(record_of(*first).nonce, record_of(*second).nonce);
    // HMAC-SHA256 gives 32 bytes, which make 64 hex digits.
    EXPECT_EQ(first->confirm_token.view().size(), 64U);
}

// Pins down the exact text that the token is computed over. A change in its order, quoting or
// spacing would give a different token for the same record; expires_at stands there as a bare
// number, not as a string.
TEST_F(OutgoingConfirmation, TheConfirmationMessageIsTheCompactArray) {
    outgoing::Record record;
    // Each field gets a letter of its own, so a swap would show. The session, the nonce and the
    // operation id have the same length and could not be told apart otherwise.
    record.owner = std::string(64, 'o');
    record.session = std::string(32, 's');
    record.nonce = std::string(32, 'n');
    record.window = "win_1";
    record.expires_at = 300;
    record.frozen.operation_id = std::string(32, 'd');
    record.frozen.preview_sha256 = std::string(64, 'p');
    EXPECT_EQ(outgoing::write_confirm_message(record),
              "[\"SELKA_OUTGOING_CONFIRM_V1\",\"" + std::string(64, 'o') + "\",\"" + std::string(32, 's') +
                  "\",\"" + std::string(32, 'n') + "\",\"win_1\",300,\"" + std::string(32, 'd') + "\",\"" +
                  std::string(64, 'p') + "\"]");
    // The token is HMAC-SHA256 under the engine's key: Python's hmac module agrees.
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    const outgoing::Record stored_record = record_of(*prepared);
    // Computed again from the record as read back from its file, so the stored fields and the
    // engine must be enough to arrive at the token that the prepare handed out.
    auto token = outgoing::compute_confirm_token(*engine_, stored_record);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->view(), prepared->confirm_token.view());
    // Passes the key as hex and the message as a plain argument, so Python works on the same bytes
    // without sharing any of the C++ code.
    auto ran = test::run_program_lines({SELKA_PYTHON3, "-B", "-c",
                                        "import hashlib,hmac,sys\n"
                                        "print(hmac.new(bytes.fromhex(sys.argv[1]),sys.argv[2].encode(),"
                                        "hashlib.sha256).hexdigest())",
                                        hex_lower(engine_->key().view()),
                                        outgoing::write_confirm_message(stored_record)});
    ASSERT_EQ(ran.wait_status, 0);
    ASSERT_EQ(ran.lines.size(), 1U);
    EXPECT_EQ(ran.lines[0], prepared->confirm_token.view());
}

// A full journal refuses a new operation as long as its records are all prepared, since none of
// those may be dropped. Once two are abandoned, the next prepare removes the older one and takes
// its place, so the number of files stays at the limit.
TEST_F(OutgoingConfirmation, AFullJournalGivesUpItsOldestAbandonedRecord) {
    auto model = prepare();
    ASSERT_TRUE(model);
    outgoing::Record record = record_of(*model);
    {
        // The lock ends with this block. The prepare and abandon calls further down work on the
        // same journal and need it free.
        auto lock = outgoing::lock_outgoing_journal(*engine_);
        ASSERT_TRUE(lock);
        // Starts at 1 because the record of model already takes one place, which makes
        // kJournalRecordLimit in all.
        for (std::size_t i = 1; i < kJournalRecordLimit; ++i) {
            char id[33];
            // Writes i as 32 hex digits with leading zeros, so 10 ends in 0a; the 33rd byte is for
            // the closing null.
            std::snprintf(id, sizeof id, "%032zx", i);
            outgoing::Record copy = record;
            // The message is built again for each copy. Changing the id alone would leave frozen
            // data that was made for another operation.
            auto rebuilt =
                outgoing::build_outgoing_mime(copy.frozen.account, std::nullopt, copy.frozen.draft, {},
                                              outgoing::kPrepareAttachmentLimits, id, kNow + i);
            ASSERT_TRUE(rebuilt);
            copy.frozen = std::move(*rebuilt);
            // Creation and expiry both move on by one second per copy, so the order of age follows
            // i.
            copy.expires_at = kNow + i + 300;
            ASSERT_TRUE(outgoing::commit_outgoing_record(*engine_, *lock, copy, std::nullopt,
                                                         JournalGuardKind::Plain));
        }
    }
    // Counts files on disk by their .json ending, so anything else in the folder is left out.
    const auto count = [&] {
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(journal_dir()))
            files += entry.path().extension() == ".json" ? 1 : 0;
        return files;
    };
    ASSERT_EQ(count(), kJournalRecordLimit);
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kJournalOperationLimit);
    EXPECT_EQ(count(), kJournalRecordLimit);

    // Hex for 10, with 20 on the next line, so these are the copies created at kNow + 10 and kNow
    // + 20.
    const std::string older = "0000000000000000000000000000000a";
    const std::string newer = "00000000000000000000000000000014";
    // The newer record is abandoned first, so the order of abandoning is the reverse of the order
    // of age. The check below thus shows that the older record goes, not the one abandoned first.
    for (const std::string& id : {newer, older})
        ASSERT_TRUE(
            outgoing::abandon_outgoing_operation(*engine_, id, account_data_, owner_.authority(label_)));
    auto passed = prepare();
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(count(), kJournalRecordLimit);
    EXPECT_FALSE(std::filesystem::exists(record_path(older)));
    EXPECT_TRUE(std::filesystem::exists(record_path(newer)));
}

// The byte escapes are UTF-8 for U+00A0, U+2003 and U+3000, and U+0085 in the last check. A run of
// separators counts as one, and white space at the end adds no empty piece.
TEST(OutgoingReplyContext, ReferencesSplitAtUnicodeWhiteSpace) {
    EXPECT_EQ(outgoing::split_references("<a@x>\r\n\t<b@x>\xc2\xa0<c@x>\xe2\x80\x83 <d@x>\xe3\x80\x80"),
              (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>", "<d@x>"}));
    // Text made only of white space gives no ids at all, not a single empty one.
    EXPECT_TRUE(outgoing::split_references("  \t\r\n").empty());
    EXPECT_EQ(outgoing::split_references("<a@x>\xc2\x85<b@x>"), (std::vector<std::string>{"<a@x>", "<b@x>"}));
}

} // namespace
} // namespace selka
