/*
 * Runs the profile store against real files in a temporary directory. Helpers build an envelope
 * bound to a device and turn it into the text a good file holds, so tests can plant exact bytes
 * and compare them afterwards. A load returns the state together with a hash of the file it read,
 * or no hash when there was none; a save takes that hash back and goes through only if the file is
 * still the same. Tables cover refused files, changes made between load and save, and re-binding a
 * store to another device.
 */
#include "profile/profile_store.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_state.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kThisDevice = "dev-0123456789abcdef";
constexpr std::string_view kOtherDevice = "dev-fedcba9876543210";

// A state that differs from the initial one, so a load that fell back to it shows.
Json allowed_state(std::uint64_t generation = 4) {
    Json state = initial_profile_state();
    state["permission"] = "ALLOW";
    // Tells the writers apart in the save test: 4 is what was stored first, 9 another writer's
    // state and 7 the one being saved.
    state["generation"] = generation;
    return state;
}

// The checksum is computed from the device's digest and the state as they are now. An edit to the
// state after this call leaves a checksum that no longer fits, while a state broken before it gets
// one that does.
Json envelope_of(const Json& state, std::string_view device = kThisDevice) {
    const std::string machine_id = profile_owner_digest(device);
    return Json{{"schema", kProfileStoreSchema},
                {"machine_id", machine_id},
                {"data", state},
                {"checksum", profile_storage_record(machine_id, state)}};
}

std::string text_of(const Json& envelope) {
    return write_sorted_compact(envelope);
}

// The envelope's text padded with trailing white space to exactly `size` bytes.
std::string padded_to(std::size_t size, std::string_view device = kThisDevice) {
    std::string text = text_of(envelope_of(allowed_state(), device));
    // White space after the value is legal JSON and leaves the checksum alone, so only the file
    // size changes. The size must not be below the text's own length, or resize would cut the
    // JSON.
    text.resize(size, ' ');
    return text;
}

// The members are public because the lambdas of the save table reach them through a reference to
// this base class, which protected access would not allow.
class ProfileStoreTest : public ::testing::Test {
public:
    fs::path store_dir() const { return app_.path() / "local-profile-v1"; }
    fs::path store_file() const { return store_dir() / "profile.json"; }
    std::string app_dir() const { return app_.path().string(); }

    void plant(std::string_view bytes) const {
        if (!fs::exists(store_dir())) test::make_dir(store_dir());
        test::write_file(store_file(), bytes);
    }

    // An absent file is nullopt rather than empty text, so comparing before and after also notices
    // a file created or removed.
    std::optional<std::string> stored() const {
        if (!fs::exists(store_file())) return std::nullopt;
        return test::read_file(store_file());
    }

    ProfileResult<LoadedProfile> load(std::string_view device = kThisDevice) const {
        auto store = open_profile_store(app_dir());
        if (!store) return tl::make_unexpected(store.error());
        return load_profile_state(*store, profile_owner_digest(device));
    }

    test::TempDir app_{"selka-profile-store"};
};

TEST_F(ProfileStoreTest, FirstOpenMakesTheFolderAndLockButNoFile) {
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(json_equal(loaded->state.get(), initial_profile_state()));
    EXPECT_FALSE(loaded->file_sha256);
    EXPECT_EQ(test::permissions_of(store_dir()), 0700u);
    EXPECT_EQ(test::permissions_of(store_dir() / ".profile.lock"), 0600u);
    EXPECT_FALSE(fs::exists(store_file()));
    EXPECT_EQ(open_profile_store((app_.path() / "absent").string()).error(), "UNSAFE_ROOT");
    EXPECT_FALSE(fs::exists(app_.path() / "absent")) << "the data directory is never made here";
}

struct FileCase {
    std::string name;
    std::function<std::string()> bytes;
    std::string code; // empty: the file loads as the allowed state
};

TEST_F(ProfileStoreTest, LoadsOnlyAFileBoundToThisDevice) {
    const FileCase cases[] = {
        {"bound here", [] { return text_of(envelope_of(allowed_state())); }, ""},
        {"at the size bound", [] { return padded_to(kProfileStoreBound); }, ""},
        {"one byte past the bound", [] { return padded_to(kProfileStoreBound + 1); }, "STORE_LIMIT"},
        {"copied from another device", [] { return text_of(envelope_of(allowed_state(), kOtherDevice)); },
         "STORE_BINDING_INVALID"},
        {"data edited without its checksum",
         [] {
             // The checksum was made for generation 4 and is not renewed, so generation 5 no
             // longer matches it.
             Json envelope = envelope_of(allowed_state());
             envelope["data"]["generation"] = 5;
             return text_of(envelope);
         },
         "STORE_BINDING_INVALID"},
        {"another schema",
         [] {
             // The checksum is not computed from the schema, so it still fits and the schema has
             // to be compared by itself.
             Json envelope = envelope_of(allowed_state());
             envelope["schema"] = "ormin.selka.local-profile-store.v2";
             return text_of(envelope);
         },
         "STORE_BINDING_INVALID"},
        {"a fifth key",
         [] {
             Json envelope = envelope_of(allowed_state());
             envelope["note"] = "x";
             return text_of(envelope);
         },
         "UNKNOWN_OR_MISSING_FIELD"},
        {"an array", [] { return std::string("[]"); }, "OBJECT_REQUIRED"},
        {"truncated", [] { return text_of(envelope_of(allowed_state())).substr(0, 40); }, "STORE_CORRUPT"},
        {"a state that breaks a rule",
         [] {
             // Broken before the envelope is built, so binding and checksum fit and only the state
             // rules can refuse it.
             Json state = allowed_state();
             state["permission"] = "MAYBE";
             return text_of(envelope_of(state));
         },
         "STATE_INVALID"},
    };
    for (const FileCase& c : cases) {
        const std::string bytes = c.bytes();
        plant(bytes);
        auto loaded = load();
        if (c.code.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
            EXPECT_TRUE(json_equal(loaded->state.get(), allowed_state())) << c.name;
            // The hash is taken over the raw bytes: at the size bound it includes the padding, not
            // just the JSON.
            EXPECT_EQ(loaded->file_sha256, wire_sha256_hex(bytes)) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), c.code) << c.name;
        }
        EXPECT_EQ(stored(), bytes) << c.name << ": the file is left byte for byte";
    }
}

TEST_F(ProfileStoreTest, RefusesADirectoryAtTheFileName) {
    fs::create_directories(store_file());
    // The call above also made the parent, with default permissions. Narrowing it to the owner, as
    // the store does for a folder it makes, leaves the directory at the file name as the thing to
    // refuse.
    fs::permissions(store_dir(), fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(load().error(), "UNSAFE_FILE");
}

struct ChangeCase {
    std::string name;
    std::optional<std::string> before_load;
    std::function<void(ProfileStoreTest&)> between; // what another writer does meanwhile
    std::string code;                               // empty: the save goes through
};

TEST_F(ProfileStoreTest, SavesOnlyOverTheFileTheLoadSaw) {
    const std::string first = text_of(envelope_of(allowed_state()));
    const std::string other = text_of(envelope_of(allowed_state(9)));
    const ChangeCase cases[] = {
        {"no file, nothing changed", std::nullopt, [](ProfileStoreTest&) {}, ""},
        {"a file, nothing changed", first, [](ProfileStoreTest&) {}, ""},
        {"deleted after the load", first, [](ProfileStoreTest& t) { fs::remove(t.store_file()); },
         "FILE_CHANGED"},
        {"created after a load that found none", std::nullopt,
         [&other](ProfileStoreTest& t) { t.plant(other); }, "FILE_CHANGED"},
        {"replaced after the load", first, [&other](ProfileStoreTest& t) { t.plant(other); }, "FILE_CHANGED"},
    };
    for (const ChangeCase& c : cases) {
        // Removes the lock as well as the file, so each row starts as on a first run; it comes
        // before the open, which makes the folder again.
        fs::remove_all(store_dir());
        if (c.before_load) plant(*c.before_load);
        auto store = open_profile_store(app_dir());
        ASSERT_TRUE(store) << c.name;
        const std::string machine_id = profile_owner_digest(kThisDevice);
        auto loaded = load_profile_state(*store, machine_id);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        c.between(*this);
        // Taken after the other writer has acted. For the deleted file this is nullopt, so a
        // refused save must not bring the file back either.
        const auto before_save = stored();
        // The hash ties the save to the load. In the replaced row it is that of the generation 4
        // text while the file holds generation 9, hence FILE_CHANGED; after a load that found
        // nothing it is nullopt, and a file that has since appeared is refused too.
        auto saved = save_profile_state(*store, machine_id, allowed_state(7), loaded->file_sha256);
        if (c.code.empty()) {
            ASSERT_TRUE(saved) << c.name << ": " << saved.error();
            EXPECT_EQ(stored(), text_of(envelope_of(allowed_state(7)))) << c.name;
            EXPECT_EQ(test::permissions_of(store_file()), 0600u) << c.name;
        } else {
            ASSERT_FALSE(saved) << c.name;
            EXPECT_EQ(saved.error(), c.code) << c.name;
            EXPECT_EQ(stored(), before_save) << c.name << ": the other writer's file stays";
        }
    }
}

TEST_F(ProfileStoreTest, SavingTheSameStateTwiceGivesTheSameBytes) {
    auto store = open_profile_store(app_dir());
    ASSERT_TRUE(store);
    const std::string machine_id = profile_owner_digest(kThisDevice);
    ASSERT_TRUE(save_profile_state(*store, machine_id, allowed_state(), std::nullopt));
    const std::string first = *stored();
    auto loaded = load_profile_state(*store, machine_id);
    ASSERT_TRUE(loaded);
    // The file now exists, so this save has to pass the hash from the load, where the first one
    // passed nullopt.
    ASSERT_TRUE(save_profile_state(*store, machine_id, loaded->state.get(), loaded->file_sha256));
    EXPECT_EQ(*stored(), first);
    EXPECT_EQ(first.rfind("{\"checksum\":", 0), 0u) << "compact, keys in byte order";
}

struct MigrationCase {
    std::string name;
    std::string bytes;
    std::string_view source_device;
    std::string code; // empty: re-bound
};

TEST_F(ProfileStoreTest, MigrationRebindsAStoreOfTheOtherDevice) {
    const std::string bound_to_a = text_of(envelope_of(allowed_state(), kOtherDevice));
    const MigrationCase cases[] = {
        {"from its own device", bound_to_a, kOtherDevice, ""},
        {"at the size bound", padded_to(kProfileStoreBound, kOtherDevice), kOtherDevice, ""},
        {"past the size bound", padded_to(kProfileStoreBound + 1, kOtherDevice), kOtherDevice, "STORE_LIMIT"},
        {"named with the wrong source device", bound_to_a, kThisDevice, "STORE_BINDING_INVALID"},
        {"not JSON", "{\"checksum\"", kOtherDevice, "STORE_CORRUPT"},
        {"an array", "[1]", kOtherDevice, "OBJECT_REQUIRED"},
    };
    for (const MigrationCase& c : cases) {
        auto rebound = check_profile_store_for_migration(c.bytes, c.source_device, kThisDevice);
        if (!c.code.empty()) {
            ASSERT_FALSE(rebound) << c.name;
            EXPECT_EQ(rebound.error(), c.code) << c.name;
            continue;
        }
        ASSERT_TRUE(rebound) << c.name << ": " << rebound.error();
        // Both passing rows expect the same compact text, so the padding of the file at the size
        // bound is gone after re-binding.
        EXPECT_EQ(*rebound, text_of(envelope_of(allowed_state(), kThisDevice))) << c.name;
        plant(*rebound);
        EXPECT_TRUE(load(kThisDevice)) << c.name << ": loads with the target device";
        // The binding moves and is not shared: the device the store came from can no longer load
        // the result.
        EXPECT_EQ(load(kOtherDevice).error(), "STORE_BINDING_INVALID") << c.name;
    }
}

} // namespace
} // namespace selka
