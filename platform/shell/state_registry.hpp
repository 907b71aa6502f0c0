#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace selka::shell {

// A type the application keeps one object of for the life of the process. Its name is
// what a lookup failure reports, so it is the name the application's own Parts use.
template <typename T>
concept ManagedState = requires {
    { T::kManagedName } -> std::convertible_to<std::string_view>;
};

// Ends the process with a fatal stop naming the type that was looked up before it
// was managed.
[[noreturn]] void stop_for_unmanaged_state(std::string_view type_name);

// The application's state objects, at most one per type. Objects are registered once
// (by the setup step) and never replaced or removed, so a reference handed out stays
// valid until the process ends; lookups from any thread take the lock only for the
// moment of the search.
class StateRegistry {
public:
    StateRegistry() = default;
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;

    // Registers `value` as the object of type T. False, and nothing changes, when T is
    // already managed: the first object stays.
    template <ManagedState T>
    bool manage(T value) {
        return insert(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }

    // The object of type T, or null when T is not managed.
    template <ManagedState T>
    T* try_get() const {
        return static_cast<T*>(find(std::type_index(typeid(T))));
    }

    // The object of type T; a missing type is a fatal stop that names it.
    template <ManagedState T>
    T& get() const {
        T* found = try_get<T>();
        if (found == nullptr) stop_for_unmanaged_state(T::kManagedName);
        return *found;
    }

private:
    bool insert(std::type_index type, std::shared_ptr<void> value);
    void* find(std::type_index type) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

} // namespace selka::shell
