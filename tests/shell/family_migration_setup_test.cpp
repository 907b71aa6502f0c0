// The family store in the edition migration, with the seams the setup step hands it: the
// other edition's "family.json", bound to its own device, comes over re-bound to this
// device with its generation; a damaged one is recorded "binding_refused" and nothing is
// written. Both editions' trees are planted on the copy road, with the typed records job
// scripted.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "onboarding/migration_world.hpp"
#include "onboarding/source_tree.hpp"
#include "platform/json_full.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

TEST(FamilyMigrationAtStartUp, BringsTheOtherEditionsStoreOverReBoundOrRefusesIt) {
    Json tamber_state = default_family_state();
    tamber_state["generation"] = 7;
    tamber_state["events"] = Json::array({Json{{"id", "family-work-1"}, {"title", "Recital"}}});
    const auto bound_to = [&](std::string_view device) {
        return write_sorted_compact(Json{{"data", tamber_state}, {"owner", family_owner_digest(device)}});
    };
    struct Case {
        std::string name;
        // The other edition's file, given its device id and ours.
        std::function<std::string(std::string_view tamber, std::string_view ours)> bytes;
        std::string recorded;
    };
    const Case cases[] = {
        {"bound to the other edition's device", [&](auto tamber, auto) { return bound_to(tamber); },
         "imported"},
        {"not JSON", [](auto, auto) { return std::string("{\"data\":"); }, "binding_refused"},
        {"bound to this device instead", [&](auto, auto ours) { return bound_to(ours); }, "binding_refused"},
    };
    for (const Case& c : cases) {
        test::IsolatedUser user("selka-family-migration");
        user.env().unset("SELKA_LOCAL_RECORDS_STORE");
        const test::MigrationWorld world{user.root()};
        const std::string this_device = test::plant_this_edition(world);
        const std::string tamber_device = test::plant_tamber(world);
        const std::string bytes = c.bytes(tamber_device, this_device);
        test::write_file(world.source_dir() / "family.json", bytes);
        const test::TreeSnapshot source_before = test::snapshot_tree(world.source_dir());

        ChannelMigrationSeams seams = start_up_migration_seams();
        test::ScriptedTypedJob{}.install(seams.peers);
        auto migrated = run_channel_migration(world.data_dir().string(), world.home(), this_device,
                                              world.root.string(), seams);
        ASSERT_TRUE(migrated) << c.name << ": " << migrated.error();

        auto receipt = read_json(test::read_file(world.receipt()));
        ASSERT_TRUE(receipt) << c.name;
        EXPECT_TRUE(json_equal(member_or_null(member_or_null(*receipt, "rebind"), "family"), c.recorded))
            << c.name << ": " << receipt->dump();
        EXPECT_EQ(test::tree_changes(source_before, test::snapshot_tree(world.source_dir())), "") << c.name;

        const fs::path ours = world.data_dir() / "family.json";
        if (c.recorded != "imported") {
            EXPECT_FALSE(fs::exists(ours)) << c.name;
            continue;
        }
        auto store = open_family_store(world.data_dir().string());
        ASSERT_TRUE(store) << c.name;
        auto loaded = load_family_state(*store, this_device);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_TRUE(json_equal(*loaded, tamber_state)) << c.name << ": " << loaded->dump();
        auto as_tamber = load_family_state(*store, tamber_device);
        ASSERT_FALSE(as_tamber) << c.name;
        EXPECT_EQ(as_tamber.error(), "FAMILY_OWNER_OR_SCHEMA") << c.name;
    }
}

} // namespace
} // namespace selka
