#pragma once

// The routing state as start-up registers it: the stores of the edition's
// route-receipts directory, tied to this device and its Manor by the routing owner
// binding, and the routing generation counter that session end and the consent commands
// move forward.
//
// The routing stores themselves (consents, leases, the turn ledger, receipts) are read
// by conversation routing; until it is part of the application the state carries only
// where they live and whose they are, and reads nothing.

#include <memory>
#include <string>
#include <string_view>

#include "command/managed_state.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

struct RoutingState {
    std::string route_receipts_dir;
    std::string owner_binding; // 64 lower-case hex digits
    bool reload_enabled = true;
    SharedCounter generation = new_shared_counter();
};

struct RoutingStores {
    static constexpr std::string_view kManagedName = "ormin_selka::RoutingStores";
    std::shared_ptr<PoisonableMutex<RoutingState>> state;
    SharedCounter generation; // a second handle on state->generation
};

// Never fails: problems found while loading stay inside the routing state.
RoutingState load_routing_stores(std::string route_receipts_dir, std::string owner_binding,
                                 bool reload_enabled);

// Registers the loaded state behind its own mutex with a second handle on its counter.
RoutingStores make_routing_stores(RoutingState state);

} // namespace selka
