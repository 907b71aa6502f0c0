#pragma once

// Whether a record read from one of the owner's sources may become a fact of the local
// profile, and in which form. The same function judges every stored fact again, so a
// value in normalized form always normalizes to itself.

#include <array>
#include <optional>
#include <string_view>

#include "platform/json.hpp"
#include "profile/profile_values.hpp"

namespace selka {

// The profile's categories, in the order a profile holds them.
inline constexpr std::array<std::string_view, 8> kProfileCategories = {
    "name", "place", "family", "interests", "payments", "events", "projects", "timezones",
};

// Interests whose topic holds one of these, in any case, are never kept: the profile
// records no belief, health, sexuality, origin or disability of the owner.
inline constexpr std::array<std::string_view, 9> SENSITIVE_TOPIC_STEMS = {
    "religio", "politic", "medical", "health", "sexual", "diagnos", "ethnic", "race", "disabil",
};

// The normalized value of `record` under `category` (compared exactly), or nothing when
// the record must be dropped: an unknown category, a member that breaks its rule, or an
// interest on a sensitive topic. Members the category does not read are ignored.
std::optional<Json> normalize_profile_fact(std::string_view category, const Json& record,
                                           const ZoneRules& zones = {});

} // namespace selka
