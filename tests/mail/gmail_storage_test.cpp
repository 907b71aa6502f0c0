// The mail folder's files: snapshot reads and their verification, the accounts file's
// reader over its edge cases (each refusal leaving the file as it was), and its guarded
// writer with the changed-since-read guard, the caller check, the rename retry and two
// writers in two processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "mail/gmail_service.hpp"
#include "platform/json_full.hpp"
#include "support/lock_holder.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::MailFolderUser;
using test::read_file;
using test::test_registration;
using test::write_bytes;

// A caller check that passes each time it is asked, so that in the tests using it only the file,
// its digest or the rename decides the answer.
const auto kNoCheck = [] { return tl::expected<void, std::string>{}; };

// The id is derived from the registration and the address given here, so changing "address"
// afterwards leaves the id of the old one. connected_at is a Json value rather than a number type
// so that a row can pass -1 or 1.5.
Json account_json(std::string_view address, std::string name = "Work mail", std::string category = "WORK",
                  Json connected_at = 1'700'000'000u, std::string_view client_id = test::kTestClientId) {
    return Json{{"id", derive_account_id(test_registration(client_id), address)},
                {"address", std::string(address)},
                {"name", std::move(name)},
                {"category", std::move(category)},
                {"connected_at", std::move(connected_at)}};
}

// The client here is chosen apart from the one the accounts were built with, so a row can have a
// foreign fingerprint over good ids, or foreign ids under a good fingerprint.
Json accounts_json(Json list, std::string_view client_id = test::kTestClientId) {
    return Json{{"schema", "SELKA_GMAIL_ACCOUNTS_V1"},
                {"client_fingerprint", client_fingerprint(test_registration(client_id))},
                {"accounts", std::move(list)}};
}

std::string text(const Json& value) {
    return write_sorted_compact(value);
}

// Each address has its own number, owner0 to owner20 for a count of 21, so the list breaks the
// count limit without naming an account twice.
Json many_accounts(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(account_json("owner" + std::to_string(i) + "@example.com"));
    return list;
}

// No file is a success with an empty list, not an error. The missing digest tells this state apart
// from an empty file record, and is the same std::nullopt that write_gmail_accounts takes to mean
// that no file is expected.
TEST(GmailAccountsFile, AnAbsentFileIsAnEmptyRecordOfThisRegistration) {
    MailFolderUser mail;
    auto loaded = load_gmail_accounts(mail.folder().string(), test_registration());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->accounts,
              (Accounts{"SELKA_GMAIL_ACCOUNTS_V1", client_fingerprint(test_registration()), {}}));
    EXPECT_FALSE(loaded->digest);
}

// Every row: the file as written, and the load's text (empty: it loads). A refusal leaves
// the file exactly as it was.
TEST(GmailAccountsFile, ReadingRulesOverTheEdgeCases) {
    // The two refusals split by kind. The review text answers bytes that do not read as the record
    // at all: bad syntax, wrong number types, unknown or repeated keys, trailing text. The
    // mismatch text answers a record that reads but whose values break a rule: schema,
    // fingerprint, ids, address, name, category, count or a repeated account.
    const std::string review(kAccountsNeedReview);
    const std::string mismatch(kAccountsRegistrationMismatch);
    // Only the address text changes in this row and the next; both keep the id derived from the
    // plain lower-case address.
    Json upper = account_json("owner@example.com");
    upper["address"] = "Owner@example.com";
    Json spaced = account_json("owner@example.com");
    spaced["address"] = " owner@example.com";
    Json extra_in_account = account_json("owner@example.com");
    extra_in_account["extra"] = 1;
    Json extra_top = accounts_json(Json::array({account_json("owner@example.com")}));
    extra_top["extra"] = true;
    // The account list is empty and the fingerprint right, so the schema name is the one thing
    // left to refuse.
    Json other_schema = accounts_json(Json::array());
    other_schema["schema"] = "SELKA_GMAIL_ACCOUNTS_V2";
    const Json valid = account_json("owner@example.com");
    // The same record with its fields by position instead of by key: schema, fingerprint,
    // accounts, and inside an account id, address, name, category, connected_at. The reader
    // accepts this form too, so the order of the fields matters to it.
    const Json array_form = Json::array(
        {"SELKA_GMAIL_ACCOUNTS_V1", client_fingerprint(test_registration()),
         Json::array({Json::array({valid["id"], valid["address"], valid["name"], valid["category"], 5u})})});
    // Limits come in pairs, one row on each side: 20 accounts load and 21 do not, a name of 100
    // bytes loads and one of 101 does not. 18446744073709551615 is the largest unsigned 64-bit
    // value. U+0085 is a control character outside ASCII, written as the two bytes C2 85, so a
    // check of single bytes below 0x20 would miss it.
    struct Case {
        std::string name;
        // Kept as raw bytes, not as a Json value, because a repeated key, trailing text or a lone
        // brace cannot be held in a parsed value.
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"one account", text(accounts_json(Json::array({valid}))), ""},
        {"twenty accounts", text(accounts_json(many_accounts(20))), ""},
        {"twenty-one accounts", text(accounts_json(many_accounts(21))), mismatch},
        {"array form", text(array_form), ""},
        {"other client's fingerprint", text(accounts_json(Json::array({valid}), test::kOtherClientId)),
         mismatch},
        {"ids of another client",
         text(accounts_json(Json::array(
             {account_json("owner@example.com", "Work mail", "WORK", 1u, test::kOtherClientId)}))),
         mismatch},
        {"other schema", text(other_schema), mismatch},
        {"upper-case address", text(accounts_json(Json::array({upper}))), mismatch},
        {"address with a space", text(accounts_json(Json::array({spaced}))), mismatch},
        {"name of 100 bytes",
         text(accounts_json(Json::array({account_json("a@example.com", std::string(100, 'n'))}))), ""},
        {"name of 101 bytes",
         text(accounts_json(Json::array({account_json("a@example.com", std::string(101, 'n'))}))), mismatch},
        {"empty name", text(accounts_json(Json::array({account_json("a@example.com", "")}))), mismatch},
        {"name with a tab", text(accounts_json(Json::array({account_json("a@example.com", "a\tb")}))),
         mismatch},
        {"name with U+0085", text(accounts_json(Json::array({account_json("a@example.com", "a\xC2\x85")}))),
         mismatch},
        {"lower-case category",
         text(accounts_json(Json::array({account_json("a@example.com", "Mail", "work")}))), mismatch},
        {"the same account twice", text(accounts_json(Json::array({valid, valid}))), mismatch},
        {"largest connected_at",
         text(accounts_json(
             Json::array({account_json("a@example.com", "Mail", "OTHER", 18446744073709551615u)}))),
         ""},
        {"negative connected_at",
         text(accounts_json(Json::array({account_json("a@example.com", "M", "OTHER", -1)}))), review},
        {"fractional connected_at",
         text(accounts_json(Json::array({account_json("a@example.com", "M", "OTHER", 1.5)}))), review},
        {"extra key in an account", text(accounts_json(Json::array({extra_in_account}))), review},
        {"extra key at the top", text(extra_top), review},
        {"repeated key",
         R"({"schema":"SELKA_GMAIL_ACCOUNTS_V1","schema":"SELKA_GMAIL_ACCOUNTS_V1","client_fingerprint":")" +
             client_fingerprint(test_registration()) + R"(","accounts":[]})",
         review},
        {"text after the object", text(accounts_json(Json::array())) + " x", review},
        {"white space after the object", text(accounts_json(Json::array())) + " \n", ""},
        {"not JSON", "{", review},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a folder of its own, so nothing an earlier row left there can affect the
        // load.
        MailFolderUser mail;
        write_bytes(mail.accounts_file(), c.bytes);
        auto loaded = load_gmail_accounts(mail.folder().string(), test_registration());
        if (c.expected.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            // The digest covers the bytes as they lie in the file, not a re-encoded form: in the
            // row with white space after the object, the closing space and line feed are part of
            // it.
            EXPECT_EQ(loaded->digest, sha256_hex(c.bytes));
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), c.expected);
        }
        // Checked for both outcomes, since a load that succeeds must not rewrite the file either,
        // for example from array form to object form.
        EXPECT_EQ(read_file(mail.accounts_file()), c.bytes);
    }
}

TEST(GmailAccountsFile, IsWrittenCompactInFieldOrderAndReadBack) {
    MailFolderUser mail;
    // The name holds the three things a JSON string must escape: a quote, a backslash and a
    // control character.
    Accounts accounts{"SELKA_GMAIL_ACCOUNTS_V1",
                      client_fingerprint(test_registration()),
                      {Account{derive_account_id(test_registration(), "a@example.com"), "a@example.com",
                               "Quote \" and \\ and \x01", "PERSONAL", 42}}};
    // Encoding does not apply the reader's name rule, so it succeeds even with the control
    // character in the name.
    auto bytes = encode_gmail_accounts(accounts);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              R"({"schema":"SELKA_GMAIL_ACCOUNTS_V1","client_fingerprint":")" + accounts.client_fingerprint +
                  R"(","accounts":[{"id":")" + accounts.accounts[0].id +
                  R"(","address":"a@example.com","name":"Quote \" and \\ and \u0001","category":"PERSONAL",)"
                  R"("connected_at":42}]})");
    // The control character fails the name rule on reading; a plain name round-trips.
    accounts.accounts[0].name = "Quote \" and \\";
    bytes = encode_gmail_accounts(accounts);
    auto written = write_gmail_accounts(mail.folder().string(), *bytes, std::nullopt, kNoCheck);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, AccountsWrite::Written);
    auto loaded = load_gmail_accounts(mail.folder().string(), test_registration());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->accounts, accounts);
    // The digest a load returns is that of the bytes just written, so it can be handed to the next
    // write as the expected digest.
    EXPECT_EQ(loaded->digest, sha256_hex(*bytes));
    struct stat info {};
    ASSERT_EQ(::stat(mail.accounts_file().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());
}

// The third argument states what the caller last saw: std::nullopt for no file, a digest for a
// file with exactly those bytes. The steps build on each other, from no file to the first content
// to the second.
TEST(GmailAccountsFile, AWriteGoesAheadOnlyWhileTheFileIsAsRead) {
    MailFolderUser mail;
    const std::string folder = mail.folder().string();
    const std::string first = text(accounts_json(Json::array()));
    const std::string second = text(accounts_json(Json::array({account_json("a@example.com")})));
    const std::string changed(kAccountsChanged);

    // A digest is expected but no file exists, which counts as a change; the refused write must
    // not create the file.
    auto refused = write_gmail_accounts(folder, first, sha256_hex("anything"), kNoCheck);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), changed);
    EXPECT_FALSE(fs::exists(mail.accounts_file()));

    ASSERT_TRUE(write_gmail_accounts(folder, first, std::nullopt, kNoCheck));
    // The opposite case: the caller saw no file, but one has been written since, so it must not be
    // overwritten.
    auto again_absent = write_gmail_accounts(folder, second, std::nullopt, kNoCheck);
    ASSERT_FALSE(again_absent);
    EXPECT_EQ(again_absent.error(), changed);
    auto stale = write_gmail_accounts(folder, second, sha256_hex("stale"), kNoCheck);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), changed);
    // One comparison after both refusals shows that neither replaced the first content.
    EXPECT_EQ(read_file(mail.accounts_file()), first);

    ASSERT_TRUE(write_gmail_accounts(folder, second, sha256_hex(first), kNoCheck));
    EXPECT_EQ(read_file(mail.accounts_file()), second);

    // The expected digest is right here, so the refusal comes from the size, 64 KiB plus one byte,
    // and carries the storage text instead of the changed one.
    auto too_large = write_gmail_accounts(folder, std::string(65'537, ' '), sha256_hex(second), kNoCheck);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), kGmailStorageNeedsReview);
    EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());
}

// The caller check runs before the lock, in the guard before the temporary file, and in
// the guard and once more before every rename; whichever call fails, its own text is the
// answer, the old file stays and no temporary file is left.
TEST(GmailAccountsFile, ACallerCheckFailingMidWriteLeavesTheOldFile) {
    // Calls 1 to 4 are, in order, the one before the lock, the guard before the temporary file,
    // the guard before the rename, and the last one before the rename. From call 3 on a temporary
    // file exists and has to be removed. If the writer asked fewer than four times, the fourth
    // round would succeed and fail the test.
    for (int failing_call = 1; failing_call <= 4; ++failing_call) {
        SCOPED_TRACE(failing_call);
        MailFolderUser mail;
        const std::string old_bytes = text(accounts_json(Json::array()));
        write_bytes(mail.accounts_file(), old_bytes);
        int calls = 0;
        auto check = [&]() -> tl::expected<void, std::string> {
            // Only the chosen call fails and later ones pass, so a writer that ignored the failure
            // would complete the write and be caught below.
            if (++calls == failing_call)
                return tl::make_unexpected(std::string("The connection was cancelled."));
            return {};
        };
        auto written = write_gmail_accounts(mail.folder().string(),
                                            text(accounts_json(Json::array({account_json("a@example.com")}))),
                                            sha256_hex(old_bytes), check);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "The connection was cancelled.");
        EXPECT_EQ(read_file(mail.accounts_file()), old_bytes);
        EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());
    }
}

// A clock that moves only when the writer pauses, and a rename that answers what the
// test says.
struct FakeRenames {
    // Starts at the clock's zero point, so its distance from a default time_point is the total
    // time paused.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> pauses;
    // Answers 0 for success or an errno value, the same convention as real_rename.
    std::function<int(int, const std::string&, const std::string&)> rename;
    // The three functions capture this object by pointer, so it must stay alive and in place until
    // the write that uses them has returned.
    PrivateReplaceSeam seam() {
        return PrivateReplaceSeam{
            [this](int dir, const std::string& from, const std::string& to) { return rename(dir, from, to); },
            [this] { return now; },
            [this](std::chrono::steady_clock::duration pause) {
                pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
                // Moving the clock takes the place of sleeping, so the retry deadline is reached
                // without real waiting.
                now += pause;
            }};
    }
};

// Both names are resolved against the folder's descriptor, so the rename stays within the folder
// that was opened whatever its path now leads to.
int real_rename(int dir, const std::string& from, const std::string& to) {
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

TEST(GmailAccountsFile, ABusyRenameIsRetriedForAboutOneAndAHalfSeconds) {
    MailFolderUser mail;
    const std::string bytes = text(accounts_json(Json::array()));
    FakeRenames busy;
    busy.rename = [](int, const std::string&, const std::string&) { return EBUSY; };
    auto written = write_gmail_accounts(mail.folder().string(), bytes, std::nullopt, kNoCheck, busy.seam());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kGmailStorageNeedsReview);
    using std::chrono::milliseconds;
    // Stops the test when there are fewer than six pauses, because the next check takes a range of
    // six elements from the vector.
    ASSERT_GE(busy.pauses.size(), 6u);
    EXPECT_EQ(std::vector<milliseconds>(busy.pauses.begin(), busy.pauses.begin() + 6),
              (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40),
                                         milliseconds(80), milliseconds(160), milliseconds(160)}));
    // The pauses double from 10 ms and stay at 160 ms. The first six add up to 470 ms; six more of
    // 160 would make 1430, so the last one would have to be cut to 70 for the total to be exactly
    // 1500.
    EXPECT_EQ(busy.now - std::chrono::steady_clock::time_point{}, milliseconds(1500));
    EXPECT_FALSE(fs::exists(mail.accounts_file()));
    EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());

    // Busy twice, then through; another error at once.
    FakeRenames twice;
    int attempts = 0;
    // ETXTBSY counts as busy just as EBUSY does. Attempts 1 and 2 fail, attempt 3 does the real
    // rename, hence two pauses.
    twice.rename = [&](int dir, const std::string& from, const std::string& to) {
        return ++attempts <= 2 ? ETXTBSY : real_rename(dir, from, to);
    };
    auto through = write_gmail_accounts(mail.folder().string(), bytes, std::nullopt, kNoCheck, twice.seam());
    ASSERT_TRUE(through) << through.error();
    EXPECT_EQ(twice.pauses.size(), 2u);
    EXPECT_EQ(read_file(mail.accounts_file()), bytes);

    // EACCES is not a busy answer, so it ends the write without a single pause. The file from the
    // step above exists by now, so its digest has to be given for the write to get as far as the
    // rename.
    FakeRenames denied;
    denied.rename = [](int, const std::string&, const std::string&) { return EACCES; };
    auto refused =
        write_gmail_accounts(mail.folder().string(), bytes, sha256_hex(bytes), kNoCheck, denied.seam());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(denied.pauses.empty());
    EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());
}

// The rename took place, then the folder failed its check: the new file stays and the
// caller is told so apart from a failure.
TEST(GmailAccountsFile, ARenameThatTookPlaceIsNeverReportedAsAFailure) {
    MailFolderUser mail;
    const std::string bytes = text(accounts_json(Json::array()));
    FakeRenames widened;
    widened.rename = [&](int dir, const std::string& from, const std::string& to) {
        // The rename's answer is kept before the folder's mode is widened, so the writer sees a
        // plain success and only its later look at the folder fails.
        int result = real_rename(dir, from, to);
        ::chmod(mail.folder().c_str(), 0755);
        return result;
    };
    auto written =
        write_gmail_accounts(mail.folder().string(), bytes, std::nullopt, kNoCheck, widened.seam());
    ASSERT_TRUE(written) << written.error();
    // A value and not an error, because the file has already changed: a caller that took it for a
    // failure and tried again with the same expectation, no file, would be refused.
    EXPECT_EQ(*written, AccountsWrite::WrittenFolderUnverified);
    EXPECT_EQ(read_file(mail.accounts_file()), bytes);
}

// Both writers are given the digest of the same base file, so only one of them can still be right
// once the other has renamed.
TEST(GmailAccountsFile, OfTwoWritersWithOneExpectedDigestTheSecondFailsBeforeItsTemporaryFile) {
    MailFolderUser mail;
    const std::string base = text(accounts_json(Json::array()));
    write_bytes(mail.accounts_file(), base);
    const fs::path one = mail.user().root() / "one.json";
    const fs::path two = mail.user().root() / "two.json";
    write_bytes(one, text(accounts_json(Json::array({account_json("one@example.com")}))));
    write_bytes(two, text(accounts_json(Json::array({account_json("two@example.com")}))));
    std::vector<std::string> answers;
    write_bytes(mail.folder() / std::string(kAccountsLockName), "");
    {
        // Holding the lock while both processes start keeps either from finishing before the other
        // is launched. The result does not hang on their timing: a writer that starts late still
        // finds a digest other than the one it expects.
        test::LockHeldElsewhere held(mail.folder() / std::string(kAccountsLockName));
        FILE* first = test::start_store_probe(
            {"accounts-write", mail.folder().string(), one.string(), sha256_hex(base)});
        FILE* second = test::start_store_probe(
            {"accounts-write", mail.folder().string(), two.string(), sha256_hex(base)});
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Whichever takes the lock second finds the file changed under its digest.
        held.release();
        answers = {test::finish_store_probe(first), test::finish_store_probe(second)};
    }
    // Either process may win, so the answers are sorted and the expected list is given in sorted
    // order.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{std::string(kAccountsChanged), "ok"}));
    const std::string now = read_file(mail.accounts_file());
    // The file must equal one writer's input in full, whichever won, and not a mixture of the two.
    EXPECT_TRUE(now == read_file(one) || now == read_file(two));
    EXPECT_TRUE(test::names_starting(mail.folder(), ".accounts-").empty());
}

TEST(GmailStorageFolder, IsCreatedOwnerOnlyAtStartAndOnlyOpenedLater) {
    test::IsolatedUser user("selka-mail");
    const fs::path folder = user.config_home() / "app" / "gmail";
    // Opening a folder that does not exist is an error, and the next line shows that the attempt
    // left nothing behind.
    EXPECT_EQ(open_gmail_storage_dir(folder.string()).error(), kGmailStorageNeedsReview);
    EXPECT_FALSE(fs::exists(folder)) << "opening never creates";
    // This is the call that creates the folder, with mode 0700.
    ASSERT_TRUE(check_gmail_storage(folder.string()));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(open_gmail_storage_dir(folder.string()));
    ::chmod(folder.c_str(), 0750);
    // Mode 0750 lets the group in. The check refuses it instead of tightening it: the open that
    // follows fails as well, so the mode was left as found.
    EXPECT_EQ(check_gmail_storage(folder.string()).error(), kGmailStorageNeedsReview);
    EXPECT_EQ(open_gmail_storage_dir(folder.string()).error(), kGmailStorageNeedsReview);
}

TEST(GmailFileSnapshot, IsBoundedAndProvesTheSameFileWithTheSameContent) {
    MailFolderUser mail;
    const fs::path file = mail.folder() / "note.json";
    write_bytes(file, "{\"a\":1}");
    // The limit itself is out of range here; the file has only 7 bytes and would fit.
    auto too_big_limit = read_gmail_file_snapshot(file.string(), 65'537);
    ASSERT_FALSE(too_big_limit);
    EXPECT_EQ(too_big_limit.error(), kGmailStorageNeedsReview);
    EXPECT_FALSE(read_gmail_file_snapshot(file.string(), 3)) << "larger than the limit";
    EXPECT_FALSE(read_gmail_file_snapshot((mail.folder() / "absent.json").string(), 100));

    auto snapshot = read_gmail_file_snapshot(file.string(), 100);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(snapshot->bytes.data()), snapshot->bytes.size()),
              "{\"a\":1}");
    EXPECT_TRUE(verify_gmail_file_snapshot(*snapshot));

    // Rewritten in place with other content of the same size.
    {
        // Opened without O_TRUNC, so it stays the same file with the same length while its content
        // changes.
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Offset 5 is the digit in {"a":1}, so the content becomes {"a":2}, still 7 bytes.
        // Comparing name and size alone would not notice.
        ASSERT_EQ(::pwrite(fd, "2", 1, 5), 1);
        ::close(fd);
    }
    auto rewritten = verify_gmail_file_snapshot(*snapshot);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error(), kGmailStorageNeedsReview);

    // Replaced by another file of the same content under the same name.
    auto fresh = read_gmail_file_snapshot(file.string(), 100);
    // A new snapshot is needed because the first one no longer matches the file, and would fail
    // whatever happened next.
    ASSERT_TRUE(fresh) << fresh.error();
    const fs::path replacement = mail.folder() / "replacement.json";
    write_bytes(replacement, read_file(file));
    fs::rename(replacement, file);
    // The bytes are equal this time, so the refusal rests on the name now leading to a different
    // file.
    EXPECT_FALSE(verify_gmail_file_snapshot(*fresh));
}

// The order matters: the defaults are read through a first lock that ends normally, then a second
// holder throws, and from then on the lock is refused.
TEST(GmailService, StartsEmptyAndItsLockStaysPoisonedAfterAHolderThrew) {
    MailFolderUser mail;
    auto service =
        new_gmail_service(mail.folder().string(), "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|d");
    EXPECT_EQ(service->gmail_folder, mail.folder().string());
    EXPECT_EQ(service->flow_lifetime, std::chrono::seconds(300));
    ASSERT_NE(service->backend, nullptr);
    {
        // The inner block releases the lock before the state is locked again further down; that
        // second lock succeeding shows that a normal release does not poison it.
        auto state = lock_gmail_state(*service);
        ASSERT_TRUE(state);
        EXPECT_FALSE((*state)->pending_flow);
        EXPECT_TRUE((*state)->message_cache.empty() && (*state)->cursor_cache.empty() &&
                    (*state)->attachment_cache.empty());
        EXPECT_EQ((*state)->accounts_generation, 0u);
        EXPECT_TRUE((*state)->connected_account_ids.empty());
        (*state)->accounts_generation = 1;
    }
    // Only the lifetime is set in the parts, and it replaces the default of 300 seconds checked
    // above.
    GmailServiceParts parts;
    parts.flow_lifetime = std::chrono::seconds(2);
    auto shorter = new_gmail_service(mail.folder().string(), std::nullopt, std::move(parts));
    EXPECT_EQ(shorter->flow_lifetime, std::chrono::seconds(2));

    try {
        auto state = lock_gmail_state(*service);
        ASSERT_TRUE(state);
        // Thrown while the guard is still held, so the guard is destroyed during unwinding, and
        // that is what marks the lock as poisoned.
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    // Asked twice, because a refused attempt must not clear the mark and let the next one in.
    for (int i = 0; i < 2; ++i) {
        auto after = lock_gmail_state(*service);
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), "Gmail setup is busy. Try again.");
    }
    EXPECT_TRUE(service->outgoing_mail.lock()) << "outgoing mail's own mutex is apart";
}

} // namespace
} // namespace selka
