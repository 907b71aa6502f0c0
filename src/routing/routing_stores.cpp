#include "routing/routing_stores.hpp"

namespace selka {

RoutingState load_routing_stores(std::string route_receipts_dir, std::string owner_binding,
                                 bool reload_enabled) {
    RoutingState state;
    state.route_receipts_dir = std::move(route_receipts_dir);
    state.owner_binding = std::move(owner_binding);
    state.reload_enabled = reload_enabled;
    return state;
}

RoutingStores make_routing_stores(RoutingState state) {
    SharedCounter generation = state.generation;
    return RoutingStores{std::make_shared<PoisonableMutex<RoutingState>>(std::move(state)),
                         std::move(generation)};
}

} // namespace selka
