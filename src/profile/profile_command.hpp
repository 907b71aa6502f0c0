#pragma once

// The `selka_local_profile` command: the only way the page reads or changes the local
// profile. The hub session's mutex is held only while the data directory and device id
// are copied, so a long refresh never holds up the hub commands.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "hub/manor_state.hpp"
#include "platform/json.hpp"
#include "profile/profile_request.hpp"

namespace selka {

inline constexpr std::string_view kLocalProfileWindowRequired = "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED";
inline constexpr std::string_view kLocalProfileRequestFailed = "LOCAL_PROFILE_REQUEST_FAILED";

// Copies the client's data directory and device id under the hub session's mutex
// (poisoned: the hold sentence, and the request is not looked at), releases it and runs
// the request: the answer, or the rejection text ("LOCAL_PROFILE_" + code).
tl::expected<Json, std::string> run_local_profile_task(ManorMutex& manor, const Json& request,
                                                       const LocalProfileSeams& seams = {});

namespace local_profile_commands {

CommandResult selka_local_profile(const CommandCall& call);

} // namespace local_profile_commands

} // namespace selka
