/*
 * Checks an outgoing record at four points: the binding rules, the exact stored text, the forms
 * the reader takes, and a write and load through a real journal folder. The table tests start from
 * a valid sample record or its stored text, alter it and compare the outcome with an expected
 * code, so a case is only meaningful while the unaltered sample passes. The last test needs its
 * steps in order: a private folder, an opened root, then a held lock that the load and write calls
 * take.
 */
#include "outgoing/journal_record.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "outgoing/outgoing_mime.hpp"
#include "outgoing_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace selka::outgoing {
namespace {

namespace fs = std::filesystem;

// The stored-form tests spell out 1800000300, which is this time plus the 300-second confirmation
// window. Changing this value means changing those literals too.
constexpr std::uint64_t kCreatedAt = 1'800'000'000;
// The "other owner" case uses another letter at the same length, so only the mismatch, not the
// shape, can refuse it.
const std::string kOwner(64, 'c');

// Goes through the real message builder, so the frozen part is consistent with itself and a later
// change to one of its fields can be detected. The state is left at its default, which the tests
// expect to be PREPARED.
Record sample_record(Kind kind = Kind::COMPOSE) {
    const AccountData account = test::sample_account();
    // Stays empty for a new message; replies and forwards get the sample context, which the thread
    // cases rely on.
    std::optional<ContextData> context;
    DraftInput draft = test::compose_draft({"bob@example.com"}, "Hello", "Hi Bob\r\n");
    if (kind != Kind::COMPOSE) {
        context = test::sample_context(account);
        draft.kind = kind;
        // A reply replaces the whole draft, with its own recipient and subject, while a forward
        // keeps the composed draft and changes only its kind.
        if (kind == Kind::REPLY)
            draft = {Kind::REPLY, {"ann@example.org"}, {}, {}, "Re: Plan", "Agreed.", {}};
    }
    auto frozen = build_outgoing_mime(account, context, draft, {}, kPrepareAttachmentLimits,
                                      test::kOperationId, kCreatedAt);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and cannot be
    // used in a function that returns a Record.
    EXPECT_TRUE(frozen) << frozen.error();
    Record record;
    record.owner = kOwner;
    record.frozen = std::move(*frozen);
    record.session = std::string(32, '1');
    record.nonce = std::string(32, '2');
    record.window = "window_value-1";
    // This is the latest expiry the binding accepts: the table below takes created_at + 300 and
    // refuses created_at + 301 as well as created_at itself.
    record.expires_at = kCreatedAt + kConfirmationWindowSeconds;
    return record;
}

// A record is bound to the file it lies in, so this name has to be built from the same operation
// id that sample_record freezes.
const std::string kFileName = std::string(test::kOperationId) + ".json";

// Folds success and failure into one string, so that a table can hold "ok" or an error code in the
// same column. The owner passed is fixed, which is why a case tests a foreign owner by changing
// the record instead.
std::string bind_code(const Record& record, std::string_view file_name = kFileName) {
    auto bound = bind_outgoing_record(record, kOwner, file_name);
    return bound ? "ok" : bound.error();
}

TEST(JournalRecord, BindingChecksInOrderAndOutcomeCombinations) {
    struct Case {
        const char* label;
        std::function<void(Record&)> change;
        std::string expected;
        // Comes last with a default so that only the thread cases at the end of the table need to
        // name a kind.
        Kind kind = Kind::COMPOSE;
    };
    // The smallest valid SENT outcome: both provider ids and no reason. "thread-1" has to match
    // the thread of the sample context, or the reply case expected to pass would be refused.
    const auto sent = [](Record& r) {
        r.state = DeliveryState::SENT;
        r.provider_message_id = "m-1";
        r.provider_thread_id = "thread-1";
    };
    const std::vector<Case> cases = {
        {"prepared", [](Record&) {}, "ok"},
        {"schema and id wrong together: binding first",
         [](Record& r) {
             // Two faults at once show the order of the checks: a bad operation id alone gives
             // INVALID_OPERATION_ID, so getting the binding code here means the schema was looked
             // at first.
             r.schema = "OTHER";
             r.frozen.operation_id = "ABC";
         },
         "JOURNAL_RECORD_BINDING"},
        {"other owner", [](Record& r) { r.owner = std::string(64, 'd'); }, "JOURNAL_RECORD_BINDING"},
        {"upper-case operation id",
         [](Record& r) { r.frozen.operation_id = "0123456789ABCDEF0123456789abcdef"; },
         "INVALID_OPERATION_ID"},
        {"upper-case session", [](Record& r) { r.session = std::string(32, 'A'); }, "JOURNAL_RECORD_BINDING"},
        {"short nonce", [](Record& r) { r.nonce = std::string(31, '2'); }, "JOURNAL_RECORD_BINDING"},
        {"empty window", [](Record& r) { r.window = ""; }, "JOURNAL_RECORD_BINDING"},
        {"window of 128", [](Record& r) { r.window = std::string(128, 'w'); }, "ok"},
        {"window of 129", [](Record& r) { r.window = std::string(129, 'w'); }, "JOURNAL_RECORD_BINDING"},
        {"window with dot", [](Record& r) { r.window = "a.b"; }, "JOURNAL_RECORD_BINDING"},
        {"expiry at created_at", [](Record& r) { r.expires_at = kCreatedAt; }, "JOURNAL_RECORD_BINDING"},
        {"expiry at +300", [](Record& r) { r.expires_at = kCreatedAt + 300; }, "ok"},
        {"expiry at +301", [](Record& r) { r.expires_at = kCreatedAt + 301; }, "JOURNAL_RECORD_BINDING"},
        {"changed preview", [](Record& r) { r.frozen.preview.subject = "Changed"; },
         "CORRUPT_FROZEN_MESSAGE"},
        {"prepared with ids",
         [](Record& r) {
             // Both ids are set so that the receipt is complete and only its presence in a
             // PREPARED record is wrong. With one id alone, as in the next case, the receipt
             // itself is refused, under a different code.
             r.provider_message_id = "m";
             r.provider_thread_id = "t";
         },
         "INVALID_STORED_STATE"},
        {"thread id alone", [](Record& r) { r.provider_thread_id = "t"; }, "INVALID_STORED_RECEIPT"},
        {"message id of 129",
         [](Record& r) {
             // UNKNOWN with a reason may carry ids, so the state is in order here and the length
             // of 129 is all that is left to refuse.
             r.state = DeliveryState::UNKNOWN;
             r.reason = UnknownReason::PERSISTENCE_UNCERTAIN;
             r.provider_message_id = std::string(129, 'm');
             r.provider_thread_id = "t";
         },
         "INVALID_STORED_RECEIPT"},
        {"sent", sent, "ok"},
        {"sent with reason",
         [&](Record& r) {
             // Starts from a complete SENT outcome, so the added reason is the only fault: a
             // reason belongs to UNKNOWN.
             sent(r);
             r.reason = UnknownReason::INTERRUPTED;
         },
         "INVALID_STORED_STATE"},
        {"sent without ids", [](Record& r) { r.state = DeliveryState::SENT; }, "INVALID_STORED_STATE"},
        {"unknown without reason", [](Record& r) { r.state = DeliveryState::UNKNOWN; },
         "INVALID_STORED_STATE"},
        {"unknown with ids and reason",
         [&](Record& r) {
             // Called for the two ids only. It also sets the state to SENT, so the state has to be
             // assigned after it, not before.
             sent(r);
             r.state = DeliveryState::UNKNOWN;
             r.reason = UnknownReason::PERSISTENCE_UNCERTAIN;
         },
         "ok"},
        {"abandoned with reason",
         [](Record& r) {
             r.state = DeliveryState::ABANDONED;
             r.reason = UnknownReason::INTERRUPTED;
         },
         "INVALID_STORED_STATE"},
        {"sent reply of its thread", sent, "ok", Kind::REPLY},
        {"sent reply of another thread",
         [&](Record& r) {
             // The thread id is overwritten after the helper has set it. A reply has to land in
             // the thread of its context, whereas the forward below may carry any thread id.
             sent(r);
             r.provider_thread_id = "thread-2";
         },
         "INVALID_STORED_THREAD", Kind::REPLY},
        {"sent forward of any thread",
         [&](Record& r) {
             sent(r);
             r.provider_thread_id = "elsewhere";
         },
         "ok", Kind::FORWARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh record for each case keeps one change from leaking into the next.
        Record record = sample_record(c.kind);
        c.change(record);
        EXPECT_EQ(bind_code(record), c.expected);
    }
    Record reply = sample_record(Kind::REPLY);
    sent(reply);
    reply.frozen.context.reset(); // a reply without its context fails the frozen re-check first
    // Only refusal is checked, not the code, since the error comes from the check of the frozen
    // message rather than from the outcome rules.
    EXPECT_NE(bind_code(reply), "ok");
    // The record is valid and the name is well formed; they are refused together because the name
    // carries another operation id.
    EXPECT_EQ(bind_code(sample_record(), std::string(32, 'f') + ".json"), "JOURNAL_RECORD_BINDING");
}

TEST(JournalRecord, StoredFormIsExactAndReadsBackToTheSameBytes) {
    Record record = sample_record(Kind::REPLY);
    // An UNKNOWN outcome without ids puts both null members and a quoted reason into the same
    // text, so one record covers both spellings.
    record.state = DeliveryState::UNKNOWN;
    record.reason = UnknownReason::INTERRUPTED;
    const std::string bytes = serialize_outgoing_record(record);
    EXPECT_TRUE(bytes.starts_with("{\"schema\":\"SELKA_OUTGOING_JOURNAL_V1\",\"owner\":\"" + kOwner +
                                  "\",\"frozen\":{"));
    // Pins member order, the absence of spaces, and nulls that are written out rather than left
    // out. The expiry is 1800000000 + 300.
    EXPECT_TRUE(
        bytes.ends_with(",\"expires_at\":1800000300,\"state\":\"UNKNOWN\",\"provider_message_id\":null,"
                        "\"provider_thread_id\":null,\"reason\":\"INTERRUPTED\"}"));
    auto parsed = parse_outgoing_record(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    // Comparing bytes rather than fields also catches a member that the reader drops or the writer
    // spells differently the second time.
    EXPECT_EQ(serialize_outgoing_record(*parsed), bytes);
}

TEST(JournalRecord, ReaderAcceptsItsShapesAndRefusesEverythingElse) {
    const Record record = sample_record();
    const std::string bytes = serialize_outgoing_record(record);
    // Everything up to and including the state, without the closing brace. The cases append their
    // own ending, so "}" alone gives a record with the three optional members left out.
    const std::string head = bytes.substr(0, bytes.find(",\"provider_message_id\""));
    std::string frozen;
    write_frozen_data_json(record.frozen, frozen);
    // The first eight values in member order, with the bracket left open. Three nulls complete the
    // eleven the reader wants, so two nulls make ten and four make twelve, both refused.
    const std::string array = "[\"SELKA_OUTGOING_JOURNAL_V1\",\"" + kOwner + "\"," + frozen + ",\"" +
                              record.session + "\",\"" + record.nonce + "\",\"" + record.window +
                              "\",1800000300,\"PREPARED\"";
    struct Case {
        const char* label;
        std::string text;
        bool accepted;
    };
    // The malformed expiry cases cut the text just before the number and add their own number and
    // state, so the rest stays valid. The state cases cut at the last "PREPARED" in the same way.
    const std::vector<Case> cases = {
        {"as written", bytes, true},
        {"trailing newline and spaces", bytes + "\n  ", true},
        {"optional members absent", head + "}", true},
        {"state as a unit object", head.substr(0, head.rfind("\"PREPARED\"")) + "{\"PREPARED\":null}}", true},
        {"reversed member order",
         "{\"state\":\"PREPARED\",\"expires_at\":1800000300,\"window\":\"" + record.window +
             "\",\"nonce\":\"" + record.nonce + "\",\"session\":\"" + record.session + "\",\"frozen\":" +
             frozen + ",\"owner\":\"" + kOwner + "\",\"schema\":\"SELKA_OUTGOING_JOURNAL_V1\"}",
         true},
        {"eleven-element array", array + ",null,null,null]", true},
        {"ten-element array", array + ",null,null]", false},
        {"twelve-element array", array + ",null,null,null,null]", false},
        {"empty", "", false},
        {"byte order mark", "\xEF\xBB\xBF" + bytes, false},
        {"trailing comma", bytes.substr(0, bytes.size() - 1) + ",}", false},
        {"text after the value", bytes + "x", false},
        {"extra member", head + ",\"extra\":1}", false},
        {"state twice", head + ",\"state\":\"SENT\"}", false},
        {"unknown state", head.substr(0, head.rfind("\"PREPARED\"")) + "\"DONE\"}", false},
        {"negative expiry", head.substr(0, head.find("1800000300")) + "-1,\"state\":\"PREPARED\"}", false},
        {"fractional expiry", head.substr(0, head.find("1800000300")) + "1.5,\"state\":\"PREPARED\"}", false},
        {"exponent expiry", head.substr(0, head.find("1800000300")) + "1e3,\"state\":\"PREPARED\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse_outgoing_record(c.text);
        if (c.accepted) {
            ASSERT_TRUE(parsed) << parsed.error();
            // Whatever accepted form came in, writing it again gives the one stored form: spaces,
            // member order, the array form and absent members leave no trace.
            EXPECT_EQ(serialize_outgoing_record(*parsed), bytes);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), "JOURNAL_RECORD_INVALID");
        }
    }
    // The largest unsigned 64-bit number is still a readable expiry. Refusing it is left to the
    // binding, because it lies far beyond created_at + 300.
    auto max = parse_outgoing_record(head.substr(0, head.find("1800000300")) +
                                     "18446744073709551615,\"state\":\"PREPARED\"}");
    ASSERT_TRUE(max);
    EXPECT_EQ(bind_code(*max), "JOURNAL_RECORD_BINDING");
}

TEST(JournalRecord, WriteAndLoadThroughTheJournal) {
    test::TempDir dir{"journal-record"};
    const fs::path folder = dir.path() / "outgoing-v1";
    fs::create_directory(folder);
    // Set explicitly because a new folder's mode depends on the umask, and opening the root
    // refuses a folder that others may write to.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    auto root = open_journal_root(folder.string());
    ASSERT_TRUE(root);
    auto lock = acquire_journal_lock(*root);
    ASSERT_TRUE(lock);

    auto missing = load_outgoing_record(*lock, kOwner, kFileName);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "OPERATION_NOT_FOUND");

    Record record = sample_record();
    // The empty expectation says that no file of this name may exist yet; the returned digest is
    // what the next write has to present.
    auto digest = write_outgoing_record(*lock, kOwner, record, std::nullopt, JournalGuardKind::Plain);
    ASSERT_TRUE(digest) << digest.error();
    auto loaded = load_outgoing_record(*lock, kOwner, kFileName);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->digest, *digest);
    EXPECT_EQ(serialize_outgoing_record(loaded->record), serialize_outgoing_record(record));

    // A record the reader would refuse is never written.
    Record bad = record;
    bad.state = DeliveryState::SENT;
    // Passes the right digest, so the expectation holds and the refusal can only come from the
    // record: SENT without provider ids.
    auto refused = write_outgoing_record(*lock, kOwner, bad, *digest, JournalGuardKind::Plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "INVALID_STORED_STATE");
    // The stored file still has the first digest, so the refused write did not touch it.
    EXPECT_EQ(load_outgoing_record(*lock, kOwner, kFileName)->digest, *digest);

    // A perfectly valid record copied under another well-formed name. Loading has to compare the
    // name with the operation id inside, not just parse the content.
    std::ofstream(folder / (std::string(32, 'e') + ".json")) << serialize_outgoing_record(record);
    fs::permissions(folder / (std::string(32, 'e') + ".json"), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    auto copied = load_outgoing_record(*lock, kOwner, std::string(32, 'e') + ".json");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "JOURNAL_RECORD_BINDING");
}

} // namespace
} // namespace selka::outgoing
