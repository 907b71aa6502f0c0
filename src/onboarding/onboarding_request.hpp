#pragma once

// One onboarding request: `get` answers the stored record, `save` merges preferences and
// moves to a walk-through step, `complete` marks the record reviewed. Every answer says
// that nothing left this computer: not connected, no authority, protection unverified
// and held, completion of local preferences only.

#include <string_view>

#include "onboarding/onboarding_rules.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr OnboardingCode kOnbOpRequired = "OP_REQUIRED";
inline constexpr OnboardingCode kOnbOpInvalid = "OP_INVALID";
inline constexpr OnboardingCode kOnbRequestLimit = "REQUEST_LIMIT";
inline constexpr OnboardingCode kOnbIdentityInvalid = "IDENTITY_INVALID";
inline constexpr OnboardingCode kOnbStaleGeneration = "STALE_GENERATION";
inline constexpr OnboardingCode kOnbAcknowledgementRequired = "ACKNOWLEDGEMENT_REQUIRED";
inline constexpr OnboardingCode kOnbReviewRequired = "REVIEW_REQUIRED";
inline constexpr OnboardingCode kOnbClockUnavailable = "CLOCK_UNAVAILABLE";
inline constexpr OnboardingCode kOnbGenerationLimit = "GENERATION_LIMIT";

inline constexpr std::size_t kOnboardingRequestBound = 2'097'152;

// The answer (`OnboardingAnswer`) or the code of the step that ended the request. The
// store file is written only at the last step; a failure leaves it as it was.
OnboardingResult<Json> handle_onboarding_request(std::string_view app_data_dir, std::string_view device_id,
                                                 const Json& request,
                                                 const OnboardingClock& now = system_clock_ms);

} // namespace selka
