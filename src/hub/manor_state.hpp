#pragma once

// The managed hub session: the hub client record (the application data directory and
// the device identity) behind the one mutex that every hub command holds for its whole
// body, so that no two commands ever change the record or "device.json" at once.

#include <memory>
#include <string_view>

#include "manor_client/identity.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

using ManorMutex = PoisonableMutex<ManorClient>;

struct Manor {
    static constexpr std::string_view kManagedName = "ormin_selka::Manor";
    std::shared_ptr<ManorMutex> shared;
};

inline Manor make_manor(ManorClient client) {
    return Manor{std::make_shared<ManorMutex>(std::move(client))};
}

} // namespace selka
