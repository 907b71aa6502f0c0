#pragma once

// The one routine through which the family records are read and changed:
// apply_family_op takes an op request (a JSON object naming its op) and, under the family
// mutex and the store lock, loads the state, checks the request, carries out the op on
// the loaded copy and, for an op that changes the records, saves it with its generation
// raised by one. Reads (get) and the two exports answer before the generation is
// compared; every other op must name the generation its caller last saw. A failure is
// one family code and leaves "family.json" byte for byte as it was.

#include <chrono>
#include <functional>
#include <string_view>

#include "family/family_checks.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr FamilyCode kFamilyOp = "FAMILY_OP";
inline constexpr FamilyCode kFamilyStaleGeneration = "FAMILY_STALE_GENERATION";
inline constexpr FamilyCode kFamilyCategory = "FAMILY_CATEGORY";
inline constexpr FamilyCode kFamilyDuplicateAccount = "FAMILY_DUPLICATE_ACCOUNT";
inline constexpr FamilyCode kFamilyProjectStatus = "FAMILY_PROJECT_STATUS";
inline constexpr FamilyCode kFamilyUnknownInterest = "FAMILY_UNKNOWN_INTEREST";
inline constexpr FamilyCode kFamilyUnknownProduct = "FAMILY_UNKNOWN_PRODUCT";
inline constexpr FamilyCode kFamilyProductUnknown = "FAMILY_PRODUCT_UNKNOWN";
inline constexpr FamilyCode kFamilyPluginStatus = "FAMILY_PLUGIN_STATUS";
inline constexpr FamilyCode kFamilyPolicy = "FAMILY_POLICY";

// What an op needs beyond its request: the family's clock and how long to wait for the
// store's lock file (tests shorten both).
struct FamilyOpOptions {
    FamilyClock clock = system_family_clock();
    std::chrono::nanoseconds lock_wait = kFamilyLockWait;
};

// The frame every family operation runs in: the family mutex, the store opened with its
// lock file, the state loaded for the owner; `work` changes the loaded copy (only a save
// through the store writes it) and its answer is the frame's. The store and the mutex
// are released in that order on every path.
using FamilyFrameWork = std::function<FamilyResult<Json>(const FamilyStore& store, Json& state)>;
FamilyResult<Json> run_family_frame(std::string_view root, std::string_view owner_text,
                                    std::chrono::nanoseconds lock_wait, const FamilyFrameWork& work);

// The answer object of the op (see each op), or its code.
FamilyResult<Json> apply_family_op(std::string_view root, std::string_view owner_text, const Json& request,
                                   const FamilyOpOptions& options = {});

// One op at work: the open store, the owner, the request, the state loaded for it (which
// the op changes in place; only a save writes it) and the clock.
struct FamilyOpCall {
    const FamilyStore& store;
    std::string_view owner_text;
    const Json& request;
    Json& state;
    const FamilyClock& clock;
};

// Whether the request's `expected_generation` is the stored generation as the same
// non-negative integer: a text, a fraction or a missing member never matches.
bool generation_matches(const Json& request, const Json& state);

// Saves the call's state: the answer {ok: true, data: the saved state}.
FamilyResult<Json> save_family_op(FamilyOpCall& call);

} // namespace selka
