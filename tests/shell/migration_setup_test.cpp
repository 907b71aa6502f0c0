// The edition migration as the setup step runs it, in the application's own layout:
// the data directory under the roaming folder and the records under the local one. A
// Tamber data directory beside ours holds the migration for the native binding, at every
// start, and start-up goes on; without one nothing is written.
#include "shell/setup.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "onboarding/migration_world.hpp"
#include "onboarding/source_tree.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

TEST(MigrationAtStartUp, HoldsTheMigrationWhenATamberDataDirectoryIsThereAndStartsEitherWay) {
    struct Case {
        std::string name;
        bool tamber;
        std::optional<Json> receipt;
    };
    Json held = {{"schema", "SELKA_CHANNEL_MIGRATION_V2"},
                 {"status", "RECOVERY_REQUIRED"},
                 {"from", "org.ormin.selka.tamber"},
                 {"to", "org.ormin.selka.sprig"},
                 {"files", 0},
                 {"phases", Json::array()},
                 {"rebind", Json::object()},
                 {"recovery_reason", "WINDOWS_ARCHIVE_ROOT_REQUIRES_NATIVE_BINDING"}};
    const Case cases[] = {
        {"no Tamber data directory", false, std::nullopt},
        {"a Tamber data directory", true, held},
    };
    for (const Case& c : cases) {
        test::IsolatedUser user("selka-migration-start");
        user.env().unset("SELKA_LOCAL_RECORDS_STORE");
        const test::MigrationWorld world{user.root()};
        if (c.tamber) test::plant_tamber(world);
        const test::TreeSnapshot source_before = test::snapshot_tree(world.source_dir());
        const test::TreeSnapshot state_before = test::snapshot_tree(world.source_state_dir());

        for (const char* start : {"first start", "next start"}) {
            shell::StateRegistry registry;
            auto prepared = prepare_managed_state(registry, world.data_dir());
            ASSERT_TRUE(prepared) << c.name << ", " << start << ": " << prepared.error();
            ASSERT_EQ(fs::exists(world.receipt()), c.receipt.has_value()) << c.name << ", " << start;
            if (c.receipt) {
                auto stored = read_json(test::read_file(world.receipt()));
                ASSERT_TRUE(stored) << c.name;
                EXPECT_TRUE(json_equal(*stored, *c.receipt))
                    << c.name << ", " << start << ": " << stored->dump();
            }
            EXPECT_FALSE(fs::exists(world.marker())) << c.name << ", " << start;
            EXPECT_FALSE(fs::exists(world.data_dir() / "notes.txt")) << c.name << ", " << start;
            EXPECT_EQ(test::tree_changes(source_before, test::snapshot_tree(world.source_dir())), "")
                << c.name;
            EXPECT_EQ(test::tree_changes(state_before, test::snapshot_tree(world.source_state_dir())), "")
                << c.name;
        }
    }
}

} // namespace
} // namespace selka
