// Outgoing requests against the stand-in provider: the account binding with its live
// guard, and attachments staged from the page's bytes or from a message read in the
// mailbox, through the real authorised-account step, full read and attachment fetch.
// Accounts are saved with the project's own accounts and vault writers and refresh
// tokens the stand-in issued; the staged store's clock is the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/authorized_account.hpp"
#include "mail/full_message.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_context.hpp"
#include "mail/gmail_message.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/provider_peer.hpp"
#include "mail/registration_file.hpp"
#include "outgoing/blob_import.hpp"
#include "outgoing/delivery_request.hpp"
#include "outgoing/journal_storage.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "outgoing/outgoing_state.hpp"
#include "outgoing/scripted_owner.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "postwell/owner_window.hpp"
#include "selka_tree_paths.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using outgoing::LiveRequest;
using test::ProviderPeer;

// The binding the service is opened with in SetUp. It comes from the shared fixtures, so accounts
// saved by their helpers and the service under test can agree on one value.
constexpr std::string_view kOwnerBinding = test::kOutgoingOwnerBinding;

using test::ScriptedOwner;

// A provider mailbox holding one message, in the form save_account passes on. The outer
// Json::array makes it a list of one; brace-initialising from a single Json value can be taken as
// a copy of that value instead.
Json seeded(const std::string& id, const std::string& raw) {
    return Json::array({Json{{"id", id}, {"raw", raw}, {"labelIds", {"INBOX"}}}});
}

class OutgoingDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        // The clock reads now_ through `this` at every call, so a test ages staged blobs by adding
        // to now_ instead of waiting.
        parts.monotonic_now = [this] { return now_; };
        service_ = new_gmail_service(folder_, std::string(kOwnerBinding), std::move(parts));
    }

    // Without messages the account has an empty mailbox, which is enough for uploads; imports need
    // a message to read. Saving an account also changes the generation, so requests built earlier
    // become stale.
    std::string save_account(const std::string& address, const Json& messages = Json::array()) {
        return test::save_standin_account(peer_, *service_->backend, folder_, address, messages);
    }

    // The mailbox generation a read hands the page now.
    std::string generation() {
        // Uses an owner of its own and not owner_, so that a request can still be built while a
        // test has owner_ refusing.
        auto read = handle_mail_read_request(service_, "main", Json{{"action", "folders"}}, true,
                                             ScriptedOwner().authority());
        EXPECT_TRUE(read) << read.error();
        return read ? mail_scope_digest(**read) : std::string();
    }

    // The generation is read when this is called, not when the request is used. A test that wants
    // a stale request builds it first and makes its change afterwards.
    Json blob_request(const std::string& account, const std::string& data,
                      const std::string& name = "a.bin") {
        return Json{{"action", "outgoing_blob"},
                    {"account_id", account},
                    {"generation", generation()},
                    {"filename", name},
                    {"mime_type", "application/octet-stream"},
                    {"data_base64", data}};
    }

    // Goes through owner_, so a refusal scripted there reaches the binding and also the live
    // request that comes out of it.
    tl::expected<LiveRequest, std::string> bind(const Json& request) {
        return outgoing::bind_outgoing_account(service_, request, owner_.authority());
    }
    // For requests the test expects to bind; where a refusal is the point, bind() is called
    // directly and its error compared.
    LiveRequest live_for(const Json& request) {
        auto live = bind(request);
        EXPECT_TRUE(live) << live.error();
        return std::move(*live);
    }

    // The store's ids with their digests.
    std::map<std::string, std::string> staged() {
        // The ids are copied out so that the lock is free again when a test compares them. An
        // empty map also stands for a state or lock that could not be had, so a test that compares
        // two results first makes sure that the earlier one holds something.
        std::map<std::string, std::string> ids;
        auto state = outgoing::outgoing_mail_state(*service_);
        if (!state) return ids;
        auto delivery = (*state)->delivery.lock();
        if (!delivery) return ids;
        for (const auto& [id, blob] : (*delivery)->staged_blobs)
            ids.emplace(id, blob.sha256);
        return ids;
    }

    // Binds anew for every upload, as separate page requests would. The error can therefore come
    // from the binding or from the staging, and the tests tell the two apart by its text.
    outgoing::DeliveryAnswer upload(const Json& request) {
        auto live = bind(request);
        if (!live) return tl::make_unexpected(live.error());
        return outgoing::stage_uploaded_blob(*service_, request, *live);
    }

    // Stages `size` bytes without the upload's decoding.
    outgoing::DeliveryAnswer stage_bytes(const LiveRequest& live, const Json& request, std::size_t size) {
        return outgoing::stage_blob(*service_, live, request, "part.bin", "application/octet-stream",
                                    std::vector<std::uint8_t>(size, 0x5a));
    }

    // The order of these members matters: folder_ is made from user_, and service_ uses the
    // transport of peer_ and reads now_, so it has to be destroyed before them. Members are built
    // in this order and destroyed in reverse.
    test::IsolatedUser user_{"selka-outgoing-delivery"};
    ProviderPeer peer_;
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    MonotonicInstant now_ = MonotonicInstant{} + 1'000h;
    std::shared_ptr<GmailService> service_;
    ScriptedOwner owner_;
};

// First what a good binding carries, then three ways in which the request and the current accounts
// no longer fit. An unknown account and a changed source have different codes.
TEST_F(OutgoingDelivery, TheBindingNamesTheGenerationAndTheAccount) {
    const std::string account = save_account("owner@example.com");
    const Json request = blob_request(account, "AQ==");
    LiveRequest live = live_for(request);
    EXPECT_EQ(live.generation, request["generation"]);
    EXPECT_EQ(live.account.id, account);
    EXPECT_EQ(live.account.address, "owner@example.com");
    // The fingerprint has to equal a fresh check of the registration on disk; the next test shows
    // what happens when that file is replaced after the binding.
    EXPECT_EQ(live.source_fingerprint, *check_mail_configuration(*service_));
    // A plain binding does not watch the journal's files.
    // SnapshotsOfTheJournalsFixedFilesHoldTheLiveRequest fills this member in to switch that on.
    EXPECT_FALSE(live.snapshots);

    struct Case {
        std::string name;
        std::function<Json()> request;
        std::function<void()> change;
        std::string expected;
    };
    // The cases run in this order on one service and their changes add up. After the second the
    // first request is stale for good, so the third builds its own; otherwise it would be refused
    // whether or not another account was saved.
    const Case cases[] = {
        {"an account id differing in case",
         [&] {
             Json upper = request;
             std::string id = account;
             // toupper is defined only for EOF and values an unsigned char can hold, hence the
             // cast before the call. The generation in the request stays right, so what is tested
             // is that ids are compared exactly.
             for (char& c : id)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             upper["account_id"] = id;
             return upper;
         },
         [] {}, "POSTWELL_ACCOUNT_UNAVAILABLE"},
        {"a connect or disconnect since the page's read", [&] { return request; },
         [&] {
             // Raises the counter by hand and leaves the saved accounts as they are, so the
             // refusal can come only from the counter having moved.
             auto state = lock_gmail_state(*service_);
             ++(*state)->accounts_generation;
         },
         "POSTWELL_SOURCE_CHANGED"},
        {"another account saved since", [&] { return blob_request(account, "AQ=="); },
         [&] { save_account("other@example.com"); }, "POSTWELL_SOURCE_CHANGED"},
    };
    for (const auto& c : cases) {
        // Built before change() runs, so the request still carries the generation from before the
        // change.
        const Json asked = c.request();
        c.change();
        auto bound = bind(asked);
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error(), c.expected) << c.name;
    }
}

// The generation and the live request watch the registration differently: equal bytes keep the
// generation, while a live request is refused once the path leads to another file, even one with
// the same bytes.
TEST_F(OutgoingDelivery, ASameRegistrationInANewFileKeepsTheGenerationButNotTheLiveRequest) {
    const std::string account = save_account("owner@example.com");
    const Json request = blob_request(account, "AQ==");
    LiveRequest live = live_for(request);

    const std::string path = folder_ + "/" + std::string(kGoogleClientFileName);
    const std::string copy = folder_ + "/copy.json";
    // A copy renamed over the original gives the path a new file with the old bytes. Writing the
    // bytes again in place would keep the same file and would not test this.
    std::filesystem::copy_file(path, copy);
    std::filesystem::rename(copy, path);

    EXPECT_EQ(generation(), request["generation"]) << "the generation holds";
    // check_live_outgoing_request tells the cause, while require_live_authority answers one fixed
    // code for it. The tests below find the same pair for a moved window and for a changed
    // journal.
    EXPECT_EQ(outgoing::check_live_outgoing_request(live).error(), "POSTWELL_OUTGOING_SOURCE_CHANGED");
    EXPECT_EQ(outgoing::require_live_authority(live).error(), "LIVE_AUTHORITY_WITHDRAWN");
    EXPECT_TRUE(bind(request)) << "a new binding takes the file as it is now";

    // Registration bytes that are no JSON: the request is held.
    std::ofstream(path, std::ios::trunc) << "{\"installed\":";
    EXPECT_EQ(bind(request).error(), "POSTWELL_OUTGOING_REQUEST_HELD");
}

// The live request is bound while the owner still agrees, and the refusal is set afterwards. It
// takes effect at once because the authority inside the live request asks the owner again at every
// check.
TEST_F(OutgoingDelivery, TheGuardRefusesOnceTheOwnerWindowMoves) {
    const std::string account = save_account("owner@example.com");
    LiveRequest live = live_for(blob_request(account, "AQ=="));
    for (const std::string code : {"POSTWELL_OWNER_WINDOW_CHANGED", "POSTWELL_WINDOW_HIDDEN"}) {
        *owner_.refusal = code;
        EXPECT_EQ(outgoing::check_live_outgoing_request(live).error(), code);
        EXPECT_EQ(outgoing::require_live_authority(live).error(), "LIVE_AUTHORITY_WITHDRAWN");
        // Asks the owner alone, without the account or registration, and has its own code, so a
        // caller can tell which of the two guards it was stopped by.
        EXPECT_EQ(outgoing::require_owner_authority(*live.authority).error(), "OWNER_AUTHORITY_WITHDRAWN");
        EXPECT_EQ(bind(blob_request(account, "AQ==")).error(), code) << "before any file is read";
    }
    // A refusal is not remembered by the live request: as soon as the owner agrees again, the same
    // binding passes without being made anew.
    owner_.refusal->reset();
    EXPECT_TRUE(outgoing::check_live_outgoing_request(live));
    EXPECT_TRUE(outgoing::require_owner_authority(*live.authority));
}

TEST_F(OutgoingDelivery, SnapshotsOfTheJournalsFixedFilesHoldTheLiveRequest) {
    const std::string account = save_account("owner@example.com");
    // Opens the journal first, so that its three fixed files are there to be snapshotted.
    ASSERT_TRUE(outgoing::outgoing_journal_of(*service_));
    const std::string journal = folder_ + "/" + std::string(kJournalDirName);
    LiveRequest plain = live_for(blob_request(account, "AQ=="));
    LiveRequest held = live_for(blob_request(account, "AQ=="));
    // Engages the optional while the list is still empty. `plain` keeps it disengaged, which is
    // what leaves the journal's files out of its check.
    held.snapshots.emplace();
    for (const char* name : {".outgoing.lock", ".outgoing-owner-v1", ".outgoing-session-v1"}) {
        auto snapshot = read_gmail_file_snapshot(journal + "/" + name, 4096);
        ASSERT_TRUE(snapshot) << name << ": " << snapshot.error();
        held.snapshots->push_back(std::move(*snapshot));
    }
    EXPECT_TRUE(outgoing::check_live_outgoing_request(held));

    // Truncating keeps the file at its path and changes what it holds. The snapshot in `held` was
    // taken before, so that request is refused, while `plain`, bound against the same journal,
    // passes.
    std::ofstream(journal + "/.outgoing-session-v1", std::ios::trunc) << std::string(32, 'f');
    EXPECT_EQ(outgoing::check_live_outgoing_request(held).error(), "POSTWELL_OUTGOING_JOURNAL_CHANGED");
    EXPECT_EQ(outgoing::require_live_authority(held).error(), "LIVE_AUTHORITY_WITHDRAWN");
    EXPECT_TRUE(outgoing::check_live_outgoing_request(plain))
        << "a request without snapshots is not affected";
}

// One good upload fixes the form of the answer; then refused uploads have to leave the store with
// exactly the blob it had.
TEST_F(OutgoingDelivery, AnUploadTakesOnlyTheCanonicalBase64) {
    const std::string account = save_account("owner@example.com");
    auto one = upload(blob_request(account, "AQ=="));
    ASSERT_TRUE(one) << one.error();
    const Json& answer = *one;
    EXPECT_EQ(answer["schema"], "SELKA_POSTWELL_OUTGOING_V1");
    EXPECT_EQ(answer["action"], "outgoing_blob");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["source"], "LOCAL_GMAIL");
    EXPECT_EQ(answer["delivery_available"], true);
    EXPECT_EQ(answer["account_id"], account);
    EXPECT_EQ(answer["generation"].get<std::string>().size(), 64U);
    EXPECT_EQ(answer["blob"]["size"], 1);
    EXPECT_EQ(answer["blob"]["filename"], "a.bin");
    // "AQ==" is one byte: A is 0 and Q is 16, so the bits are 000000 010000. The first eight give
    // 0x01 and the four left over are zero.
    EXPECT_EQ(answer["blob"]["sha256"], sha256_hex(std::string(1, '\x01')));
    const std::string id = answer["blob"]["blob_id"];
    // Five characters of "blob-" and 64 after them.
    EXPECT_EQ(id.size(), 69U);
    EXPECT_EQ(id.rfind("blob-", 0), 0U);
    // Written with sorted members, "account_id" comes before "action", since the two first differ
    // at the third letter and 'c' sorts before 't'.
    EXPECT_EQ(write_sorted_compact(answer).rfind("{\"account_id\":", 0), 0U);

    // The size is checked because staged() also gives an empty map when the store cannot be read;
    // two such maps would be equal and the comparisons below would prove nothing.
    const auto before = staged();
    ASSERT_EQ(before.size(), 1U);
    struct Case {
        std::string name;
        Json request;
    };
    // Each data case breaks one rule. "AQ" lacks the padding. In "AR==" R is 17, so the leftover
    // bits are 0001 instead of zero, though a lax decoder would still read 0x01. "-_8=" is well
    // padded with zero leftover bits and wrong only in its alphabet. 5,242,881 bytes are one more
    // than 5 MiB.
    const Case cases[] = {
        {"unpadded", blob_request(account, "AQ")},
        {"trailing bits", blob_request(account, "AR==")},
        {"URL-safe alphabet", blob_request(account, "-_8=")},
        {"more than 5 MiB", blob_request(account, base64_encode(std::string(5'242'881, 'x')))},
        // Refused by the request's name rule already, and again by the blob rule at
        // staging: a name that could never be prepared is never staged.
        {"a right-to-left override in the name", blob_request(account, "AQ==", "invoice\u202Efdp.exe")},
    };
    for (const auto& c : cases) {
        auto refused = upload(c.request);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), "POSTWELL_OUTGOING_REQUEST_HELD") << c.name;
        EXPECT_EQ(staged(), before) << c.name;
    }

    // A refused token refresh is the authorised-account step's own text.
    const Json request = blob_request(account, "AQ==");
    // The request is built before this count and before the fault, so the mailbox read that gives
    // its generation is touched by neither. The count going up by exactly one then shows that a
    // refused refresh is not tried again.
    const std::size_t tokens = peer_.requests("/token").size();
    peer_.fault(Json{{"path", "/token"}, {"status", 400}, {"body", R"({"error":"invalid_grant"})"}});
    auto refresh = upload(request);
    ASSERT_FALSE(refresh);
    EXPECT_FALSE(refresh.error().starts_with("POSTWELL_OUTGOING")) << refresh.error();
    EXPECT_EQ(peer_.requests("/token").size(), tokens + 1);
    EXPECT_EQ(staged(), before);
}

// Two limits and an expiry on one store, with time moved by hand. Expired blobs are cleared as
// part of a later staging, which is why the sizes are checked after a new blob has gone in.
TEST_F(OutgoingDelivery, TheStoreHoldsSixteenBlobsAndSixteenMebibytesForThreeHundredSeconds) {
    const std::string account = save_account("owner@example.com");
    const Json request = blob_request(account, "AQ==");
    LiveRequest live = live_for(request);
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(stage_bytes(live, request, 1)) << i;
    // Fifteen blobs are now 299 s old and still count, so the next one is the sixteenth and the
    // one after it is refused.
    now_ += 299s;
    ASSERT_TRUE(stage_bytes(live, request, 1)) << "the 16th";
    const auto sixteen = staged();
    EXPECT_EQ(stage_bytes(live, request, 1).error(), "POSTWELL_OUTGOING_BLOB_LIMIT") << "the 17th";
    EXPECT_EQ(staged(), sixteen);
    // At 300 s the first fifteen are gone: a blob expires at exactly that age, not after it. The
    // sixteenth is 1 s old and stays, which with the new one makes two.
    now_ += 1s;
    ASSERT_TRUE(stage_bytes(live, request, 1)) << "the first fifteen are 300 s old";
    EXPECT_EQ(staged().size(), 2U);
    // The two that are left are now 301 s and 300 s old, so the size test starts from an empty
    // store.
    now_ += 300s;

    // 16 MiB - 1 byte, then one byte more passes and two do not.
    for (std::size_t size : {5'242'880U, 5'242'880U, 5'242'880U, 1'048'575U})
        ASSERT_TRUE(stage_bytes(live, request, size)) << size;
    EXPECT_EQ(staged().size(), 4U) << "the earlier two expired";
    const auto full = staged();
    // Three times 5,242,880 plus 1,048,575 is 16,777,215 bytes, so two more would make 16,777,217
    // and pass 16 MiB. The refused blob takes up no room: the single byte staged below still fits
    // and fills the store to exactly 16,777,216.
    EXPECT_EQ(stage_bytes(live, request, 2).error(), "POSTWELL_OUTGOING_BLOB_LIMIT");
    EXPECT_EQ(staged(), full);
    EXPECT_TRUE(stage_bytes(live, request, 1));
}

TEST_F(OutgoingDelivery, APoisonedDeliveryLockHoldsEveryStaging) {
    const std::string account = save_account("owner@example.com");
    const Json request = blob_request(account, "AQ==");
    LiveRequest live = live_for(request);
    auto state = outgoing::outgoing_mail_state(*service_);
    ASSERT_TRUE(state);
    try {
        // The guard needs a name so that it is still held when the exception is thrown; unused as
        // a temporary it would be released at the end of its statement. Leaving the scope by an
        // exception is what poisons the lock, and from then on it can't be had.
        auto held = (*state)->delivery.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(stage_bytes(live, request, 1).error(), "POSTWELL_OUTGOING_BUSY");
    // The upload's road meets the same lock after its decoding and gives the same code as direct
    // staging.
    EXPECT_EQ(upload(request).error(), "POSTWELL_OUTGOING_BUSY");
}

// A message read in full with a 3 MiB PDF the provider keeps apart and a small image
// kept inline; the records of that read are what an import names.
class OutgoingImport : public OutgoingDelivery {
protected:
    // Both accounts are saved before the message is read, so no change of accounts falls between
    // the read and the imports that name its records.
    void seed(const std::vector<test::AttachedPart>& parts) {
        account_ =
            save_account("owner@example.com", seeded("m1", test::mime_message("Plans attached", parts)));
        other_ = save_account("second@example.com");
        read_message();
    }
    void read_message() {
        auto read = read_full_message(*service_, account_, "m1", {});
        ASSERT_TRUE(read) << read.error();
        projection_ = *read;
    }
    // Everything but the generation comes from the stored read. Another account can be given while
    // the message and attachment still belong to account_, which makes a request that is well
    // formed but names the wrong owner.
    Json import_request(std::size_t index, const std::string& account = {}) {
        const Json& object = projection_["attachments"][index];
        return Json{{"action", "outgoing_blob_import"},
                    {"account_id", account.empty() ? account_ : account},
                    {"generation", generation()},
                    {"id", projection_["id"]},
                    {"source_revision", projection_["source_revision"]},
                    {"attachment_id", object["id"]},
                    {"attachment_revision", object["source_revision"]}};
    }
    // Checks first that the request parses, so that a refusal a test expects comes from the
    // binding or the import and not from a malformed request.
    outgoing::DeliveryAnswer import(const Json& request) {
        EXPECT_TRUE(outgoing::parse_delivery_request(request)) << request.dump();
        auto live = bind(request);
        if (!live) return tl::make_unexpected(live.error());
        return outgoing::import_read_attachment(*service_, request, *live);
    }
    // The page sees the mailbox's own attachment id; the provider's id, which the fetch path
    // needs, is in the record the full read left. A part without a provider id gives a path that
    // ends in the slash.
    std::string attachment_path(std::size_t index) {
        auto record =
            find_attachment_record(*service_, projection_["attachments"][index]["id"].get<std::string>());
        return "/gmail/v1/users/me/messages/m1/attachments/" + record->part.attachment_id.value_or("");
    }

    std::string account_;
    std::string other_;
    Json projection_;
};

// Below the 5 MiB a blob may have, and small enough that importing it twice together with the
// image stays well under the store's 16 MiB.
const std::string kPdf = test::patterned_bytes(3 * 1024 * 1024, 'p');
const std::string kDot = test::patterned_bytes(300, 'd');

TEST_F(OutgoingImport, InlineAndFetchedAttachmentsAreStaged) {
    seed({{"plan.pdf", "application/pdf", kPdf}, {"", "image/png", kDot}});
    const std::string path = attachment_path(0);
    auto pdf = import(import_request(0));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ((*pdf)["action"], "outgoing_blob_import");
    EXPECT_EQ((*pdf)["blob"]["filename"], "plan.pdf");
    EXPECT_EQ((*pdf)["blob"]["mime_type"], "application/pdf");
    EXPECT_EQ((*pdf)["blob"]["size"], kPdf.size());
    EXPECT_EQ((*pdf)["blob"]["sha256"], sha256_hex(kPdf));
    // One request so far, counted after both the full read and the import, so the read left the
    // PDF at the provider and the import fetched it.
    EXPECT_EQ(peer_.requests(path).size(), 1U);

    auto dot = import(import_request(1));
    ASSERT_TRUE(dot) << dot.error();
    // The image was seeded without a filename, so the blob gets the fixed name for unnamed
    // attachments instead of an empty one.
    EXPECT_EQ((*dot)["blob"]["filename"], std::string(kUnnamedAttachment));
    EXPECT_EQ((*dot)["blob"]["sha256"], sha256_hex(kDot));
    EXPECT_EQ(peer_.requests(path).size(), 1U) << "the inline part is not fetched";

    auto again = import(import_request(0));
    ASSERT_TRUE(again) << again.error();
    // Importing the same attachment again stages a second blob with an id of its own and the same
    // digest. Two drafts can then use the content without sharing a blob.
    EXPECT_NE((*again)["blob"]["blob_id"], (*pdf)["blob"]["blob_id"]);
    EXPECT_EQ((*again)["blob"]["sha256"], (*pdf)["blob"]["sha256"]);
    EXPECT_EQ(staged().size(), 3U);
}

TEST_F(OutgoingImport, ARefusedImportLeavesTheStoreAsItWas) {
    seed({{"plan.pdf", "application/pdf", kPdf}, {"", "image/png", kDot}});
    // Stages the image first, so that the store is not empty and a refusal that cleared it would
    // be noticed.
    ASSERT_TRUE(import(import_request(1)));
    const auto before = staged();
    struct Case {
        std::string name;
        std::function<outgoing::DeliveryAnswer()> run;
        std::string expected;
    };
    // The edit of the message is last because nothing undoes it, and the cases before it expect
    // the codes of a message that is still as it was read.
    const Case cases[] = {
        {"an entry of another account", [&] { return import(import_request(0, other_)); },
         "POSTWELL_ATTACHMENT_HELD"},
        {"an unknown attachment",
         [&] {
             Json request = import_request(0);
             // Keeps the form of a real id, so the request passes the parser that import() runs
             // first and is refused further on.
             request["attachment_id"] = "attachment-" + std::string(64, '0');
             return import(request);
         },
         "POSTWELL_ATTACHMENT_HELD"},
        {"another attachment revision",
         [&] {
             Json request = import_request(0);
             request["attachment_revision"] = std::string(64, '0');
             return import(request);
         },
         "POSTWELL_ATTACHMENT_HELD"},
        {"a provider size that differs",
         [&] {
             // The data is the true 3,145,728 bytes and only the stated size is off, at 3,145,729.
             // The import must compare the two even though the content itself is right.
             peer_.fault(
                 Json{{"kind", "match"},
                      {"path", attachment_path(0)},
                      {"status", 200},
                      {"body", Json{{"size", kPdf.size() + 1}, {"data", base64url_encode(kPdf)}}.dump()}});
             return import(import_request(0));
         },
         "POSTWELL_ATTACHMENT_SIZE_CHANGED"},
        {"provider data that is no text",
         [&] {
             // The size is right and "data" is a number, so only its type is wrong. The answer is
             // a refusal by code, not an exception from reading a string out of a number.
             peer_.fault(Json{{"kind", "match"},
                              {"path", attachment_path(0)},
                              {"status", 200},
                              {"body", Json{{"size", kPdf.size()}, {"data", 7}}.dump()}});
             return import(import_request(0));
         },
         "POSTWELL_ATTACHMENT_HELD"},
        {"a message changed at the provider",
         [&] {
             // Built before the edit, so its generation and its revisions are those from before
             // the message changed.
             const Json request = import_request(0);
             (void)peer_.control("POST", "edit-message",
                                 Json{{"address", "owner@example.com"},
                                      {"id", "m1"},
                                      {"raw", test::mime_message("Plans changed", {})}});
             return import(request);
         },
         "POSTWELL_SOURCE_CHANGED"},
    };
    for (const auto& c : cases) {
        auto answer = c.run();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
        EXPECT_EQ(staged(), before) << c.name;
    }
}

// `selka_postwell` through the real dispatcher over the state the setup step registers,
// with the stand-in's transport registered first and core setup complete; without a
// real window the test answers only the guard's visibility question.
class OutgoingCommand : public ::testing::Test {
protected:
    // The steps build on one another: the state has to be prepared before CoreSetup and
    // GmailContext can be taken from it, and the registration has to be installed before the
    // account is saved against it.
    void SetUp() override {
        app_.state().manage(peer_.managed_transport());
        auto prepared = prepare_managed_state(app_.state(), user_.root() / "app-data");
        ASSERT_TRUE(prepared) << prepared.error();
        auto saved =
            save_core_record(app_.state().get<CoreSetup>().dir,
                             test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
        folder_ = (user_.root() / "app-data" / "gmail").string();
        ASSERT_TRUE(install_google_client_registration(folder_, SELKA_GMAIL_SETUP_FIXTURE));
        shared_->query_window_visible = [](const std::string&) { return std::optional<bool>(true); };
        // The context holds a variant. std::get throws if it holds anything other than the
        // service, so a failed mail setup stops the test here.
        service_ = std::get<std::shared_ptr<GmailService>>(app_.state().get<GmailContext>().service);
        account_ = test::save_standin_account(peer_, *service_->backend, folder_, "owner@example.com",
                                              Json::array());
    }

    Json blob_request(const std::string& data) {
        auto read = handle_mail_read_request(service_, "main", Json{{"action", "folders"}}, true,
                                             ScriptedOwner().authority());
        EXPECT_TRUE(read) << read.error();
        return Json{{"action", "outgoing_blob"},
                    {"account_id", account_},
                    {"generation", read ? mail_scope_digest(**read) : std::string()},
                    {"filename", "notes.txt"},
                    {"mime_type", "text/plain"},
                    {"data_base64", data}};
    }

    // The command takes its request as one named argument, so the page's object is wrapped once
    // more.
    Json args(const Json& request) const { return Json{{"request", request}}; }

    test::IsolatedUser user_{"selka-outgoing-command"};
    ProviderPeer peer_;
    std::shared_ptr<shell::detail::AppShared> shared_ = std::make_shared<shell::detail::AppShared>();
    shell::AppHandle app_{shared_};
    std::string folder_;
    std::shared_ptr<GmailService> service_;
    std::string account_;
};

TEST_F(OutgoingCommand, APageStagesABlobThroughTheCommand) {
    const auto answer =
        test::dispatch_call(dispatch_invoke, "selka_postwell", "main", args(blob_request("aGk=")), app_);
    ASSERT_TRUE(answer.resolved) << answer.json;
    const Json value = test::parse_json(answer.json);
    EXPECT_EQ(value["action"], "outgoing_blob");
    EXPECT_EQ(value["account_id"], account_);
    // "aGk=" is the two bytes of "hi".
    EXPECT_EQ(value["blob"]["size"], 2);
    EXPECT_EQ(value["blob"]["sha256"], sha256_hex("hi"));
    EXPECT_EQ(answer.json.rfind("{\"account_id\":", 0), 0U) << "members in byte order";

    // The owner-side actions never bind an account.
    const std::size_t tokens = peer_.requests("/token").size();
    const auto status = test::dispatch_call(dispatch_invoke, "selka_postwell", "main",
                                            args(Json{{"action", "outgoing_status"}}), app_);
    ASSERT_TRUE(status.resolved) << status.json;
    EXPECT_EQ(test::parse_json(status.json)["operations"], Json::array());
    EXPECT_EQ(peer_.requests("/token").size(), tokens);
}

// An outgoing request in flight when the main window closes: the guard the staging
// runs after the provider's answer refuses it, and nothing is staged.
TEST_F(OutgoingCommand, ARequestInFlightWhenTheWindowClosesIsRefused) {
    const Json request = blob_request("aGk=");
    const std::string profile = "/gmail/v1/users/me/profile";
    // Taken after the request is built, because building it reads the mailbox; the loop below
    // waits for a profile request beyond this count.
    const std::size_t seen = peer_.requests(profile).size();
    // Holds back one profile answer for 1.5 s. That is the time in which the window has to close
    // while the command is waiting for the provider.
    peer_.fault(Json{{"path", profile}, {"delay_ms", 1'500}, {"count", 1}});
    test::CallProbe probe("selka_postwell", "main", args(request), app_);
    ASSERT_TRUE(dispatch_invoke(probe.invoke()));
    for (int polls = 0; polls < 3'000 && peer_.requests(profile).size() == seen; ++polls)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(peer_.requests(profile).size(), seen);
    on_main_window_destroyed(shell::WindowRef("main", app_),
                             shell::WindowEvent{shell::WindowEventKind::Destroyed});
    const auto answer = probe.answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // A refused command answers its code as a JSON string, so the expected text has to carry the
    // quotes that dump() adds.
    EXPECT_EQ(answer->json, Json("POSTWELL_OWNER_WINDOW_CHANGED").dump());
    auto state = outgoing::outgoing_mail_state(*service_);
    ASSERT_TRUE(state);
    EXPECT_TRUE((*(*state)->delivery.lock())->staged_blobs.empty());
}

} // namespace
} // namespace selka
