#pragma once

// One request of the local profile command: `get`, `allow`, `deny`, `forget`, `refresh`,
// `select_source` and `remove_source` on the machine-bound store, and the process-wide
// revocation epoch through which a `deny`, `forget` or `remove_source` stops a refresh
// that is running at that moment, even when it cannot get the store itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"
#include "profile/profile_state.hpp"
#include "profile/source_scan.hpp"

namespace selka {

inline constexpr ProfileCode kProfileOpRequired = "OP_REQUIRED";
inline constexpr ProfileCode kProfileOpInvalid = "OP_INVALID";
inline constexpr ProfileCode kProfileRequestInvalid = "REQUEST_INVALID";
inline constexpr ProfileCode kProfileRequestLimit = "REQUEST_LIMIT";
inline constexpr ProfileCode kProfileIdentityInvalid = "IDENTITY_INVALID";
inline constexpr ProfileCode kProfileLock = "LOCK";
inline constexpr ProfileCode kProfileEpochLimit = "EPOCH_LIMIT";
inline constexpr ProfileCode kProfileStaleGeneration = "STALE_GENERATION";
inline constexpr ProfileCode kProfileAcknowledgementRequired = "ACKNOWLEDGEMENT_REQUIRED";
inline constexpr ProfileCode kProfilePermissionRequired = "PERMISSION_REQUIRED";
inline constexpr ProfileCode kProfileSourceRequired = "SOURCE_REQUIRED";
inline constexpr ProfileCode kProfilePermissionRevoked = "PERMISSION_REVOKED";
inline constexpr ProfileCode kProfileGenerationLimit = "GENERATION_LIMIT";

inline constexpr std::string_view kProfileAcknowledgement = "READ_SELECTED_LOCAL_PROFILE_SOURCES";
inline constexpr std::size_t kProfileRequestBound = 65'536;
inline constexpr std::uint64_t kProfileMostGeneration = 9'007'199'254'740'991; // 2^53 - 1

// The revocation counter of one store; never stored on disk.
using ProfileEpoch = PoisonableMutex<std::uint64_t>;
using ProfileEpochKey = std::pair<std::string, std::string>; // (data directory, device id)
using ProfileEpochTable = PoisonableMutex<std::map<ProfileEpochKey, std::shared_ptr<ProfileEpoch>>>;

// The process's table of epochs; a cell lives until the process ends.
ProfileEpochTable& profile_epoch_table();

// The epoch cell of the store, made at 0 the first time it is asked for. LOCK when the
// table's lock is poisoned.
ProfileResult<std::shared_ptr<ProfileEpoch>> acquire_profile_epoch(std::string_view app_data_dir,
                                                                   std::string_view device_id);

// Empties the profile, drops the last refresh and every source's observations; sources,
// permission and generation stay.
void forget_profile_facts(Json& state);

// Test seams: the refresh's clock and scan hook, and a hook run once the final
// revocation check has passed, with the epoch cell held, just before the save.
struct LocalProfileSeams {
    ScanSeams scan;
    std::function<void()> before_save;
};

// The answer {authority, connection_status, data, ok} or the code of the step that ended
// the request. The store file is written only at the save; a failure leaves it as it was.
ProfileResult<Json> handle_local_profile_request(std::string_view app_data_dir, std::string_view device_id,
                                                 const Json& request, const LocalProfileSeams& seams = {});

} // namespace selka
