#pragma once

// The two local exports of the family records, answered by apply_family_op from the
// state it just loaded: the family calendar ("selka-calendar.ics", iCalendar text) and
// the care hand-off ("selka-care-handoff.json", compact JSON with the SHA-256 of its own
// bytes). They change nothing, write no file and send nothing: the page offers the
// content for the owner to save.

#include <cstdint>
#include <string_view>

#include "family/family_checks.hpp"
#include "family/family_state.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kCareHandoffFileName = "selka-care-handoff.json";
inline constexpr std::string_view kCareHandoffSchema = "ormin.selka.care-handoff.v1";

// {ok, data: the state, calendar: {content, filename, status: "LOCAL_EXPORT"}}.
Json family_calendar_export(Json state);

// The hand-off document of the state, stamped `created_at`.
Json care_handoff(const Json& state, std::uint64_t created_at);

// {ok, data: the state, mobile: {content, filename, integrity_sha256, status}}; ENCODE
// when the document cannot be written as text.
FamilyResult<Json> family_mobile_export(Json state, const FamilyClock& clock);

} // namespace selka
