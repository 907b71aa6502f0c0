// The read scope over a real mail folder: the digests' texts, the source check against
// rewritten files and a raised generation, the one-time hand-over, and the read caches'
// prunes and bounds on an injected monotonic clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "gmail_test_support.hpp"
#include "mail/authorized_account.hpp"
#include "mail/gmail_service.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/registration_file.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::MailFolderUser;
using test::write_bytes;

// The size limit the fixture passes when it reads the registration. The service's own check
// refuses 32'769 bytes in RefusesWhatTheReadRefuses, so the fixture reads what the service reads
// only while this number agrees with that bound.
constexpr std::uint64_t kRegistrationBound = 32'768;
const std::string kRegistration =
    R"({"installed":{"client_id":"1234567890-standin.apps.googleusercontent.com",)"
    R"("client_secret":"GOCSPX-standin-secret","redirect_uris":["http://localhost"]}})";

// A mail folder with the registration, and the service over it with a clock the test
// moves.
struct ScopeFixture {
    MailFolderUser mail;
    // Starts a thousand hours past the clock's zero, so instants that tests set before it, such as
    // now - 300s - 1ms, still lie after zero.
    MonotonicInstant now = MonotonicInstant{} + 1'000h;
    std::shared_ptr<GmailService> service;

    ScopeFixture() {
        write_registration(kRegistration);
        GmailServiceParts parts;
        // The callback reads now at the moment of the call, so assigning the field moves the
        // service's time. It captures this, so a copied or moved fixture would leave the service
        // reading the clock of the old one.
        parts.monotonic_now = [this] { return now; };
        service = new_gmail_service(mail.folder().string(), std::nullopt, std::move(parts));
    }
    std::filesystem::path registration_file() const {
        return mail.folder() / std::string(kGoogleClientFileName);
    }
    void write_registration(const std::string& bytes) const { write_bytes(registration_file(), bytes); }

    // The client fingerprint and the account id come from test::test_registration(), not from the
    // file on disk. That registration must therefore describe the same client as kRegistration, or
    // load_gmail_accounts is handed accounts made for a different client.
    void write_accounts(std::string_view address) const {
        const auto registration = test::test_registration();
        Accounts accounts{std::string(kAccountsSchema),
                          client_fingerprint(registration),
                          {Account{derive_account_id(registration, address), std::string(address), "Owner",
                                   "PERSONAL", 1}}};
        write_bytes(mail.accounts_file(), encode_gmail_accounts(accounts).value());
    }

    // The temporary guard lives to the end of the full expression, so the increment happens under
    // the lock. The arrow binds tighter than ++, so it is the counter that is raised and not the
    // guard.
    void raise_generation() const { ++(*lock_gmail_state(*service))->accounts_generation; }

    // The read's loading under the lock, as the mailbox read builds its context.
    std::unique_ptr<MailReadContext> context(Json request = Json{{"action", "inbox"}},
                                             std::shared_ptr<const OwnerWindowBinding> owner = {}) const {
        // Held until the context is returned, so the registration, the accounts digest and the
        // generation belong to one moment as far as other holders of this lock are concerned.
        auto guard = lock_gmail_state(*service);
        auto snapshot = read_gmail_file_snapshot(registration_file().string(), kRegistrationBound);
        // Failures throw because gtest's ASSERT macros need a function returning void. The
        // exception ends the test with the reader's own error text.
        if (!snapshot) throw std::runtime_error(snapshot.error());
        // The text view points into snapshot->bytes, so parsing comes before the snapshot is moved
        // into the context further down.
        auto value = read_json(
            std::string_view(reinterpret_cast<const char*>(snapshot->bytes.data()), snapshot->bytes.size()));
        if (!value) throw std::runtime_error("registration is not JSON");
        auto registration = parse_google_client_registration(std::move(*value));
        if (!registration) throw std::runtime_error(registration.error());
        auto loaded = load_gmail_accounts(service->gmail_folder, *registration);
        if (!loaded) throw std::runtime_error(loaded.error());
        auto built = std::make_unique<MailReadContext>();
        built->registration = std::move(*snapshot);
        built->client_fingerprint = client_fingerprint(*registration);
        built->registration_client_id = registration->client_id;
        built->owner = std::move(owner);
        // Has no value while no accounts file has been written, which the scope text shows as
        // None.
        built->accounts_digest = loaded->digest;
        built->request = std::move(request);
        built->service = service;
        built->generation = (*guard)->accounts_generation;
        return built;
    }
};

// Pins the digest inputs character by character. The accounts digest is written in the manner of
// an optional, None or Some with the value in quotes, and the generation closes the text. A
// changed separator or quote would move the digests made from these texts.
TEST(MailReadScope, DigestTextsAreFixed) {
    EXPECT_EQ(mail_scope_text("ab", std::nullopt, 7), "ORMIN.SELKA/LOCAL_GMAIL/scope/v1|ab|None|7");
    EXPECT_EQ(mail_scope_text("ab", std::string(64, 'f'), 0),
              "ORMIN.SELKA/LOCAL_GMAIL/scope/v1|ab|Some(\"" + std::string(64, 'f') + "\")|0");
    // A literal hash of the first text above, so a change in the hashing or in its hex form is
    // caught even when the text itself stays right.
    EXPECT_EQ(sha256_hex(mail_scope_text("ab", std::nullopt, 7)),
              "364ccea40d1c9eb2fe6fdb1ca021a764b00f45f883522dd84a0bcfbe0ecbe29b");
    // is_directory is not set here and shows up as false in the expected text, so the test also
    // depends on that default.
    SelectedSourceSnapshot identity;
    identity.volume_serial = 2049;
    identity.file_index = 42;
    identity.size = 300;
    identity.last_write_time = 1'700'000'000'123'456'789;
    identity.owner_sid_sha256 = "abc";
    EXPECT_EQ(
        source_snapshot_text(identity),
        "SourceSnapshot { volume_serial: 2049, file_index: 42, size: 300, last_write: 1700000000123456789, "
        "is_directory: false, owner_sid_sha256: \"abc\" }");

    ScopeFixture fixture;
    auto context = fixture.context();
    const GmailFileSnapshot& snapshot = context->registration;
    std::string content = "[";
    // Writes the 32 digest bytes as decimal numbers in brackets, not as hex: bytes 1 and 255 at
    // the front give "[1, 255, " and so on. The request scope hashes this form.
    for (std::size_t i = 0; i < 32; ++i)
        content += (i ? ", " : "") + std::to_string(snapshot.digest[i]);
    content += "]";
    const std::string mail_scope = mail_scope_digest(*context);
    // A fresh fixture has no accounts file and has not raised its generation, hence nullopt and 0.
    EXPECT_EQ(mail_scope, sha256_hex(mail_scope_text(context->client_fingerprint, std::nullopt, 0)));
    // The request scope wraps the mail scope and adds what identifies the registration file
    // itself: its identity, its folder and its content, joined by bars. That is why a rewritten
    // file can move this digest and leave the mail scope alone.
    EXPECT_EQ(request_scope_digest(*context),
              sha256_hex(mail_scope + "|" + source_snapshot_text(snapshot.identity) + "|" +
                         snapshot.folder_identity + "|" + content));
    EXPECT_EQ(context->client_id(), test::kTestClientId);
}

// A context is a fixed picture of the sources, and check_mail_source_current compares it with what
// is there now. The test makes one picture stale by a new accounts file and the next one stale by
// the generation alone, with the files untouched.
TEST(MailReadScope, NewAccountsAndGenerationFailTheCheckAndMoveTheMailScope) {
    ScopeFixture fixture;
    auto before = fixture.context();
    EXPECT_FALSE(before->accounts_digest);
    ASSERT_TRUE(check_mail_source_current(*before));
    fixture.write_accounts("a@example.com");
    EXPECT_EQ(check_mail_source_current(*before).error(), kMailSourceChanged);
    auto written = fixture.context();
    ASSERT_TRUE(written->accounts_digest);
    EXPECT_NE(mail_scope_digest(*written), mail_scope_digest(*before));
    fixture.raise_generation();
    EXPECT_EQ(check_mail_source_current(*written).error(), kMailSourceChanged);
    auto after = fixture.context();
    ASSERT_TRUE(check_mail_source_current(*after));
    EXPECT_NE(mail_scope_digest(*after), mail_scope_digest(*written));
}

TEST(MailReadScope, RewrittenRegistrationKeepsTheMailScopeAndDropsTheCursors) {
    ScopeFixture fixture;
    fixture.write_accounts("a@example.com");
    auto before = fixture.context();
    {
        // The inner block releases the guard before fixture.context() asks for the same lock
        // below.
        auto guard = lock_gmail_state(*fixture.service);
        (*guard)->cursor_cache["cursor-a"] = std::make_shared<CursorCacheEntry>(
            CursorCacheEntry{request_scope_digest(*before), fixture.now, Json::object(), {}, 0});
    }
    // The extra line feed leaves the JSON and so the client fingerprint as they were, but the
    // file's bytes differ. So the mail scope holds and the request scope moves.
    fixture.write_registration(kRegistration + "\n");
    auto after = fixture.context();
    EXPECT_EQ(mail_scope_digest(*after), mail_scope_digest(*before));
    EXPECT_NE(request_scope_digest(*after), request_scope_digest(*before));
    EXPECT_FALSE(check_mail_source_current(*before));
    ASSERT_TRUE(check_mail_source_current(*after));
    auto guard = lock_gmail_state(*fixture.service);
    // The entry was created at fixture.now, so its age cannot be the reason it goes: what removes
    // it is the request scope digest stored from the earlier read.
    prune_stale_scope_entries((*guard)->cursor_cache, *after, fixture.now);
    EXPECT_TRUE((*guard)->cursor_cache.empty());
}

TEST(MailReadScope, LaterModificationTimeMovesTheRequestScope) {
    ScopeFixture fixture;
    auto before = fixture.context();
    struct stat info {};
    ASSERT_EQ(::stat(fixture.registration_file().c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    // Only the modification time moves, by ten seconds; the access time is written back as it was
    // and the content is untouched. The request scope must notice this without a change in the
    // bytes.
    times[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, fixture.registration_file().c_str(), times, 0), 0);
    auto after = fixture.context();
    EXPECT_EQ(mail_scope_digest(*after), mail_scope_digest(*before));
    EXPECT_NE(request_scope_digest(*after), request_scope_digest(*before));
}

TEST(MailReadScope, HandsOverOnceForTheSameRequest) {
    ScopeFixture fixture;
    const Json request = Json::parse(R"({"action":"inbox","offset":0,"folder":"INBOX"})");
    auto context = fixture.context(request);
    // The context is filled by hand, since no mailbox is read here. The hand-over below must carry
    // exactly this one message and this time.
    context->messages.push_back(Json{{"id", "m"}});
    context->read_time = 77;
    auto handed =
        check_mail_request_scope(*context, Json::parse(R"({"folder":"INBOX","offset":0,"action":"inbox"})"));
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(handed->mail_scope_digest, mail_scope_digest(*context));
    EXPECT_EQ(handed->messages.size(), 1u);
    EXPECT_EQ(handed->read_time, 77u);
    EXPECT_EQ(check_mail_request_scope(*context, request).error(), kMailSnapshotUsed);

    // A failed comparison uses the snapshot up as well: the right request straight after it is
    // refused. The order of keys does not matter to the comparison, but the number 0.0 is not
    // taken for 0.
    auto failed_first = fixture.context(request);
    EXPECT_EQ(check_mail_request_scope(*failed_first,
                                       Json::parse(R"({"action":"inbox","offset":0.0,"folder":"INBOX"})"))
                  .error(),
              kMailRequestChanged);
    EXPECT_EQ(check_mail_request_scope(*failed_first, request).error(), kMailSnapshotUsed);
}

TEST(MailReadScope, OwnerCheckRunsAroundTheLockedCompareAndNeverUnderIt) {
    ScopeFixture fixture;
    int runs = 0;
    bool held_while_checking = false;
    auto owner = std::make_shared<OwnerWindowBinding>(
        OwnerWindowBinding{"main-w1-s1", [&]() -> tl::expected<void, std::string> {
                               // Runs as the owner's check. try_lock has no value while the state
                               // is held, and the result is gathered with |= so that one bad run
                               // out of several is enough to fail the test.
                               ++runs;
                               held_while_checking |= !fixture.service->state.try_lock().has_value();
                               return {};
                           }});
    auto context = fixture.context(Json{{"action", "inbox"}}, owner);
    ASSERT_TRUE(check_mail_source_current(*context));
    // One run before the locked compare and one after it. Building the context merely stores the
    // owner, so both runs come from check_mail_source_current.
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(held_while_checking);

    auto refusing = std::make_shared<OwnerWindowBinding>(OwnerWindowBinding{
        "main-w1-s1", []() -> tl::expected<void, std::string> { return tl::make_unexpected("OWNER_GONE"); }});
    auto refused = fixture.context(Json{{"action", "inbox"}}, refusing);
    EXPECT_EQ(check_mail_source_current(*refused).error(), "OWNER_GONE");
}

TEST(MailReadScope, CursorsLiveThreeHundredSecondsInTheirOwnScope) {
    ScopeFixture fixture;
    auto context = fixture.context();
    const std::string scope = request_scope_digest(*context);
    const auto now = fixture.now;
    CursorCache cursors;
    auto cursor = [](std::string digest, MonotonicInstant created) {
        return std::make_shared<CursorCacheEntry>(
            CursorCacheEntry{std::move(digest), created, Json::object(), {}, 0});
    };
    // Exactly 300 s old still counts as alive, and the next entry is 1 ms past it. The third is
    // fresh but belongs to another scope, so age and scope are tested apart.
    cursors["cursor-1"] = cursor(scope, now - 300s);
    cursors["cursor-2"] = cursor(scope, now - 300s - 1ms);
    cursors["cursor-3"] = cursor(std::string(64, '0'), now);
    cursors["cursor-4"] = cursor(scope, now);
    prune_stale_scope_entries(cursors, *context, now);
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_TRUE(cursors.contains("cursor-1"));
    EXPECT_TRUE(cursors.contains("cursor-4"));
}

TEST(MailReadScope, BoundedCachesEvictTheSmallestKey) {
    CursorCache cursors;
    for (int n = 0; n < 128; ++n)
        insert_bounded(cursors, "cursor-" + std::to_string(1000 + n), std::make_shared<CursorCacheEntry>(),
                       kCursorCacheBound);
    // The cache is full with cursor-1000 to cursor-1127. The new key sorts before them all and yet
    // survives, so room is made before the insert; evicting afterwards would throw out the entry
    // just added.
    insert_bounded(cursors, "cursor-0", std::make_shared<CursorCacheEntry>(), kCursorCacheBound);
    EXPECT_EQ(cursors.size(), 128u);
    EXPECT_FALSE(cursors.contains("cursor-1000"));
    EXPECT_TRUE(cursors.contains("cursor-0"));
    AttachmentCache attachments;
    // The keys run from att-1000 to att-1256. Starting at 1000 keeps them four digits long, so
    // string order matches number order, and the 257th insert pushes out att-1000.
    for (int n = 0; n < 257; ++n)
        insert_bounded(attachments, "att-" + std::to_string(1000 + n),
                       std::make_shared<AttachmentCacheEntry>(), kAttachmentCacheBound);
    EXPECT_EQ(attachments.size(), 256u);
    EXPECT_EQ(attachments.begin()->first, "att-1001");
}

TEST(MailReadScope, PrunesByAccountByMessageAndByAge) {
    MessageCache messages;
    messages["mail-1"] = std::make_shared<MessageCacheEntry>(MessageCacheEntry{"acc-a", "p1", "", "", 0});
    messages["mail-2"] = std::make_shared<MessageCacheEntry>(MessageCacheEntry{"acc-b", "p2", "", "", 0});
    prune_entries_with_key(messages, "acc-a");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages.contains("mail-2"));

    AttachmentCache attachments;
    auto record = [](std::string message) {
        auto entry = std::make_shared<AttachmentCacheEntry>();
        entry->local_message_id = std::move(message);
        return entry;
    };
    attachments["a1"] = record("mail-1");
    attachments["a2"] = record("mail-2");
    // An id that is not a string matches no entry and removes nothing, and it does not fail.
    prune_entries_with_id(attachments, Json{{"id", 5}});
    EXPECT_EQ(attachments.size(), 2u);
    prune_entries_with_id(attachments, Json{{"id", "mail-1"}});
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(attachments.contains("a2"));

    const MonotonicInstant now = MonotonicInstant{} + 1'000h;
    // Here an age of exactly 300 s is already expired, unlike the cursors above, which still pass
    // at 300 s. The lambda tells the prune where an entry keeps its creation time.
    std::map<std::string, MonotonicInstant> blobs{{"young", now - 299'900ms}, {"old", now - 300s}};
    prune_expired_entries(blobs, now, [](MonotonicInstant created) { return created; });
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_TRUE(blobs.contains("young"));
}

// The configuration digest is the request scope digest of a read made from the same
// files and generation, read afresh on every call.
TEST(MailConfiguration, EqualsTheReadScopeAndMovesWithEverySource) {
    ScopeFixture fixture;
    fixture.write_accounts("owner@example.com");
    // Returns an empty string after a recorded failure, because a lambda that returns a value
    // cannot use ASSERT.
    const auto digest = [&] {
        auto answer = check_mail_configuration(*fixture.service);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : std::string();
    };
    const std::string first = digest();
    EXPECT_EQ(first.size(), 64U);
    EXPECT_EQ(first, request_scope_digest(*fixture.context()));
    EXPECT_EQ(digest(), first);

    struct Change {
        std::string name;
        std::function<void()> apply;
    };
    // The changes are applied in this order to one fixture, each on top of those before it. An
    // ASSERT that fails inside one leaves just that lambda, and the loop goes on to compare
    // digests.
    const Change changes[] = {
        {"touched registration (same bytes)",
         [&] {
             struct stat info {};
             ASSERT_EQ(::stat(fixture.registration_file().c_str(), &info), 0);
             timespec times[2] = {info.st_atim, info.st_mtim};
             // Moves the time by a single nanosecond. The remainder turns 999'999'999 into 0,
             // which keeps the field inside the range utimensat accepts.
             times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
             ASSERT_EQ(::utimensat(AT_FDCWD, fixture.registration_file().c_str(), times, 0), 0);
         }},
        {"accounts file changed", [&] { fixture.write_accounts("other@example.com"); }},
        {"generation raised", [&] { fixture.raise_generation(); }},
        {"folder replaced",
         [&] {
             const auto folder = fixture.mail.folder();
             const auto kept = folder.parent_path() / "gmail-before";
             std::filesystem::rename(folder, kept); // kept, so the new folder cannot reuse its inode
             // After the rename there is no folder at the old path, so this call has to bring it
             // back before copy_file can write into it.
             ASSERT_TRUE(check_gmail_storage(folder.string()));
             std::filesystem::copy_file(kept / std::string(kGoogleClientFileName),
                                        fixture.registration_file());
             std::filesystem::copy_file(kept / std::string(kAccountsFileName), fixture.mail.accounts_file());
         }},
    };
    std::string before = first;
    for (const auto& change : changes) {
        change.apply();
        const std::string after = digest();
        // Compared with the digest after the previous change, not with the first one, so each
        // change has to move the digest by its own effect.
        EXPECT_NE(after, before) << change.name;
        EXPECT_EQ(after, request_scope_digest(*fixture.context())) << change.name;
        before = after;
    }
}

TEST(MailConfiguration, RefusesWhatTheReadRefuses) {
    struct Case {
        std::string name;
        std::string registration;
        std::string expected;
    };
    // The cases fail at successive stages: the size, the JSON, then the kind of client. Each has
    // its own error, so the expected text shows which stage refused.
    const Case cases[] = {
        {"over the bound", std::string(32'769, ' '), std::string(kGmailStorageNeedsReview)},
        {"not JSON", "{\"installed\":", std::string(kMailConfigHeld)},
        {"not a desktop registration", R"({"web":{"client_id":"x"}})",
         std::string(kRegistrationNeedsDesktopApp)},
    };
    for (const auto& c : cases) {
        ScopeFixture fixture;
        fixture.write_registration(c.registration);
        auto answer = check_mail_configuration(*fixture.service);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
    ScopeFixture fixture;
    write_bytes(fixture.mail.accounts_file(), "[]");
    EXPECT_EQ(check_mail_configuration(*fixture.service).error(), kAccountsNeedReview);
    // Throwing while the guard is alive makes it unwind during an exception, and from then on the
    // state's lock answers as busy. It comes last because this fixture's service does not recover.
    try {
        auto guard = lock_gmail_state(*fixture.service);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(check_mail_configuration(*fixture.service).error(), kGmailSetupBusy);
}

} // namespace
} // namespace selka
