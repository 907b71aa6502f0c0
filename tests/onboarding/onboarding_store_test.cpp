/*
 * Runs the onboarding store on real files in a temporary application directory. The normal path is
 * to lock the root, load the state under that guard, and replace the file by handing back the
 * snapshot from the load. A stored envelope ties the state to a machine id and a checksum, so the
 * tests plant envelopes that are padded, edited or made for another device and compare the
 * resulting codes. They also cover file modes, the size bound, moving a record to another device,
 * and a file that changes between load and save.
 */
#include "onboarding/onboarding_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kThisDevice = "dev-0123456789abcdef";
constexpr std::string_view kOtherDevice = "dev-fedcba9876543210";

// The mask drops the file type but keeps the set-id and sticky bits, so a stray one fails the
// comparison too. A path that cannot be read gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// An application data directory with the onboarding folder in it, and the store file
// as another writer (or an earlier version) leaves it.
class OnboardingStore : public ::testing::Test {
protected:
    fs::path store_dir() const { return app_.path() / "onboarding-v1"; }
    fs::path store_file() const { return store_dir() / "preferences.json"; }
    std::string app_dir() const { return app_.path().string(); }

    // Sets the modes explicitly because those of new files depend on the umask; a refusal then
    // comes from the bytes and not from the permissions.
    void plant(std::string_view bytes) const {
        fs::create_directories(store_dir());
        fs::permissions(store_dir(), fs::perms::owner_all, fs::perm_options::replace);
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before anything reads the file.
        std::ofstream(store_file(), std::ios::binary | std::ios::trunc) << bytes;
        fs::permissions(store_file(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    // Holds the guard across the load and passes on the first error. The snapshot is dropped, so
    // tests that save afterwards make the two calls themselves.
    OnboardingResult<Json> load(std::string_view device = kThisDevice) const {
        auto guard = lock_onboarding_root(app_dir());
        if (!guard) return tl::make_unexpected(guard.error());
        auto loaded = load_onboarding_state(*guard, onboarding_machine_id(device));
        if (!loaded) return tl::make_unexpected(loaded.error());
        return loaded->state.get();
    }

    // GoogleTest builds a new fixture object for each test, so each gets its own directory.
    test::TempDir app_{"selka-onboarding"};
};

// value() throws if encoding fails, which ends the test instead of letting it go on with a useless
// text.
std::string envelope_of(const Json& state, std::string_view device = kThisDevice) {
    return encode_onboarding_store(onboarding_machine_id(device), state).value();
}

TEST_F(OnboardingStore, FreshLoadMakesTheFolderAndLockButNoFile) {
    auto guard = lock_onboarding_root(app_dir());
    ASSERT_TRUE(guard);
    auto loaded = load_onboarding_state(*guard, onboarding_machine_id(kThisDevice));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(json_equal(loaded->state.get(), default_onboarding_state()));
    // An empty snapshot records that there was no file; a later save uses it to notice one created
    // since.
    EXPECT_FALSE(loaded->snapshot);
    EXPECT_EQ(mode_of(store_dir()), 0700u);
    EXPECT_EQ(mode_of(store_dir() / ".onboarding.lock"), 0600u);
    EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(OnboardingStore, RefusesAMissingOrForeignRoot) {
    EXPECT_EQ(lock_onboarding_root((app_.path() / "absent").string()).error(), "UNSAFE_ROOT");
    // Adds a single group bit to the owner's, which is enough for the root to be refused.
    fs::permissions(app_.path(), fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
    EXPECT_EQ(lock_onboarding_root(app_dir()).error(), "UNSAFE_ROOT");
}

struct FileCase {
    std::string name;
    std::string bytes;
    std::string code; // empty: loads
};

TEST_F(OnboardingStore, ReadsOnlyWellBoundFilesWithinTheBound) {
    const std::string good = envelope_of(default_onboarding_state());
    std::string edited = good;
    // Swaps seven bytes for seven, so the text remains valid JSON of the same length and only the
    // checksum can reveal the edit. If "Selka" were not in the default state, replace would throw
    // on the failed find.
    edited.replace(edited.find("\"Selka\""), 7, "\"Selkb\"");
    // JSON allows blanks after the value, so padding changes the size without touching the
    // content: the first row is exactly kOnboardingStoreBound bytes long, the second one more.
    const FileCase cases[] = {
        {"bound exactly", good + std::string(kOnboardingStoreBound - good.size(), ' '), ""},
        {"one byte over", good + std::string(kOnboardingStoreBound + 1 - good.size(), ' '), "STORE_LIMIT"},
        {"empty object", "{}", "UNKNOWN_OR_MISSING_FIELD"},
        {"array", "[]", "OBJECT_REQUIRED"},
        {"trailing text", good + " x", "STORE_CORRUPT"},
        {"not json", "preferences", "STORE_CORRUPT"},
        {"another device", envelope_of(default_onboarding_state(), kOtherDevice), "STORE_BINDING_INVALID"},
        {"one character of data edited", edited, "STORE_BINDING_INVALID"},
    };
    for (const auto& c : cases) {
        plant(c.bytes);
        const auto loaded = load();
        EXPECT_EQ(loaded ? "" : std::string(loaded.error()), c.code) << c.name;
        EXPECT_EQ(test::read_file(store_file()), c.bytes) << c.name << ": the file is left as it was";
    }
}

TEST_F(OnboardingStore, RebindsAnotherInstallationsRecord) {
    Json state = default_onboarding_state();
    state["phase"] = "intelligence";
    state["sub"] = "I-07";
    // Written by an earlier version: a screen since split, and without the later keys.
    state["preferences"].erase("interests");
    // The checksum is computed over the old state and the other device's id, so the envelope
    // agrees with itself and the refusal below is about the device.
    const std::string foreign = write_sorted_compact(
        Json{{"schema", kOnboardingStoreSchema},
             {"machine_id", onboarding_machine_id(kOtherDevice)},
             {"data", state},
             {"checksum", onboarding_store_checksum(onboarding_machine_id(kOtherDevice), state)}});
    plant(foreign);
    EXPECT_EQ(load().error(), "STORE_BINDING_INVALID");

    // The device named as the origin must match the record; naming this device for a foreign
    // record is refused.
    EXPECT_EQ(rebind_onboarding_store(foreign, kThisDevice, kThisDevice).error(), "STORE_BINDING_INVALID");
    auto rebound = rebind_onboarding_store(foreign, kOtherDevice, kThisDevice);
    ASSERT_TRUE(rebound) << rebound.error();
    // The rebind hands back the text of a new envelope, and the test puts it in place itself.
    plant(*rebound);
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)["sub"], "I-07A");
    EXPECT_EQ((*loaded)["preferences"]["interests"], Json::array());
}

// A record whose envelope is just under the bound and grows past it when brought up to
// date: the re-bound file would be refused by every later read, so it is not made.
TEST_F(OnboardingStore, RebindRefusesARecordThatGrowsPastTheBound) {
    auto state_with = [](std::size_t sources) {
        Json state = default_onboarding_state();
        for (const char* key :
             {"profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"})
            state["preferences"].erase(key);
        for (std::size_t i = 0; i < sources; ++i) {
            // Counting from 1,000,000 keeps the ids equally long, so every further source adds the
            // same number of bytes.
            const std::string id = "s" + std::to_string(1'000'000 + i);
            state["preferences"]["sources"].push_back(
                Json{{"id", id}, {"provider", "Local"}, {"label", "x"}});
        }
        return write_sorted_compact(
            Json{{"schema", kOnboardingStoreSchema},
                 {"machine_id", onboarding_machine_id(kOtherDevice)},
                 {"data", state},
                 {"checksum", onboarding_store_checksum(onboarding_machine_id(kOtherDevice), state)}});
    };
    const std::size_t base = state_with(0).size();
    // Taken between one and two sources so that the separating comma is included.
    const std::size_t per_source = state_with(2).size() - state_with(1).size();
    // Fills the envelope up to at least 40 bytes below the bound, less room than the six missing
    // members need. With a bound of 1000, a base of 300 and 50 per source, 660 / 50 gives 13
    // sources and 949 bytes, as the first source has no comma.
    const std::size_t sources = (kOnboardingStoreBound - 40 - base) / per_source;
    const std::string near_bound = state_with(sources);
    // Makes sure the input itself fits, so that the STORE_LIMIT below comes from the growth.
    ASSERT_LE(near_bound.size(), kOnboardingStoreBound);
    EXPECT_EQ(rebind_onboarding_store(near_bound, kOtherDevice, kThisDevice).error(), "STORE_LIMIT");
    // Here the input is already too long before any upgrade.
    EXPECT_EQ(rebind_onboarding_store(near_bound + std::string(kOnboardingStoreBound, ' '), kOtherDevice,
                                      kThisDevice)
                  .error(),
              "STORE_LIMIT");
}

TEST_F(OnboardingStore, SaveRefusesAFileChangedSinceTheLoad) {
    struct Case {
        std::string_view name;
        std::optional<std::string> at_load; // nullopt: no file
        std::string meanwhile;
    };
    Json other = default_onboarding_state();
    other["generation"] = 5U;
    const Case cases[] = {
        {"replaced meanwhile", envelope_of(default_onboarding_state()), envelope_of(other)},
        {"created meanwhile", std::nullopt, envelope_of(other)},
    };
    for (const auto& c : cases) {
        // Clears the file left by the previous row. In the first round there is nothing to remove,
        // which is not an error.
        fs::remove(store_file());
        if (c.at_load) plant(*c.at_load);
        auto guard = lock_onboarding_root(app_dir());
        ASSERT_TRUE(guard) << c.name;
        auto loaded = load_onboarding_state(*guard, onboarding_machine_id(kThisDevice));
        ASSERT_TRUE(loaded) << c.name;
        // Written without asking for the lock, as a writer that ignores it would. In the first row
        // the snapshot describes the older file, in the second it is empty.
        plant(c.meanwhile);
        Json changed = loaded->state.get();
        changed["generation"] = 1U;
        EXPECT_EQ(
            replace_preferences_file(*guard, onboarding_machine_id(kThisDevice), changed, loaded->snapshot)
                .error(),
            "FILE_CHANGED")
            << c.name;
        EXPECT_EQ(test::read_file(store_file()), c.meanwhile) << c.name << ": the other writer's file stays";
    }
}

TEST_F(OnboardingStore, SavesOwnerOnlyAndRefusesAnOversizedRecordBeforeWriting) {
    auto guard = lock_onboarding_root(app_dir());
    ASSERT_TRUE(guard);
    Json big = default_onboarding_state();
    // This one member is as long as the whole bound, so the envelope around it must exceed it.
    big["preferences"]["location"] = std::string(kOnboardingStoreBound, 'a');
    EXPECT_EQ(replace_preferences_file(*guard, onboarding_machine_id(kThisDevice), big, std::nullopt).error(),
              "STORE_LIMIT");
    EXPECT_FALSE(fs::exists(store_file()));

    // Passing nullopt states that no file is expected, which holds because the refused save left
    // none.
    ASSERT_TRUE(replace_preferences_file(*guard, onboarding_machine_id(kThisDevice),
                                         default_onboarding_state(), std::nullopt));
    EXPECT_EQ(mode_of(store_file()), 0600u);
    EXPECT_EQ(test::read_file(store_file()), envelope_of(default_onboarding_state()));
}

} // namespace
} // namespace selka
