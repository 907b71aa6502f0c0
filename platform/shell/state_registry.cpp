/*
 * Holds the registry's objects with their types erased, so the header's templates share one locked
 * map and cast the pointers back by type.
 */
#include "platform/shell/state_registry.hpp"

#include <string>

#include "platform/fatal_stop.hpp"

namespace selka::shell {

void stop_for_unmanaged_state(std::string_view type_name) {
    fatal_stop(std::string("managed state missing: ").append(type_name));
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(type, std::move(value)).second;
}

void* StateRegistry::find(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(type);
    // Points at the heap object, not the map entry, so a later insert that rehashes leaves it
    // valid; the lock doesn't cover the caller's use of the object.
    return found == objects_.end() ? nullptr : found->second.get();
}

} // namespace selka::shell
