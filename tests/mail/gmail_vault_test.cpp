// Refresh records in the credential vault. The suite runs twice: with no Secret Service
// (the owner-only files serve) and under tests/support/with-private-keyring.sh against a
// real gnome-keyring of its own (SELKA_PRIVATE_KEYRING set), where the keyring serves.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "mail/gmail_accounts.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_service.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "platform/secret_service.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::MailFolderUser;

// The place where the refusal test plants an item outside the default collection, to show that a
// matching item found there is not used.
constexpr std::string_view kSessionCollection = "/org/freedesktop/secrets/collection/session";

// Gives a view of the caller's text without copying it, so the text must outlive the call that
// takes the span. A temporary string is fine as an argument, since it lives until the end of the
// full expression, but the span must not be kept after that.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// Copies the bytes into a plain string so that they can be compared and printed. The length comes
// from size(), so a zero byte does not cut the text short.
std::string text_of(const SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The same address gives the same entry each time, because the id is derived from the test client
// and the address alone. Tests rely on this to name one record from several places.
std::string account_entry(std::string_view address) {
    return std::string(kAccountEntryPrefix) + derive_account_id(test::test_registration(), address);
}

// Tests only that the variable is present, so an empty value counts as set too.
bool under_private_keyring() {
    return std::getenv("SELKA_PRIVATE_KEYRING") != nullptr;
}

// Gives each test a throwaway mail folder, a vault access opened on it and the means to look
// behind the vault's back. Tests write through access_, then ask keyring_holds and file_of where
// the record really went, and under_private_keyring tells which of the two to expect. Both helpers
// take the target name that target_of derives from an entry, not the entry itself. The members
// depend on their order of declaration: the bus address is saved first, then the user is made,
// then the vault is opened on that user's folder.
class GmailVault : public ::testing::Test {
protected:
    GmailVault() {
        // The throwaway user points the bus nowhere; under the private keyring the
        // test's own session bus is kept.
        if (bus_) mail_.user().env().set("DBUS_SESSION_BUS_ADDRESS", bus_->c_str());
        // Must come after the bus address is put back, or the clearing would go to a bus that does
        // not answer and the check inside it would fail.
        clear_keyring();
    }
    // The body runs before the members are destroyed, so the throwaway user's environment, with
    // the private bus in it, is still in force while the items are cleared.
    ~GmailVault() override { clear_keyring(); }
    // A reused inode number gives a new folder an old one's targets: every test starts
    // and ends with none of this vault's items in the private keyring.
    void clear_keyring() {
        // bus_ has a value only under the private keyring, so a run without it never tries to
        // clear anything from a keyring. The key names the schema and no attributes, which makes
        // it match items of any target.
        if (bus_) {
            EXPECT_TRUE(secret_clear(SecretKey{std::string(kCredentialSchema), {}}));
        }
    }
    // Runs as the initializer of bus_, before the other members exist, so it must not touch them.
    // It returns a copy because the pointer from getenv may stop being valid once the environment
    // is changed, which happens when mail_ is built.
    std::optional<std::string> saved_bus() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!under_private_keyring() || bus == nullptr) return std::nullopt;
        return std::string(bus);
    }
    fs::path credentials_dir() const { return mail_.user().data_home() / "ormin-selka" / "credentials"; }
    // Only works out the path, so it can be used for a file that does not exist, and for planting
    // one.
    fs::path file_of(std::string_view target) const {
        return credentials_dir() / credential_file_name(target);
    }
    // Derives the name and the binding from the folder behind access_, so the result holds only
    // for that folder. A test that needs the name after a delete or a new folder must take it
    // first.
    VaultTarget target_of(std::string_view entry) {
        auto target = credential_target_name(access_, entry);
        EXPECT_TRUE(target) << target.error();
        return *target;
    }
    // Searches by target alone, so an item that carries further attributes is found too. A search
    // that fails gives false, which lets the same check run where no keyring answers.
    bool keyring_holds(std::string_view target) {
        auto items =
            secret_find_items(SecretKey{std::string(kCredentialSchema), {{"target", std::string(target)}}});
        return items && !items->empty();
    }

    // What the state report says of where the refresh records are kept.
    std::string reported_storage() {
        // Builds a service of its own on the folder instead of using access_, so the answer is
        // what the program would report at this moment.
        auto service = new_gmail_service(mail_.folder().string(), std::nullopt);
        auto report = report_gmail_state(*service);
        EXPECT_TRUE(report) << report.error();
        return report ? (*report)["secure_storage"].get<std::string>() : std::string();
    }

    // Must stay the first member: the MailFolderUser below replaces the bus address in the
    // environment, and after that the real one could no longer be read.
    std::optional<std::string> bus_ = saved_bus();
    MailFolderUser mail_;
    GmailVaultAccess access_{mail_.folder().string(), system_credential_vault()};
};

// The report names the road a record written now takes, which is where it is found.
TEST_F(GmailVault, TheReportNamesWhereARecordIsKept) {
    const std::string entry = account_entry("owner@example.com");
    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("secret")));
    // The place is looked up on disk and the report is then compared with what was found, so the
    // report is held to the real location and not just to the way the suite was started.
    const bool in_file = fs::exists(file_of(target_of(entry).name));
    EXPECT_EQ(in_file, !under_private_keyring());
    EXPECT_EQ(reported_storage(), in_file ? kStorageOwnerFiles : kStorageKeyring);
}

// Follows one entry from absent to written, replaced and deleted, and checks at each stage both
// what the vault answers and where the bytes lie.
TEST_F(GmailVault, WritesReadsAndDeletesAnEntry) {
    const std::string entry = account_entry("owner@example.com");
    // Reading an absent entry is an error and not an empty secret, so a caller cannot mistake a
    // missing record for a blank one.
    auto absent = read_gmail_credential(access_, entry);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), kGmailStorageNeedsReview);
    EXPECT_TRUE(delete_gmail_credential(access_, entry)) << "deleting an absent entry succeeds";

    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("first secret")));
    auto read = read_gmail_credential(access_, entry);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(text_of(*read), "first secret");
    // A second write to the same entry replaces the first value, and neither write needs a delete
    // before it.
    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("second secret")));
    EXPECT_EQ(text_of(*read_gmail_credential(access_, entry)), "second secret");

    const VaultTarget target = target_of(entry);
    EXPECT_EQ(target.name.size(), kVaultTargetLength);
    // Together with the next check this says that the record is in exactly one of the two places:
    // in the keyring and not in a file under the private keyring, and the other way round without
    // it.
    EXPECT_EQ(keyring_holds(target.name), under_private_keyring());
    EXPECT_EQ(fs::exists(file_of(target.name)), !under_private_keyring());

    ASSERT_TRUE(delete_gmail_credential(access_, entry));
    EXPECT_FALSE(read_gmail_credential(access_, entry));
    // Both places are checked, whichever one served, so a copy left behind in either would show.
    EXPECT_FALSE(keyring_holds(target.name));
    EXPECT_FALSE(fs::exists(file_of(target.name)));
    EXPECT_TRUE(delete_gmail_credential(access_, entry));
}

// Each refused entry differs from an accepted one in a single respect: letter case, length, the
// word in the middle or the last character. The account form takes 64 characters after its prefix,
// the probe form 43.
TEST_F(GmailVault, OnlyTheTwoEntryFormsAreNamed) {
    const std::string id_digits(64, 'a');
    const std::string token(43, 'A');
    struct Case {
        std::string entry;
        bool named;
    } cases[] = {
        {"gmail-oauth-v1-gmail-" + id_digits, true},
        {"gmail-oauth-v1-gmail-" + std::string(64, 'A'), false},
        {"gmail-oauth-v1-gmail-" + std::string(63, 'a'), false},
        {"gmail-oauth-v1-other-" + id_digits, false},
        {"gmail-oauth-probe-" + token, true},
        {"gmail-oauth-probe-" + std::string(42, 'A') + "-", true},
        {"gmail-oauth-probe-" + std::string(42, 'A') + "+", false},
        {"gmail-oauth-probe-" + std::string(42, 'A') + "/", false},
        {"gmail-oauth-probe-" + std::string(42, 'A'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto target = credential_target_name(access_, c.entry);
        EXPECT_EQ(target.has_value(), c.named);
        if (!c.named) {
            EXPECT_EQ(target.error(), kGmailStorageNeedsReview);
            // The write must fail with the same error as the naming, which shows that a bad entry
            // is stopped there too and not only when the name is asked for directly.
            EXPECT_EQ(write_gmail_credential(access_, c.entry, bytes_of("x")).error(),
                      kGmailStorageNeedsReview);
        }
    }
}

// There are two limits with different errors. A secret that is empty or has 16,385 bytes gets the
// general error, while one of 16,384 bytes passes that length check and is then refused as too
// large.
TEST_F(GmailVault, SecretsAreBoundedBeforeAndAfterSealing) {
    const std::string entry = account_entry("owner@example.com");
    EXPECT_EQ(write_gmail_credential(access_, entry, {}).error(), kGmailStorageNeedsReview);
    EXPECT_EQ(write_gmail_credential(access_, entry, bytes_of(std::string(16'385, 'x'))).error(),
              kGmailStorageNeedsReview);
    EXPECT_EQ(write_gmail_credential(access_, entry, bytes_of(std::string(16'384, 'x'))).error(),
              kCredentialTooLarge);
    // A refused write must leave no trace, so after three of them the entry still reads as absent.
    EXPECT_FALSE(read_gmail_credential(access_, entry)) << "nothing was stored";
}

// A record belongs to the folder it was written for and not to the folder's path: a new folder at
// the same path gets other target names, and the old record is not found from it.
TEST_F(GmailVault, AnEntryOfARecreatedFolderIsNotFound) {
    const std::string entry = account_entry("owner@example.com");
    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("secret")));
    // Taken while the old folder still exists, since access_ can no longer be relied on for a
    // target once the folder has been replaced.
    const std::string before = target_of(entry).name;
    fs::remove_all(mail_.folder());
    ASSERT_TRUE(check_gmail_storage(mail_.folder().string()));
    // The process keeps its root handle, which no longer verifies; a new process (here a
    // new backend) opens the new folder and finds another target.
    EXPECT_EQ(read_gmail_credential(access_, entry).error(), kGmailStorageNeedsReview);
    GmailVaultAccess fresh(mail_.folder().string(), system_credential_vault());
    auto after = credential_target_name(fresh, entry);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name.size(), kVaultTargetLength);
    EXPECT_NE(after->name, before);
    EXPECT_EQ(read_gmail_credential(fresh, entry).error(), kGmailStorageNeedsReview);
}

// Records this vault never writes: each is refused on reading and left in place by a
// write and a delete.
TEST_F(GmailVault, RecordsOfAnotherShapeAreRefusedAndLeftAlone) {
    const std::string entry = account_entry("owner@example.com");
    const VaultTarget target = target_of(entry);
    // Sealed with the right binding for this target, so the contents are good and each refusal
    // below comes from the record around them.
    auto sealed = seal_gmail_credential(target.binding, bytes_of("planted"));
    ASSERT_TRUE(sealed);
    // Runs all three operations against the planted record and expects the same error from each.
    // It does not look at the record itself, so each case checks afterwards that it is still
    // there.
    const auto expect_refused = [&](const std::string& why) {
        SCOPED_TRACE(why);
        EXPECT_EQ(read_gmail_credential(access_, entry).error(), kGmailStorageNeedsReview);
        EXPECT_EQ(write_gmail_credential(access_, entry, bytes_of("mine")).error(), kGmailStorageNeedsReview);
        EXPECT_EQ(delete_gmail_credential(access_, entry).error(), kGmailStorageNeedsReview);
    };
    if (under_private_keyring()) {
        const SecretKey extra{std::string(kCredentialSchema), {{"target", target.name}, {"extra", "1"}}};
        ASSERT_TRUE(secret_store_bytes(extra, "planted", *sealed));
        expect_refused("an extra attribute");
        EXPECT_TRUE(keyring_holds(target.name));
        // Removes the planted item so that the next case faces only its own. Otherwise a refusal
        // there could still come from the extra attribute.
        ASSERT_TRUE(secret_remove_default_items(extra));

        // This key has exactly the attributes the vault searches by, so the collection is the only
        // thing wrong with the item.
        const SecretKey plain{std::string(kCredentialSchema), {{"target", target.name}}};
        ASSERT_TRUE(secret_store_bytes(plain, "planted", *sealed, kSessionCollection));
        expect_refused("the session collection");
        auto items = secret_find_items(plain);
        ASSERT_TRUE(items);
        // One item means that the refused delete left the planted one and that the refused write
        // did not add a second in the default collection.
        EXPECT_EQ(items->size(), 1u);
    } else {
        // A file holding another target's record under this target's name.
        const std::string other = account_entry("other@example.com");
        // The other record is a real one written by the vault and valid under its own name.
        // Copying it changes nothing but the file name, so the refusal comes from the mismatch
        // between name and contents.
        ASSERT_TRUE(write_gmail_credential(access_, other, bytes_of("other's")));
        fs::copy_file(file_of(target_of(other).name), file_of(target.name));
        expect_refused("a file holding another target");
        // The copy is removed so that the loop below starts with no file under this target's name.
        fs::remove(file_of(target.name));

        // A record carrying an attribute, or kept for the session only.
        for (auto [attributes, persist] : {std::pair{1u, 2u}, std::pair{0u, 1u}}) {
            // Each pass has one thing wrong: the first has an attribute count of 1 with persist 2,
            // the second has no attributes but persist 1. The other fields, the target and the
            // sealed blob fit this entry.
            Json record{{"schema", "SELKA_CREDENTIAL_FILE_V1"},
                        {"type", 1},
                        {"persist", persist},
                        {"attribute_count", attributes},
                        {"target", target.name},
                        {"blob", base64_encode(*sealed)}};
            auto dir = open_custody_dir(credentials_dir().string(), false, CustodyMode::Private);
            ASSERT_TRUE(dir);
            std::string text = write_sorted_compact(record);
            // The second pass writes over the file of the first, which is still there because the
            // refused delete did not remove it.
            ASSERT_TRUE(write_private_store(*dir, credential_file_name(target.name), bytes_of(text)));
            expect_refused("attributes " + std::to_string(attributes) + ", persist " +
                           std::to_string(persist));
            EXPECT_TRUE(fs::exists(file_of(target.name)));
        }
    }
}

// One process connects two accounts (their refresh records through the service's
// backend, then the accounts file); another reads both back.
TEST_F(GmailVault, AnotherProcessReadsTwoAccountsAndTheirRefreshRecords) {
    const std::string folder = mail_.folder().string();
    const auto registration = test::test_registration();
    auto service = new_gmail_service(folder, std::nullopt);
    // Starts with an empty list. The fingerprint comes from the same registration as the ids and
    // the records, and the decoding at the end depends on them agreeing.
    Accounts accounts{std::string(kAccountsSchema), client_fingerprint(registration), {}};
    std::vector<std::string> records;
    for (std::string address : {"one@example.com", "two@example.com"}) {
        const std::string id = derive_account_id(registration, address);
        auto record = encode_refresh_record(registration.client_id, id, address, "1//token-of-" + address);
        ASSERT_TRUE(record);
        // The records go in before the accounts file is written, so the file never lists an
        // account whose refresh record is not stored yet.
        ASSERT_TRUE(
            service->backend->write_credential(std::string(kAccountEntryPrefix) + id, record->view()));
        records.push_back(text_of(*record));
        accounts.accounts.push_back(Account{id, address, "Mail", "PERSONAL", 1'700'000'000});
    }
    auto bytes = encode_gmail_accounts(accounts);
    ASSERT_TRUE(bytes);
    // No digest is passed, as this folder has had no accounts file written before. The callback
    // lets the write go ahead.
    ASSERT_TRUE(
        write_gmail_accounts(folder, *bytes, std::nullopt, [] { return tl::expected<void, std::string>{}; }));

    // The probe loads the file and encodes it again, so equal text shows that the other process
    // accepts the file and also that loading and encoding give back the same bytes.
    EXPECT_EQ(test::run_store_probe({"accounts-read", folder, registration.client_id}), *bytes);
    for (std::size_t i = 0; i < accounts.accounts.size(); ++i) {
        const std::string entry = std::string(kAccountEntryPrefix) + accounts.accounts[i].id;
        const std::string read = test::run_store_probe({"credential-read", folder, entry});
        EXPECT_EQ(read, records[i]);
        // Decodes what the other process printed and not the local copy, so the token is shown to
        // survive the whole way through the vault and the second process.
        auto token = decode_refresh_record(bytes_of(read), registration.client_id, accounts.accounts[i]);
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(*token, "1//token-of-" + accounts.accounts[i].address);
    }
}

// Covers both directions: an entry written here is read by the other process, and one written
// there is read here. The last read uses an access_ that was already in use before the other
// process wrote, so later writes must be visible to it.
TEST_F(GmailVault, AnotherProcessReadsTheEntriesOfTwoAccounts) {
    const std::string folder = mail_.folder().string();
    const std::string one = account_entry("one@example.com");
    const std::string two = account_entry("two@example.com");
    ASSERT_TRUE(write_gmail_credential(access_, one, bytes_of("token-one")));
    EXPECT_EQ(test::run_store_probe({"credential-write", folder, two, "token-two"}), "ok");
    EXPECT_EQ(test::run_store_probe({"credential-read", folder, one}), "token-one");
    EXPECT_EQ(text_of(*read_gmail_credential(access_, two)), "token-two");
}

// The probe writes, reads back and always deletes; a read-back that differs is reported
// over the delete's result.
TEST_F(GmailVault, TheKeyringProbeAlwaysDeletesItsEntry) {
    const std::string entry = std::string(kProbeEntryPrefix) + std::string(43, 'Q');
    const auto passes = [] { return tl::expected<void, std::string>{}; };
    ASSERT_TRUE(check_keyring_entry(access_, entry, passes));
    // After a successful check the entry reads as absent, so the probe leaves nothing behind in
    // the vault.
    EXPECT_FALSE(read_gmail_credential(access_, entry));

    int calls = 0;
    auto overwrites = [&]() -> tl::expected<void, std::string> {
        // Between the write and the read, the entry is changed under the probe.
        if (++calls == 2) {
            EXPECT_TRUE(write_gmail_credential(access_, entry, bytes_of("something else")));
        }
        return {};
    };
    auto differs = check_keyring_entry(access_, entry, overwrites);
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error(), kKeyringNotConfirmed);
    EXPECT_FALSE(read_gmail_credential(access_, entry)) << "deleted all the same";

    // An error from the callback ends the check and comes back unchanged, so a caller can tell its
    // own cancellation from a keyring that failed.
    auto cancelled = check_keyring_entry(access_, entry, [&]() -> tl::expected<void, std::string> {
        return tl::make_unexpected(std::string("cancelled"));
    });
    EXPECT_EQ(cancelled.error(), "cancelled");
}

// Fixes the exact bytes of a refresh record, then changes one thing at a time and expects every
// change to be refused with the same error.
TEST(RefreshRecord, IsWrittenInFieldOrderAndReadOnlyForItsAccount) {
    const auto registration = test::test_registration();
    const std::string address = "owner@example.com";
    const Account account{derive_account_id(registration, address), address, "Mail", "WORK", 1};
    auto encoded = encode_refresh_record(registration.client_id, account.id, address, "1//refresh-token");
    ASSERT_TRUE(encoded);
    const std::string bytes = text_of(*encoded);
    // The whole text is compared, so the order of the six keys and the lack of spaces between them
    // are part of the format. The account's label and kind are not in the record.
    EXPECT_EQ(bytes,
              R"({"schema":"SELKA_GMAIL_REFRESH_V2","scope":"https://www.googleapis.com/auth/gmail.readonly )"
              R"(https://www.googleapis.com/auth/gmail.send","client_fingerprint":")" +
                  client_fingerprint(registration) + R"(","account_id":")" + account.id +
                  R"(","address":"owner@example.com","refresh_token":"1//refresh-token"})");
    auto decoded = decode_refresh_record(encoded->view(), registration.client_id, account);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, "1//refresh-token");

    const Json good = *read_json(bytes);
    // Works on a fresh copy each time, so changes do not add up. The result is written with sorted
    // keys, unlike the encoder's order, and the reader must accept that: the 8,192-byte case at
    // the end passes in this form, so the refusals above it do not come from key order.
    auto changed = [&](const std::function<void(Json&)>& change) {
        Json record = good;
        change(record);
        return write_sorted_compact(record);
    };
    // A second account of the same client. Paired with the unchanged record it shows that a record
    // which is valid in itself is still refused for an account it was not written for.
    const Account other{derive_account_id(registration, "other@example.com"), "other@example.com", "M",
                        "WORK", 1};
    struct Case {
        std::string name;
        std::string bytes;
        Account account;
    } cases[] = {
        {"a seventh key", changed([](Json& r) { r["extra"] = 1; }), account},
        {"no schema", changed([](Json& r) { r.erase("schema"); }), account},
        {"scopes in the other order", changed([](Json& r) {
             r["scope"] =
                 "https://www.googleapis.com/auth/gmail.send https://www.googleapis.com/auth/gmail.readonly";
         }),
         account},
        {"an empty token", changed([](Json& r) { r["refresh_token"] = ""; }), account},
        {"a token with a space", changed([](Json& r) { r["refresh_token"] = "1// token"; }), account},
        {"a token of 8,193 bytes", changed([](Json& r) { r["refresh_token"] = std::string(8'193, 't'); }),
         account},
        {"a number for the token", changed([](Json& r) { r["refresh_token"] = 7; }), account},
        {"another client", changed([](Json& r) { r["client_fingerprint"] = std::string(64, '0'); }), account},
        {"another account of the client", bytes, other},
        {"not JSON", "{", account},
        {"an array", "[]", account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = decode_refresh_record(bytes_of(c.bytes), registration.client_id, c.account);
        ASSERT_FALSE(refused);
        // One error serves for every kind of bad record, so a caller needs no separate handling
        // for damaged, foreign or outdated ones.
        EXPECT_EQ(refused.error(), kReconnectAccount);
    }
    // The upper limit itself is accepted: a token of 8,192 bytes passes here, while 8,193 is
    // refused in the table above.
    auto longest = decode_refresh_record(
        bytes_of(changed([](Json& r) { r["refresh_token"] = std::string(8'192, 't'); })),
        registration.client_id, account);
    EXPECT_TRUE(longest);
}

} // namespace
} // namespace selka

namespace selka {
namespace {

// Only under the private keyring: the keyring's own states.
class GmailKeyring : public GmailVault {
protected:
    // Skipping in SetUp keeps the test body from running. The fixture has been built by then and
    // is still destroyed as usual.
    void SetUp() override {
        if (!under_private_keyring()) GTEST_SKIP() << "needs tests/support/with-private-keyring.sh";
    }
};

// An entry written while no keyring answered stays readable from its file once one does,
// and the next write moves it into the keyring.
TEST_F(GmailKeyring, AKeyringThatAppearsLaterReadsTheFilesAndTakesOverOnTheNextWrite) {
    const std::string folder = mail_.folder().string();
    const std::string entry = account_entry("owner@example.com");
    // The unreachable bus is set for the probe alone. This process keeps its own bus, so the two
    // see the vault with and without a keyring at the same moment.
    EXPECT_EQ(test::run_store_probe({"credential-write", folder, entry, "written-without-keyring"},
                                    std::string("DBUS_SESSION_BUS_ADDRESS=") + test::kUnreachableSessionBus),
              "ok");
    const VaultTarget target = target_of(entry);
    EXPECT_TRUE(fs::exists(file_of(target.name)));
    EXPECT_FALSE(keyring_holds(target.name));
    // The keyring answers here but has no such item, so the read must go on to the file. Reading
    // does not move the record; the write below does.
    EXPECT_EQ(text_of(*read_gmail_credential(access_, entry)), "written-without-keyring");

    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("moved")));
    EXPECT_TRUE(keyring_holds(target.name));
    // The file must go once the keyring has the new value. If it stayed, the old secret would
    // remain on disk and could be read again whenever the keyring did not answer.
    EXPECT_FALSE(fs::exists(file_of(target.name)));
    // Run without a changed environment, so this probe reaches the keyring as well and finds the
    // moved value there.
    EXPECT_EQ(test::run_store_probe({"credential-read", folder, entry}), "moved");
}

// A locked keyring is never unlocked (nothing prompts): the files serve. Run on its own
// (it leaves the keyring locked).
TEST_F(GmailKeyring, LockedKeyringLeavesTheFilesToServeWithoutAPrompt) {
    const std::string entry = account_entry("owner@example.com");
    // Written before the lock, so that this record lies in the keyring and the last check can show
    // that it is out of reach afterwards.
    ASSERT_TRUE(write_gmail_credential(access_, entry, bytes_of("in the keyring")));
    // Lock takes the collection's own path, which the default alias names.
    ASSERT_EQ(
        std::system("path=$(gdbus call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default "
                    "| sed -n \"s/^(objectpath '\\(.*\\)',)$/\\1/p\") && test -n \"$path\" && "
                    "gdbus call --session --dest org.freedesktop.secrets --object-path "
                    "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                    "\"['$path']\" >/dev/null"),
        0);
    EXPECT_EQ(reported_storage(), kStorageOwnerFiles) << "a locked keyring keeps nothing new";
    // A second entry is used so that the first stays only in the keyring. Writing the first one
    // again would give it a file, and the last check would then find that.
    const std::string other = account_entry("other@example.com");
    ASSERT_TRUE(write_gmail_credential(access_, other, bytes_of("in a file")));
    EXPECT_TRUE(fs::exists(file_of(target_of(other).name)));
    EXPECT_EQ(text_of(*read_gmail_credential(access_, other)), "in a file");
    // The locked item is not reached; this entry's file does not exist.
    EXPECT_EQ(read_gmail_credential(access_, entry).error(), kGmailStorageNeedsReview);
}

} // namespace
} // namespace selka
