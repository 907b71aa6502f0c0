#pragma once

// The onboarding record (`OnboardingState`) and every rule it must keep: the 21
// preferences with their bounds and choices, the walk-through's phases and screens, the
// default record, the bringing-up-to-date of records written by earlier versions and
// the human-introduction permission. Pure functions over JSON values: each answers
// "accepted" or the code of the first rule broken, in a fixed order.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

// A failure of onboarding: a bare upper-case code that leaves the command as
// "ONBOARDING_" followed by the code.
using OnboardingCode = std::string_view;

template <typename T>
using OnboardingResult = tl::expected<T, OnboardingCode>;

inline constexpr OnboardingCode kOnbObjectRequired = "OBJECT_REQUIRED";
inline constexpr OnboardingCode kOnbUnknownOrMissingField = "UNKNOWN_OR_MISSING_FIELD";
inline constexpr OnboardingCode kOnbStateInvalid = "STATE_INVALID";
inline constexpr OnboardingCode kOnbStringRequired = "STRING_REQUIRED";
inline constexpr OnboardingCode kOnbInvalidText = "INVALID_TEXT";
inline constexpr OnboardingCode kOnbCredentialNotAllowed = "CREDENTIAL_NOT_ALLOWED";
inline constexpr OnboardingCode kOnbInvalidId = "INVALID_ID";
inline constexpr OnboardingCode kOnbInvalidEmail = "INVALID_EMAIL";
inline constexpr OnboardingCode kOnbArrayRequired = "ARRAY_REQUIRED";
inline constexpr OnboardingCode kOnbCollectionLimit = "COLLECTION_LIMIT";
inline constexpr OnboardingCode kOnbInvalidChoice = "INVALID_CHOICE";
inline constexpr OnboardingCode kOnbInvalidInteger = "INVALID_INTEGER";
inline constexpr OnboardingCode kOnbPhaseRequired = "PHASE_REQUIRED";
inline constexpr OnboardingCode kOnbScreenRequired = "SCREEN_REQUIRED";
inline constexpr OnboardingCode kOnbInvalidPhaseScreen = "INVALID_PHASE_SCREEN";
inline constexpr OnboardingCode kOnbInterestRequired = "INTEREST_REQUIRED";
inline constexpr OnboardingCode kOnbBooleanRequired = "BOOLEAN_REQUIRED";
inline constexpr OnboardingCode kOnbDuplicateSource = "DUPLICATE_SOURCE";
inline constexpr OnboardingCode kOnbActiveSourceBinding = "ACTIVE_SOURCE_BINDING";
inline constexpr OnboardingCode kOnbWorkerSourceBinding = "WORKER_SOURCE_BINDING";
inline constexpr OnboardingCode kOnbInvalidBudget = "INVALID_BUDGET";
inline constexpr OnboardingCode kOnbDuplicateMail = "DUPLICATE_MAIL";
inline constexpr OnboardingCode kOnbFamilyNameRequired = "FAMILY_NAME_REQUIRED";
inline constexpr OnboardingCode kOnbCompletionInvalid = "COMPLETION_INVALID";
inline constexpr OnboardingCode kOnbHumanIntroPermissionRequired = "HUMAN_INTRODUCTION_PERMISSION_REQUIRED";

inline constexpr std::string_view kOnboardingStateSchema = "ormin.selka.onboarding.v1";
inline constexpr std::uint64_t kOnboardingMostGeneration = 9'007'199'254'740'991; // 2^53 - 1

// The current time in milliseconds since 1970-01-01 UTC, or nothing when the clock
// cannot be read (before 1970, or past 64 bits).
using OnboardingClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_clock_ms();

// The 21 preference keys, in the order the key-set test names them.
std::span<const std::string_view> onboarding_preference_keys();

// OBJECT_REQUIRED for a value that is not an object; UNKNOWN_OR_MISSING_FIELD for a
// member outside `keys` or, when all are required, a key that is missing.
OnboardingResult<void> check_onboarding_keys(const Json& value, std::span<const std::string_view> keys,
                                             bool all_required);
OnboardingResult<void> check_onboarding_keys(const Json& value, std::initializer_list<std::string_view> keys,
                                             bool all_required);

// A text of at most n characters and 4 x n bytes, without control characters and
// without a credential marker starting a word of its trimmed copy. The value is not
// trimmed. STRING_REQUIRED, INVALID_TEXT, CREDENTIAL_NOT_ALLOWED.
OnboardingResult<void> check_onboarding_text(const Json& value, std::size_t n);
// A text of at most 80 characters of ASCII letters, digits, "-", "." and "_", not
// beginning with "." and without "..". The text test's codes, INVALID_ID.
OnboardingResult<void> check_onboarding_id(const Json& value);
// A plain ASCII mail address. The text test's codes, INVALID_EMAIL.
OnboardingResult<void> check_onboarding_email(const Json& value);
// ARRAY_REQUIRED, COLLECTION_LIMIT (more than n elements).
OnboardingResult<void> check_onboarding_list(const Json& value, std::size_t n);
// INVALID_CHOICE, also for a value that is not a text.
OnboardingResult<void> check_onboarding_choice(const Json& value, std::span<const std::string_view> choices);
// A JSON integer (never 30.0) from low to high: else INVALID_INTEGER.
OnboardingResult<void> check_onboarding_integer(const Json& value, std::uint64_t low, std::uint64_t high);

// PHASE_REQUIRED, SCREEN_REQUIRED, INVALID_PHASE_SCREEN.
OnboardingResult<void> check_phase_screen(const Json& phase, const Json& sub);

OnboardingResult<void> validate_onboarding_preferences(const Json& preferences);
OnboardingResult<void> validate_onboarding_state(const Json& state,
                                                 const OnboardingClock& now = system_clock_ms);

// Without the owner's "YES", personal details may be cleared but not set or changed, and
// interests may shrink but gain nothing. STATE_INVALID, ARRAY_REQUIRED,
// HUMAN_INTRODUCTION_PERMISSION_REQUIRED.
OnboardingResult<void> check_human_intro_permission(const Json& before, const Json& after);

// Brings a record written by an earlier version up to date in place: screen "I-07"
// becomes "I-07A", and preferences added since get their defaults. OBJECT_REQUIRED for a
// record that is not an object, STATE_INVALID for preferences that are not one.
OnboardingResult<void> upgrade_onboarding_state(Json& state);

Json default_onboarding_state();

} // namespace selka
