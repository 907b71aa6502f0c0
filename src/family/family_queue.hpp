#pragma once

// The review queue: nothing the family does for the owner, in mail or in the local
// records, happens before the owner approves it. `queue` adds a review item bound to
// what the owner is shown (for a mail action: the current mail observation, one stored
// message of that mailbox and the policy, all sealed by an approval token computed
// last); `approve` takes a token that must match the item as it is now, re-checks those
// grounds, and lands a local action in the records or marks a mail action for the Manor;
// `retry` hands a held mail job back to the router without saving. They run inside
// apply_family_op's frame (mutex, store, request keys, generation).

#include "family/family_checks.hpp"
#include "family/family_ops.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr FamilyCode kFamilyMailStale = "FAMILY_MAIL_STALE";
inline constexpr FamilyCode kFamilyMessageBinding = "FAMILY_MESSAGE_BINDING";
inline constexpr FamilyCode kFamilyMessageChanged = "FAMILY_MESSAGE_CHANGED";
inline constexpr FamilyCode kFamilyPolicyChanged = "FAMILY_POLICY_CHANGED";
inline constexpr FamilyCode kFamilyJob = "FAMILY_JOB";
inline constexpr FamilyCode kFamilyJobState = "FAMILY_JOB_STATE";
inline constexpr FamilyCode kFamilyReviewChanged = "FAMILY_REVIEW_CHANGED";
inline constexpr FamilyCode kFamilyRetryHeld = "FAMILY_RETRY_HELD";

// {ok, data: the saved state, queued: the new item}.
FamilyResult<Json> queue_family_item(FamilyOpCall& call);

// {ok, data: the saved state}.
FamilyResult<Json> approve_family_item(FamilyOpCall& call);

// {ok, data: the loaded state, retry: the item}; nothing is saved.
FamilyResult<Json> retry_family_item(FamilyOpCall& call);

} // namespace selka
