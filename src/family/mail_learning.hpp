#pragma once

// What the family learns from the Manor's mail observation: a bounded, attested list of
// message previews under one mail scope. Only newsletter-like mail teaches anything; it
// is matched by plain keyword search against a fixed table of topics and becomes
// inferred interests, project ideas and (when the policy allows) memories, each carrying
// the message, account and scope it came from, so that a change of scope or the loss of
// mail access withdraws it again. The stored previews carry a digest over everything the
// Manor said about each message, which the freshness check before every mail action
// recomputes.
//
// Each operation runs in the family frame (mutex, store, load, work on the loaded copy,
// save, release); a refusal leaves "family.json" byte for byte as it was.

#include <cstddef>
#include <string_view>

#include "family/family_checks.hpp"
#include "family/family_ops.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr FamilyCode kFamilyMailUnavailable = "FAMILY_MAIL_UNAVAILABLE";
inline constexpr FamilyCode kFamilyMailLimit = "FAMILY_MAIL_LIMIT";

inline constexpr std::string_view kMailObservationSchema = "ormin.selka.mail-orbit.v1";
// The most previews one observation may hand the family.
inline constexpr std::size_t kMailPreviewLimit = 500;
// The most pieces of mail evidence one interest keeps.
inline constexpr std::size_t kMailProvenanceLimit = 32;

// Learns from a readable observation: accepts it (fresh, this schema, READY), withdraws
// what another scope taught, stores the previews and learns from the newsletters among
// them. The save answer {ok, data}, or MAIL_UNAVAILABLE, MAIL_LIMIT, a field check's
// code, LIMIT, or a store code.
FamilyResult<Json> learn_from_mail(std::string_view root, std::string_view owner_text,
                                   const Json& observation, const FamilyOpOptions& options = {});

// Withdraws everything learned from mail and takes every mail action out of review; with
// nothing learned it answers the loaded state without writing. {ok, data}.
FamilyResult<Json> clear_mail_learning(std::string_view root, std::string_view owner_text,
                                       const FamilyOpOptions& options = {});

// The freshness check before a mail action is queued, retried or approved: the
// observation is readable, current, of the stored scope, and lists exactly the stored
// previews (in any order). Never writes. MAIL_STALE, MAIL_UNAVAILABLE, MESSAGE_CHANGED,
// the id check's codes.
FamilyResult<void> observe_mail_message(std::string_view root, std::string_view owner_text,
                                        const Json& observation, const FamilyOpOptions& options = {});

} // namespace selka
