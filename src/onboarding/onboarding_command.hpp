#pragma once

// The `selka_onboarding` command: the only way the page reads and changes the onboarding
// record. The request runs on the blocking pool holding the hub session's mutex for its
// whole run, so requests run one at a time and never beside another hub change.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "hub/manor_state.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kOnboardingWindowRequired = "ONBOARDING_OWNER_WINDOW_REQUIRED";
inline constexpr std::string_view kOnboardingRequestFailed = "ONBOARDING_REQUEST_FAILED";

// Takes the hub session's mutex (poisoned: the hold sentence, and the request is not
// looked at), runs the request with the client's data directory and device id, and
// answers the reply or the rejection text ("ONBOARDING_" + code).
tl::expected<Json, std::string> run_onboarding_request_task(ManorMutex& manor, const Json& request);

namespace onboarding_commands {

CommandResult selka_onboarding(const CommandCall& call);

} // namespace onboarding_commands

} // namespace selka
