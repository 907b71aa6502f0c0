#pragma once

// Binding the Manor's plan to a mail action in the review queue. The Manor answers a
// planning request with an intent whose immutable part is the exact transport plan it
// would carry out; before the owner may approve it, the family checks on its own side
// that this plan is the plan of that item (this device, this scope, this account and
// message, this action, and for a reply this text to this recipient) and seals it into
// the item: the intent id, the plan hash, the plan itself for review and a new approval
// token over the whole bound item. Nothing is sent; only the one item changes.

#include <string_view>

#include "family/family_checks.hpp"
#include "family/family_ops.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr FamilyCode kFamilyIntentBinding = "FAMILY_INTENT_BINDING";

// The save answer {ok, data} with `queued`: the bound item, in its place in the queue.
// JOB (no item has the id), INTENT_BINDING, ACTION (no transport action), a store code.
FamilyResult<Json> queue_mail_action(std::string_view root, std::string_view owner_text, const Json& item_id,
                                     const Json& intent, const FamilyOpOptions& options = {});

} // namespace selka
