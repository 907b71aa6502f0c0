#pragma once

// The family worker: one family request, routed by its `op`, under the hub session's
// mutex. Reads and local changes go through the family operations; mail learning, the
// freshness check, mail jobs and the policy sync reach the Manor through the hub client.
// The request's stamp makes it fail rather than act once a newer request that changes
// the owner's mail authority (or a routing consent change) has been issued.

#include <string>
#include <string_view>

#include "family/family_jobs.hpp"
#include "family/family_ops.hpp"
#include "hub/manor_state.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kFamilyRequestFailed = "FAMILY_REQUEST_FAILED";
inline constexpr std::string_view kFamilyOwnerWindowRequired = "FAMILY_OWNER_WINDOW_REQUIRED";

// The four ops that change the owner's mail authority: issuing one makes every family
// request issued before it stale.
bool family_op_advances_gate(const Json& request);

// Whether the request acts on mail through the Manor: a "queue" of a mail action, or a
// "retry" or "approve" of a queued mail action (`item` is the queue item it names, or
// null).
bool is_mail_action(std::string_view op, const Json& request, const Json& item);

// The worker: the reply, or the failure's text (a family code, the hold sentence of a
// poisoned session, or a Manor error's display text). Nothing escapes it: a fault inside
// answers FAMILY_REQUEST_FAILED and leaves the session's mutex usable.
FamilyRequestResult handle_family_request(ManorMutex& manor, const FamilySourceStamp& stamp,
                                          const Json& request, const FamilyOpOptions& options = {});

} // namespace selka
