// The real setup stage over planted routing store files: what it registers in
// RoutingStores, and pairing elsewhere and back again across restarts.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "edition/twin_home.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "routing_fixtures.hpp"
#include "shell/setup.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Runs the setup stage repeatedly for one IsolatedUser, so that each run stands for a restart.
// start() builds a fresh registry, runs prepare_managed_state and copies what it finds in
// RoutingStores into a plain Registered value; pair_with() changes the stored identity between
// runs. The first start has to come before any planting, because the planted files must carry the
// binding it returns. The cases then share one directory and depend on their order: the last one
// expects the stores that the second one left behind.
fs::path app_data_dir(const test::IsolatedUser& user) {
    return user.config_home() / "org.ormin.selka.sprig";
}

// Gives the stored identity a Manor id (or none), as a finished pairing would.
void pair_with(const fs::path& data_dir, std::optional<std::string> manor_id) {
    auto client = ensure_device_identity(data_dir.string());
    ASSERT_TRUE(client) << client.error().display();
    // The three Manor fields are set or cleared together, so nullopt leaves nothing of manor-7 in
    // them.
    client->store().manor_url = manor_id ? std::optional<std::string>("http://127.0.0.1:7433") : std::nullopt;
    client->store().manor_id = manor_id;
    client->store().manor_pubkey_b64 = manor_id ? std::optional<std::string>("a2V5") : std::nullopt;
    ASSERT_TRUE(save_device_store(*client));
}

struct Registered {
    std::string binding;
    std::size_t owner_grants = 0;
    std::size_t thread_grants = 0;
    std::size_t turns = 0;
    bool hold = false;
    bool turn_ok = true;
};

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
// preparation gives an empty Registered, whose empty binding stops the test at its first ASSERT.
Registered start(const test::IsolatedUser& user) {
    shell::StateRegistry registry;
    auto prepared = prepare_managed_state(registry, app_data_dir(user));
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
    if (!prepared) return {};
    const RoutingStores& stores = registry.get<RoutingStores>();
    // The lock is held until the return, and the result is made of copies because the registry
    // ends with this call.
    auto state = stores.state->lock();
    EXPECT_TRUE(state);
    // Compares the counter handles, not their counts: a step made through one must be seen through
    // the other.
    EXPECT_EQ(stores.generation, (*state)->generation_counter);
    EXPECT_EQ((*state)->store_dir, registry.get<TwinLocal>().route_receipts_dir);
    return Registered{(*state)->binding,      (*state)->owner.grants.size(), (*state)->threads.grants.size(),
                      (*state)->turns.size(), (*state)->store_hold,          (*state)->turn_store_ok};
}

TEST(RoutingStoresAtStartUp, RegisterThePlantedStoresWithTheirHoldsAndKeepThemAcrossPairings) {
    test::IsolatedUser user;
    const Registered first = start(user);
    ASSERT_FALSE(first.binding.empty());
    // Has to be the directory that setup itself uses; planted anywhere else, the files would go
    // unread and all counts would be 0.
    const std::string dir = user.data_home() / "state" / "ormin-selka" / "sprig" / "route-receipts";
    const std::string& b = first.binding;

    // Two owner grants, one of them PENDING. That one is enough for the hold, though both are
    // loaded.
    test::plant(dir, kOwnerFileName,
                serialize_owner_file(test::owner_file(
                    b, {test::forever_proof(b), test::forever_proof(b, kStatusPending, "g2")})));
    test::plant(dir, kThreadFileName,
                serialize_thread_file(test::thread_file(b, {test::thread_grant(b, "t-1")})));
    test::plant(dir, kTurnFileName,
                test::turn_file_json(b, {test::frozen_turn(b, "m-1"), test::frozen_turn(b, "m-2")}));

    struct Case {
        const char* name;
        std::optional<std::string> manor_id;
        Registered expected;
    };
    const Case cases[] = {
        {"the planted stores, held for the pending grant", std::nullopt, {b, 2, 1, 2, true, true}},
        {"paired elsewhere: the stores start empty", "manor-7", {"", 0, 0, 0, false, true}},
        {"paired back: the stores come back as they were", std::nullopt, {b, 2, 1, 2, true, true}},
    };
    for (const auto& c : cases) {
        pair_with(app_data_dir(user), c.manor_id);
        const Registered got = start(user);
        // The binding under manor-7 is not known beforehand, so an empty expected binding means
        // any binding other than the first.
        if (!c.expected.binding.empty())
            EXPECT_EQ(got.binding, c.expected.binding) << c.name;
        else
            EXPECT_NE(got.binding, b) << c.name;
        EXPECT_EQ(got.owner_grants, c.expected.owner_grants) << c.name;
        EXPECT_EQ(got.thread_grants, c.expected.thread_grants) << c.name;
        EXPECT_EQ(got.turns, c.expected.turns) << c.name;
        EXPECT_EQ(got.hold, c.expected.hold) << c.name;
        EXPECT_EQ(got.turn_ok, c.expected.turn_ok) << c.name;
    }
}

} // namespace
} // namespace selka
