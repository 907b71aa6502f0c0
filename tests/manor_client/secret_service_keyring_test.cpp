// The Secret Service backend against a real gnome-keyring. These tests run only under
// tests/support/with-private-keyring.sh (a D-Bus session and keyring of their own): they
// store, replace and delete keyring items, which must never happen in a real session.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/sealed_store.hpp"
#include "platform/base64.hpp"
#include "platform/data_protection.hpp"
#include "platform/secret_service.hpp"
#include "probe_process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnprotectPrefix = "CryptUnprotectData: ";

// Where both editions look for the sealing key; a change here strands every sealed file.
const SecretKey kSealingKeyItem{
    "org.ormin.selka.DataProtectionKey",
    {{"product", "ormin-selka"}, {"purpose", "data-protection-key"}, {"version", "1"}}};

using test::span_of;

std::string text_of(const SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

fs::path key_file_under(const fs::path& local_data) {
    return local_data / "ormin-selka" / "data-protection" / "key";
}

// Each test starts with no sealing key in the keyring and its own local data folder, so
// a key file can only come from the test itself.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("SELKA_PRIVATE_KEYRING") == nullptr)
            GTEST_FAIL()
                << "run through tests/support/with-private-keyring.sh; this test changes the keyring";
        test::IsolatedUser::make_private_dir(data_home());
        env_.set("XDG_DATA_HOME", data_home().string());
        auto cleared = secret_clear(kSealingKeyItem);
        ASSERT_TRUE(cleared.has_value()) << "no Secret Service answered: " << cleared.error().message;
        // The process keeps the keys it read; the keyring was emptied under it.
        process_sealing_keys().forget_all();
    }

    fs::path data_home() const { return dir_.path() / "data"; }
    fs::path store_dir() {
        fs::path dir = dir_.path() / "store";
        test::IsolatedUser::make_private_dir(dir);
        return dir;
    }
    fs::path fresh_data_home(std::string_view name) {
        fs::path dir = dir_.path() / std::string(name);
        test::IsolatedUser::make_private_dir(dir);
        return dir;
    }

    test::TempDir dir_{"selka-keyring-test"};
    test::ScopedEnv env_;
};

TEST_F(KeyringTest, SecretsAreStoredFoundReplacedAndClearedByTheirAttributes) {
    const SecretKey item{"org.ormin.selka.Test", {{"case", "round-trip"}, {"n", "1"}}};
    const SecretKey sibling{"org.ormin.selka.Test", {{"case", "round-trip"}, {"n", "2"}}};
    ASSERT_TRUE(secret_clear(item).has_value());
    ASSERT_TRUE(secret_clear(sibling).has_value());

    auto nothing = secret_lookup(item);
    ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(secret_store(item, "Selka test item", "first value").has_value());
    auto found = secret_lookup(item);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, std::optional<std::string>("first value"));
    auto other = secret_lookup(sibling);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value()) << "another attribute value must not find the item";

    ASSERT_TRUE(secret_store(item, "Selka test item", "second välue ✓").has_value());
    EXPECT_EQ(secret_lookup(item).value(), std::optional<std::string>("second välue ✓"));

    auto cleared = secret_clear(item);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    auto cleared_again = secret_clear(item);
    ASSERT_TRUE(cleared_again.has_value());
    EXPECT_FALSE(*cleared_again);
    EXPECT_FALSE(secret_lookup(item).value().has_value());
}

TEST_F(KeyringTest, SealingKeyIsKeptInTheKeyringAndNoKeyFileIsMade) {
    const fs::path file = store_dir() / "record.json";
    ASSERT_TRUE(write_private_store(file.string(), span_of("sealed with the keyring's key")).has_value());

    EXPECT_FALSE(fs::exists(key_file_under(data_home())));
    auto item = secret_lookup(kSealingKeyItem);
    ASSERT_TRUE(item.has_value()) << item.error().message;
    ASSERT_TRUE(item->has_value()) << "the sealing key is not in the keyring";
    auto key = base64_decode(**item);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);

    // Another process finds the key again in the keyring (there is no key file to find)
    // and opens the file.
    test::ProbeRun run = test::run_probe({"unseal", file.string()});
    ASSERT_TRUE(run.succeeded()) << run.describe();
    EXPECT_EQ(run.out, "sealed with the keyring's key");
    EXPECT_FALSE(fs::exists(key_file_under(data_home())));

    // Without the keyring's item no process started afterwards opens it any more; this
    // one read the key once and keeps it, as it keeps what it already opened.
    ASSERT_TRUE(secret_clear(kSealingKeyItem).value());
    test::ProbeRun orphaned = test::run_probe({"unseal", file.string()});
    EXPECT_FALSE(orphaned.succeeded()) << orphaned.describe();
    EXPECT_NE(orphaned.err.find(kUnprotectPrefix), std::string::npos) << orphaned.describe();
    auto kept = read_private_store(file.string());
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(text_of(*kept), "sealed with the keyring's key");
}

// The keyring's key belongs to the user, not to one local data folder: a process whose
// local folder holds nothing yet (emptied, or never used on this account) still opens
// what the key sealed.
TEST_F(KeyringTest, KeyringKeyOpensFilesWhateverTheLocalDataFolderHolds) {
    const fs::path file = store_dir() / "record.json";
    ASSERT_TRUE(write_private_store(file.string(), span_of("keyring sealed")).has_value());

    const fs::path empty_local = fresh_data_home("empty-data");
    env_.set("XDG_DATA_HOME", empty_local.string());
    auto opened = read_private_store(file.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(text_of(*opened), "keyring sealed");

    test::ProbeRun run = test::run_probe({"unseal", file.string()});
    ASSERT_TRUE(run.succeeded()) << run.describe();
    EXPECT_EQ(run.out, "keyring sealed");
    EXPECT_FALSE(fs::exists(key_file_under(empty_local)));
}

// A key file made while no Secret Service answered keeps opening what it sealed once the
// keyring is back; new seals use the keyring's key.
TEST_F(KeyringTest, FileKeyFromAnOutageStillOpensAndTheKeyringKeySeals) {
    const fs::path dir = store_dir();
    const fs::path before_outage = dir / "before.json";
    const fs::path during_outage = dir / "during.json";
    const fs::path after_outage = dir / "after.json";
    ASSERT_TRUE(write_private_store(before_outage.string(), span_of("before")).has_value());
    ASSERT_FALSE(fs::exists(key_file_under(data_home())));

    // A process that cannot reach the bus makes a key file and seals with it.
    auto without_service = [](std::vector<std::string> args) {
        test::ScopedEnv outage;
        outage.set("DBUS_SESSION_BUS_ADDRESS", test::kUnreachableSessionBus);
        return test::run_probe(args);
    };
    test::ProbeRun sealed = without_service({"seal", during_outage.string(), "during"});
    ASSERT_TRUE(sealed.succeeded()) << sealed.describe();
    ASSERT_TRUE(fs::exists(key_file_under(data_home())));

    auto during = read_private_store(during_outage.string());
    ASSERT_TRUE(during.has_value()) << during.error().text();
    EXPECT_EQ(text_of(*during), "during");
    auto before = read_private_store(before_outage.string());
    ASSERT_TRUE(before.has_value()) << before.error().text();
    EXPECT_EQ(text_of(*before), "before");

    ASSERT_TRUE(write_private_store(after_outage.string(), span_of("after")).has_value());
    test::ProbeRun file_key_only = without_service({"unseal", after_outage.string()});
    EXPECT_FALSE(file_key_only.succeeded())
        << "sealed with the key file, not the keyring's key: " << file_key_only.describe();
    EXPECT_TRUE(file_key_only.err.starts_with(kUnprotectPrefix)) << file_key_only.describe();
    test::ProbeRun file_key_opens = without_service({"unseal", during_outage.string()});
    ASSERT_TRUE(file_key_opens.succeeded()) << file_key_opens.describe();
    EXPECT_EQ(file_key_opens.out, "during");
}

// A keyring without any open collection would have to ask the owner to make one; with
// nobody to answer, that prompt would wait for ever. The key goes to the file instead.
TEST(KeyringWithoutCollection, SealingFallsBackToTheKeyFileWithoutAsking) {
    if (std::getenv("SELKA_KEYRING_WITHOUT_LOGIN") == nullptr)
        GTEST_SKIP() << "needs a keyring without login";
    test::TempDir local("selka-keyring-none");
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", local.path().string());
    auto stored = secret_store(kSealingKeyItem, "test", "secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, SecretServiceError::Kind::Unavailable) << stored.error().message;
    auto sealed = dpapi_seal(span_of("payload"));
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_TRUE(fs::is_regular_file(key_file_under(local.path())));
    auto opened = dpapi_unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(text_of(*opened), "payload");
}

} // namespace
} // namespace selka
