#pragma once

// The local profile as one JSON value (`LocalProfileState`) and the complete check of
// it. The store runs the check on every load and the command on every change before it
// saves, so no state that breaks a rule is ever kept or shown.

#include <initializer_list>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

// A failure of the local profile: a bare upper-case code, which leaves the command as
// "LOCAL_PROFILE_" followed by the code.
using ProfileCode = std::string_view;

template <typename T>
using ProfileResult = tl::expected<T, ProfileCode>;

inline constexpr ProfileCode kObjectRequired = "OBJECT_REQUIRED";
inline constexpr ProfileCode kUnknownOrMissingField = "UNKNOWN_OR_MISSING_FIELD";
inline constexpr ProfileCode kStateInvalid = "STATE_INVALID";
inline constexpr ProfileCode kRevokedFacts = "REVOKED_FACTS";

inline constexpr std::string_view kProfileStateSchema = "ormin.selka.local-profile.v1";
inline constexpr std::string_view kProfilePermissionVersion = "local-profile-consent-v1";

// The value must be an object whose member names are exactly `names`: OBJECT_REQUIRED
// for any other kind of value, UNKNOWN_OR_MISSING_FIELD for a member not in the list or
// a name of the list that is missing.
ProfileResult<void> check_request_fields(const Json& value, std::initializer_list<std::string_view> names);

// A text of exactly 64 characters 0-9 and a-f.
bool is_sha256_hex(const Json& value);

// {"name": null, "place": null, and the six list categories empty}.
Json empty_profile();

// The state of an installation without a store file: generation 0, permission "UNSET",
// no source, the empty profile, no refresh.
Json initial_profile_state();

// Every rule of a stored or changed state, in a fixed order; the first broken rule
// decides the code. Pure: touches no file. Stored facts are normalized again with the
// time-zone name rules alone (see ZoneRules).
ProfileResult<void> validate_profile_state(const Json& state);

} // namespace selka
