/*
 * Exercises the on-disk outgoing journal against real files in a temporary folder, with the clock
 * and the random bytes replaced by fixed seams. Most tests open once so that the folder and its
 * fixed files exist, then write files behind the engine's back and open, lock, commit or query
 * again. Opens go either straight through `open()`, which gives bare error codes, or through a
 * `GmailService`, where the same codes carry the prefix `POSTWELL_OUTGOING_`. Snapshots of the
 * whole folder show that a refusal changed nothing. Two table tests check the binding and account
 * rules without opening a journal.
 */
#include "outgoing/outgoing_journal.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "journal_fixtures.hpp"
#include "mail/gmail_service.hpp"
#include "support/temp_dir.hpp"

namespace selka::outgoing {
namespace {

namespace fs = std::filesystem;

// The clock seam returns this fixed value, so record ages are exact subtractions from it. The
// arithmetic is unsigned: an age must stay below `kNow`, and the largest used here, 45 days, is
// 3,888,000 seconds.
constexpr std::uint64_t kNow = 1'900'000'000;
constexpr std::uint64_t kDay = 86'400;
const std::string kBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef";

// A file that can't be opened reads as an empty string, so a comparison against non-empty content
// also proves that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The inner block closes the stream, which flushes the content before the mode is set. The mode is
// replaced, not added to, so the file ends up readable and writable by its owner alone whatever
// the umask was.
void plant(const fs::path& path, std::string_view content) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// Keyed by file name, so two snapshots compare equal whatever order the directory is listed in,
// and a file added, removed or changed by one byte makes them differ.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(dir))
        state[entry.path().filename().string()] = slurp(entry.path());
    return state;
}

class OutgoingJournalTest : public ::testing::Test {
protected:
    OutgoingJournalTest() {
        // Only the parent folder is made here. The journal folder stays absent until `open()` or
        // the engine makes it, which the first-use test depends on.
        test::make_private_folder(gmail_);
        // The byte counter runs on across calls instead of restarting, so a second open doesn't
        // draw the same bytes as the first. The session replacement test needs two sessions that
        // differ.
        seams_.random = [this](std::span<std::uint8_t> out) {
            ++draws_;
            for (auto& byte : out)
                byte = static_cast<std::uint8_t>(counter_++);
            return true;
        };
        seams_.now_seconds = [] { return kNow; };
    }

    tl::expected<std::unique_ptr<OutgoingJournal>, OutgoingError>
    open(const std::string& binding = kBinding) {
        if (!fs::exists(folder_)) test::make_private_folder(folder_);
        return open_outgoing_journal(folder_.string(), binding, seams_);
    }

    // Uses the same binding that `open()` defaults to, so planted records belong to the journal
    // that later reads them.
    std::string owner() const { return *outgoing_owner_digest(kBinding); }

    // Writes a record as a file, bypassing the engine, as an earlier run would have left it.
    void plant_record(Record record) {
        // The file name comes from the operation id alone, so planting the same `n` twice
        // overwrites the record and leaves the number of files unchanged.
        plant(folder_ / record_file_name(record.frozen.operation_id), serialize_outgoing_record(record));
    }

    // Builds on a prepared record and adds what the state calls for: SENT with `n` = 3 gets the
    // ids "m3" and "t3", UNKNOWN gets ids and a reason, and the other states get neither.
    Record record(unsigned long n, std::uint64_t created_at, DeliveryState state) {
        Record r = test::prepared_record(owner(), test::operation_id_of(n), created_at);
        r.state = state;
        if (state == DeliveryState::SENT || state == DeliveryState::UNKNOWN) {
            r.provider_message_id = "m" + std::to_string(n);
            r.provider_thread_id = "t" + std::to_string(n);
        }
        if (state == DeliveryState::UNKNOWN) r.reason = UnknownReason::TRANSPORT_AMBIGUOUS;
        return r;
    }

    // `gmail_` and `folder_` are initialized from the members above them, so this declaration
    // order must stay.
    test::TempDir dir_{"outgoing-journal"};
    fs::path gmail_ = dir_.path() / "gmail";
    fs::path folder_ = gmail_ / "outgoing-v1";
    JournalSeams seams_;
    // Atomic because the first-use test hands the seams to two threads at once.
    std::atomic<int> draws_{0};
    std::atomic<unsigned> counter_{0};
};

TEST_F(OutgoingJournalTest, FirstUseMakesThePrivateFolderAndItsFixedFiles) {
    GmailService service(gmail_.string(), kBinding, std::chrono::seconds(1), nullptr);
    std::vector<std::shared_ptr<OutgoingJournal>> seen(2);
    // Each thread writes its own element of a vector already sized to two, and both are joined
    // before anything is read, so the test itself needs no lock.
    std::thread a([&] { seen[0] = *outgoing_journal_of(service, seams_); });
    std::thread b([&] { seen[1] = *outgoing_journal_of(service, seams_); });
    a.join();
    b.join();
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0], seen[1]); // one open for two first requests
    EXPECT_EQ(draws_.load(), 2); // the session and the key, once
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(slurp(folder_ / ".outgoing-owner-v1"), owner());
    EXPECT_EQ(slurp(folder_ / ".outgoing-owner-v1").size(), 64u);
    EXPECT_EQ(slurp(folder_ / ".outgoing-session-v1"), seen[0]->session());
    EXPECT_EQ(seen[0]->session().size(), 32u);
    EXPECT_EQ(seen[0]->key().size(), 32u);
    auto lock = lock_outgoing_journal(*seen[0]);
    ASSERT_TRUE(lock) << lock.error();
    // The owner and session files are already in the folder, so an empty list shows that they
    // don't count as entries.
    EXPECT_TRUE(list_journal_entries(*lock)->empty());

    GmailService ownerless(gmail_.string(), std::nullopt, std::chrono::seconds(1), nullptr);
    EXPECT_EQ(outgoing_journal_of(ownerless, seams_).error(), "POSTWELL_OUTGOING_NATIVE_OWNER_REQUIRED");
}

TEST_F(OutgoingJournalTest, OpenSettlesWhatAnEarlierRunLeftInFlight) {
    // Leaves the fixed files behind and drops the journal at once; the open further down is the
    // one that meets the planted records.
    ASSERT_TRUE(open());
    Record sending = record(1, kNow - 10, DeliveryState::SENDING);
    Record prepared = record(2, kNow - 20, DeliveryState::PREPARED);
    Record sent = record(3, kNow - 30, DeliveryState::SENT);
    for (const Record& r : {sending, prepared, sent})
        plant_record(r);
    // A final record in another member order is written back in the stored form.
    const fs::path sent_file = folder_ / record_file_name(sent.frozen.operation_id);
    // The extra line end makes the bytes differ from the serialized form, so the last check can
    // tell whether the open rewrote the file.
    plant(sent_file, serialize_outgoing_record(sent) + "\n");
    const std::string prepared_bytes = slurp(folder_ / record_file_name(prepared.frozen.operation_id));

    auto journal = open();
    ASSERT_TRUE(journal) << journal.error();
    auto lock = lock_outgoing_journal(**journal);
    ASSERT_TRUE(lock);
    auto settled = load_outgoing_record(*lock, owner(), record_file_name(sending.frozen.operation_id));
    ASSERT_TRUE(settled) << settled.error();
    // A record still SENDING at open can't be known to have gone out or not, so it becomes UNKNOWN
    // with its own reason. The prepared record must keep its exact bytes.
    EXPECT_EQ(settled->record.state, DeliveryState::UNKNOWN);
    EXPECT_EQ(settled->record.reason, UnknownReason::INTERRUPTED);
    EXPECT_EQ(slurp(folder_ / record_file_name(prepared.frozen.operation_id)), prepared_bytes);
    EXPECT_EQ(slurp(sent_file), serialize_outgoing_record(sent));
}

TEST_F(OutgoingJournalTest, OneBadRecordFailsEveryRequestOfTheProcess) {
    ASSERT_TRUE(open());
    plant(folder_ / (test::operation_id_of(9) + ".json"), "{}");
    GmailService service(gmail_.string(), kBinding, std::chrono::seconds(1), nullptr);
    EXPECT_EQ(outgoing_journal_of(service, seams_).error(), "POSTWELL_OUTGOING_JOURNAL_RECORD_INVALID");
    // With the bad file gone a fresh open would have nothing to object to, so the repeated error
    // shows that the service keeps the first result and doesn't try again.
    fs::remove(folder_ / (test::operation_id_of(9) + ".json"));
    EXPECT_EQ(outgoing_journal_of(service, seams_).error(), "POSTWELL_OUTGOING_JOURNAL_RECORD_INVALID");
}

TEST_F(OutgoingJournalTest, OpenRefusesForeignOwnerAndSessionFiles) {
    ASSERT_TRUE(open());
    struct Case {
        const char* label;
        const char* file;
        std::string content;
        std::string expected;
    };
    // Each content is wrong in one respect: a 65th byte after the right digest, the right length
    // with another digest, the right length in the wrong case, and one byte too many.
    const std::vector<Case> cases = {
        {"owner with a line end", ".outgoing-owner-v1", owner() + "\n", "JOURNAL_OWNER_CHANGED"},
        {"another owner", ".outgoing-owner-v1", std::string(64, 'f'), "JOURNAL_OWNER_CHANGED"},
        {"upper-case session", ".outgoing-session-v1", std::string(32, 'A'), "JOURNAL_SESSION_CUSTODY"},
        {"session of 33 bytes", ".outgoing-session-v1", std::string(33, 'a'), "JOURNAL_SESSION_CUSTODY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string kept = slurp(folder_ / c.file);
        plant(folder_ / c.file, c.content);
        // Taken after planting, so the comparison also proves that a refused open neither repairs
        // the bad file nor replaces the session.
        const auto before = folder_state(folder_);
        auto journal = open();
        ASSERT_FALSE(journal);
        EXPECT_EQ(journal.error(), c.expected);
        EXPECT_EQ(folder_state(folder_), before);
        plant(folder_ / c.file, kept);
    }
    GmailService service(gmail_.string(), kBinding, std::chrono::seconds(1), nullptr);
    plant(folder_ / ".outgoing-owner-v1", owner() + "\n");
    EXPECT_EQ(outgoing_journal_of(service, seams_).error(), "POSTWELL_OUTGOING_JOURNAL_OWNER_CHANGED");
}

TEST_F(OutgoingJournalTest, AFailingRandomSourceOpensNothing) {
    seams_.random = [](std::span<std::uint8_t>) { return false; };
    auto journal = open();
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error(), "RANDOM_UNAVAILABLE");
    // `open()` made the folder itself, so finding it empty means that not even the owner file was
    // written before the draw failed.
    EXPECT_TRUE(fs::is_empty(folder_));
    // The random source still fails here, so getting the owner error shows that the binding is
    // checked before any bytes are drawn.
    auto unbound = open("tab\there");
    ASSERT_FALSE(unbound);
    EXPECT_EQ(unbound.error(), "INVALID_NATIVE_OWNER");
}

TEST_F(OutgoingJournalTest, NativeOwnerBindingRules) {
    struct Case {
        std::string binding;
        bool accepted;
    };
    // The limit counts characters, not bytes: 511 letters plus one two-byte character are 513
    // bytes and pass, while 513 letters fail. "\xC2\x85" is well-formed UTF-8 but encodes the
    // control character U+0085, and "\xFF" can't occur in UTF-8 at all.
    const std::vector<Case> cases = {
        {std::string(512, 'x'), true},
        {std::string(511, 'x') + "\xC3\xA9", true},
        {std::string(513, 'x'), false},
        {"owner\twith tab", false},
        {"", false},
        {"c1 \xC2\x85", false},
        {"broken \xFF", false},
    };
    for (const Case& c : cases) {
        auto digest = outgoing_owner_digest(c.binding);
        EXPECT_EQ(digest.has_value(), c.accepted) << c.binding.size();
        if (!c.accepted) {
            EXPECT_EQ(digest.error(), "INVALID_NATIVE_OWNER");
        }
    }
}

TEST_F(OutgoingJournalTest, ALaterOpenReplacesTheEarlierSession) {
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(lock_outgoing_journal(**first));
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(lock_outgoing_journal(**first).error(), "ENGINE_SESSION_REPLACED");
    EXPECT_TRUE(lock_outgoing_journal(**second));
    // A missing session file is treated like a replaced one, so even the latest journal loses its
    // right to lock.
    fs::remove(folder_ / ".outgoing-session-v1");
    EXPECT_EQ(lock_outgoing_journal(**second).error(), "ENGINE_SESSION_REPLACED");
}

TEST_F(OutgoingJournalTest, AFullJournalMakesRoomOnlyFromRecordsKeptElsewhere) {
    auto journal = open();
    ASSERT_TRUE(journal);
    // 1,024 records none of which may go: prepared (in or past their window), sending,
    // uncertain and sent within 30 days.
    const DeliveryState kept[] = {DeliveryState::PREPARED, DeliveryState::SENDING, DeliveryState::UNKNOWN,
                                  DeliveryState::SENT};
    // Every eighth record is 40 days old and falls on a PREPARED slot, which shows that age alone
    // frees nothing. The rest are 29 days old, so the SENT ones stay a day inside the limit: `n` =
    // 8 is PREPARED at 40 days, `n` = 11 is SENT at 29.
    for (unsigned long n = 0; n < kJournalRecordLimit; ++n) {
        const std::uint64_t created = n % 8 == 0 ? kNow - 40 * kDay : kNow - 29 * kDay;
        DeliveryState state = kept[n % 4];
        if (state == DeliveryState::SENT && created < kNow - 30 * kDay) state = DeliveryState::PREPARED;
        plant_record(record(n, created, state));
    }
    const Record fresh = record(5000, kNow, DeliveryState::PREPARED);
    {
        auto lock = acquire_journal_lock((*journal)->root());
        ASSERT_TRUE(lock);
        const auto before = folder_state(folder_);
        auto refused = commit_outgoing_record(**journal, *lock, fresh, std::nullopt, JournalGuardKind::Plain);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "JOURNAL_OPERATION_LIMIT");
        EXPECT_EQ(folder_state(folder_), before);
    }
    // An abandoned record and two sent ones older than 30 days: the oldest of them goes.
    plant_record(record(1, kNow - 5 * kDay, DeliveryState::ABANDONED));
    // Records 1 to 3 replace files from the loop, so the journal is still exactly full and the
    // commit has to remove one to fit the new record.
    plant_record(record(2, kNow - 31 * kDay, DeliveryState::SENT));
    plant_record(record(3, kNow - 45 * kDay, DeliveryState::SENT));
    auto lock = acquire_journal_lock((*journal)->root());
    ASSERT_TRUE(lock);
    auto before = folder_state(folder_);
    auto taken = commit_outgoing_record(**journal, *lock, fresh, std::nullopt, JournalGuardKind::Plain);
    ASSERT_TRUE(taken) << taken.error();
    auto after = folder_state(folder_);
    EXPECT_FALSE(after.contains(test::operation_id_of(3) + ".json"));
    EXPECT_TRUE(after.contains(test::operation_id_of(5000) + ".json"));
    // With the one expected removal and the one expected addition taken out, the rest must match
    // byte for byte. Records 1 and 2 could have gone too, so this proves that only one is dropped.
    before.erase(test::operation_id_of(3) + ".json");
    after.erase(test::operation_id_of(5000) + ".json");
    EXPECT_EQ(after, before);
}

TEST_F(OutgoingJournalTest, AccountIdentityComparesAllButTheGeneration) {
    const AccountData bound = test::sample_account();
    struct Case {
        const char* label;
        std::function<void(AccountData&)> change;
        std::string expected;
    };
    // The malformed ids and addresses also differ from the bound account, yet they report
    // INVALID_NATIVE_ACCOUNT, so form is judged before identity. The generation is left out of the
    // comparison but must still be well formed.
    const std::vector<Case> cases = {
        {"same", [](AccountData&) {}, "ok"},
        {"other generation", [](AccountData& a) { a.generation = std::string(64, 'b'); }, "ok"},
        {"other connected_at", [](AccountData& a) { ++a.connected_at; }, "ACCOUNT_IDENTITY_CHANGED"},
        {"other id", [](AccountData& a) { a.id = "acct-8"; }, "ACCOUNT_IDENTITY_CHANGED"},
        {"bad id", [](AccountData& a) { a.id = "acct 7"; }, "INVALID_NATIVE_ACCOUNT"},
        {"bad address", [](AccountData& a) { a.address = "nobody"; }, "INVALID_NATIVE_ACCOUNT"},
        {"upper-case generation", [](AccountData& a) { a.generation = std::string(64, 'A'); },
         "INVALID_NATIVE_ACCOUNT"},
    };
    for (const Case& c : cases) {
        AccountData native = bound;
        c.change(native);
        auto checked = check_account_identity(bound, native);
        EXPECT_EQ(checked ? "ok" : checked.error(), c.expected) << c.label;
    }
}

TEST_F(OutgoingJournalTest, StatusMapHoldsOutcomesThatCouldNotBeMadeDurable) {
    auto journal = open();
    ASSERT_TRUE(journal);
    Record sending = record(1, kNow, DeliveryState::SENDING);
    EXPECT_TRUE(outgoing_operation_status(**journal, sending).receipt.durable);
    // Copied from the SENDING record so that both share one operation id, by which the status is
    // looked up.
    Record uncertain = sending;
    uncertain.state = DeliveryState::UNKNOWN;
    uncertain.reason = UnknownReason::PERSISTENCE_UNCERTAIN;
    record_outgoing_outcome(**journal, uncertain, false);
    // The caller passes the SENDING record and gets UNKNOWN back: an outcome noted in the journal
    // object overrides the record handed in. Another operation, checked last, is unaffected.
    const OperationStatus status = outgoing_operation_status(**journal, sending);
    EXPECT_FALSE(status.receipt.durable);
    EXPECT_EQ(status.receipt.state, DeliveryState::UNKNOWN);
    EXPECT_TRUE(outgoing_operation_status(**journal, record(2, kNow, DeliveryState::SENT)).receipt.durable);
}

} // namespace
} // namespace selka::outgoing
