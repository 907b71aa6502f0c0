#pragma once

// How the routing layer, and every command that shares the hub session with it, takes
// the hub session's mutex: a poisoned mutex means an earlier holder stopped half-way
// through a change, so the record is held rather than read.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "hub/manor_state.hpp"

namespace selka {

inline constexpr std::string_view kLocalStatePoisonedCode = "LOCAL_STATE_POISONED";
inline constexpr std::string_view kLocalStatePoisonedMessage =
    "Native routing state is held. Your draft stays here.";

// A routing failure as the page receives it.
struct RoutingError {
    std::string code;
    std::string message;
    bool retry_allowed = false;
    bool outcome_ambiguous = false;
};

// The guard of the hub session or of the routing state, or {LOCAL_STATE_POISONED,
// "Native routing state is held. Your draft stays here."} when the mutex is poisoned (it
// stays poisoned).
template <typename T>
tl::expected<typename PoisonableMutex<T>::Guard, RoutingError>
local_state_poisoned_error(PoisonableMutex<T>& mutex) {
    auto guard = mutex.lock();
    if (!guard)
        return tl::make_unexpected(
            RoutingError{std::string(kLocalStatePoisonedCode), std::string(kLocalStatePoisonedMessage)});
    return std::move(*guard);
}

} // namespace selka
