#pragma once

// `selka_family`: the family area's one command. The main-window rule first; then the
// family gate advanced for the ops that change the owner's mail authority, the request's
// stamp taken after it, and the family worker on the blocking pool.

#include "command/command.hpp"
#include "command/managed_state.hpp"
#include "family/family_jobs.hpp"
#include "platform/json.hpp"

namespace selka {

// Issues a family request: adds one to the gate (sequentially consistent) when the
// request's op changes mail authority, then records both counters' values.
FamilySourceStamp issue_family_stamp(const Json& request, const SharedCounter& routing_generation,
                                     const SharedCounter& family_gate);

namespace family_commands {

CommandResult selka_family(const CommandCall& call);

} // namespace family_commands

} // namespace selka
