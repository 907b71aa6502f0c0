#pragma once

// The routing commands' world: the hub world's device paired with a stand-in Manor (a
// real process on an ephemeral loopback port), and the routing stores of that pairing
// in a throwaway owner-only directory, registered with the world's application; and a
// test fixture that calls the routing commands in it as the page does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/pairing.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "shell/owner_bindings.hpp"

namespace selka::test {

struct PairedRouting {
    std::string binding;
    std::string journal_id; // the current thread's id, as the Manor names it
    std::filesystem::path store_dir;
    RoutingStores stores;
};

inline PairedRouting pair_routing(HubWorld& world, ManorStandin& manor) {
    PairedRouting paired;
    {
        auto guard = world.manor().lock();
        if (!guard) throw std::runtime_error("the hub session is poisoned");
        ManorClient& client = **guard;
        must(start_pairing(client, manor.base_url(), "Test desk", manor.fingerprint()), "start_pairing");
        manor.approve_latest();
        if (must(fetch_pairing_status(client), "fetch_pairing_status") != ManorConnState::Connected)
            throw std::runtime_error("the pairing was not approved");
        paired.binding = build_routing_owner_binding(client);
    }
    paired.journal_id = manor.identity().at("journal_thread_id").get<std::string>();
    paired.store_dir = world.user().root() / "route-receipts";
    std::filesystem::create_directories(paired.store_dir);
    std::filesystem::permissions(paired.store_dir, std::filesystem::perms::owner_all);
    paired.stores = make_routing_stores(load_routing_stores(paired.store_dir.string(), paired.binding, true));
    world.app().state().manage(paired.stores);
    return paired;
}

// The page's routing calls in that world: the answer of each, the stand-in's exchange
// log, and the routing state under its lock.
struct RoutingReplyValue {
    bool resolved = false;
    nlohmann::json value;
};

class PairedRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        manor_.emplace(ManorStandin::start(world_.user().root() / "manor"));
        PairedRouting paired = pair_routing(world_, manor());
        binding_ = paired.binding;
        journal_id_ = paired.journal_id;
        store_dir_ = paired.store_dir;
        stores_ = paired.stores;
        manor().post("reset");
    }

    ManorStandin& manor() { return *manor_; }

    // Whatever the page's call answered: the resolved reply or the rejected record.
    RoutingReplyValue call(std::string command, const nlohmann::json& input, std::string label = "main") {
        Answer answer = world_.call(std::move(command), {{"input", input}}, std::move(label));
        return RoutingReplyValue{answer.resolved, nlohmann::json::parse(answer.json)};
    }
    nlohmann::json reply(std::string command, const nlohmann::json& input) {
        RoutingReplyValue answer = call(command, input);
        EXPECT_TRUE(answer.resolved) << command << ": " << answer.value.dump();
        return answer.value;
    }

    std::uint64_t counter() const { return stores_.generation->load(); }

    template <typename Fn>
    auto with_state(Fn fn) {
        auto guard = stores_.state->lock();
        if (!guard) throw std::runtime_error("the routing state is poisoned");
        return fn(**guard);
    }

    nlohmann::json exchanges() { return manor().get("routing").at("exchanges"); }
    std::vector<std::string> request_kinds() {
        std::vector<std::string> kinds;
        for (const nlohmann::json& exchange : exchanges())
            kinds.push_back(exchange["request"]["schema"]);
        return kinds;
    }

    HubWorld world_;
    std::optional<ManorStandin> manor_;
    std::string binding_;
    std::string journal_id_;
    std::filesystem::path store_dir_;
    RoutingStores stores_;
};

} // namespace selka::test
