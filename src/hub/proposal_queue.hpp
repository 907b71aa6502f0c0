#pragma once

// The open proposals of the current conversation thread, derived afresh from the
// Manor's thread events on every call: a proposal is open when it was created by a
// well-formed creation event and nothing has closed it. A malformed creation event, or
// a second one that differs from the first, closes its proposal, so that a proposal
// that failed a check is never offered for a decision.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kOpenProposalsSchema = "ormin.selka.desktop.open-proposals.v1";

// The approval events of the array, in order: elements whose `type` is a string that
// begins with "quarry." or is exactly "desktop.route.consent". Everything else, and any
// value that is not an array, gives nothing.
Json retain_approval_events(const Json& events);

// The open proposal records among the approval events, ordered by their accepted
// creation events. A record is either the plain form {payload, payload_sha256 (computed
// here), proposal_id} or the fourteen members of the routing-consent form, every one
// checked and both digests verified.
Json build_proposal_record(const Json& approval_events);

// The records of the pairs whose id is not in `closed`, in list order; ids compare as
// exact bytes.
Json dedupe_proposal_records(std::vector<std::pair<std::string, Json>> entries,
                             const std::unordered_set<std::string>& closed);

} // namespace selka
