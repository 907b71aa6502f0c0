#pragma once

// The setup state store: one record, "state.json", in the owner-only setup state
// directory. Every read and every write applies the whole state check; the file is
// written whole as sorted compact JSON through an atomic replace, so readers that take
// no lock (the setup-complete gate) see either the old or the new state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core_setup/core_records.hpp"
#include "manor_client/custody.hpp"
#include "modules/core_bundle_status.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kCoreSchema = "SELKA_CORE_ONBOARDING_V1";
inline constexpr std::string_view kCoreStateFileName = "state.json";
inline constexpr std::size_t kCoreStateBound = 131'072;

// Codes of the store; each is the whole error text.
inline constexpr std::string_view kCoreStateCorrupt = "CORE_STATE_CORRUPT";
inline constexpr std::string_view kCoreStateStorage = "CORE_STATE_STORAGE";

// A code of core setup ("CORE_..."), or a failure text of the module host passed on.
using CoreCode = std::string;

template <typename T>
using CoreResult = tl::expected<T, CoreCode>;

inline tl::unexpected<CoreCode> core_failure(std::string_view code) {
    return tl::make_unexpected(CoreCode(code));
}

// The state as read, with the JSON value it was read from (its stored form).
struct LoadedCore {
    Core core;
    JsonBox stored;
};

// The setup state directory, owner-only. Without `create`, a directory that does not
// exist is nothing; every other failure is CORE_STATE_CUSTODY.
CoreResult<std::optional<DirCustody>> open_core_dir(std::string_view dir, bool create);

// The stored state, nothing when setup has not started (no directory, no file), or
// CORE_STATE_CUSTODY (cannot be opened or read, oversize included) / CORE_STATE_CORRUPT
// (not JSON, not a setup state, or fails the state check).
CoreResult<std::optional<LoadedCore>> load_core_state(std::string_view dir);

// Writes `value` as "state.json" after reading a state from it and checking that state:
// CORE_STATE_CORRUPT (refused, nothing written), CORE_STATE_STORAGE (over the bound or the
// replace failed; the previous file stays), CORE_STATE_CUSTODY (directory refused).
CoreResult<void> save_core_state(std::string_view dir, const Json& value);

// The state check; CORE_STATE_CORRUPT at the first rule broken.
CoreResult<void> validate_core_state(const Core& core);

// WELCOME, no machine record, LOCAL_ONLY with no devices, nothing reviewed.
Core default_core_state();

// Field by field, with `bundled` entries compared as JSON values (kinds kept apart).
bool core_states_equal(const Core& a, const Core& b);

} // namespace selka
