/*
 * Turns a thread's event array into the list of proposals that can still be offered for a
 * decision. The events are first narrowed to the approval ones; build_proposal_record then makes
 * one pass over them, gathering accepted records and closed ids side by side, and hands both to
 * dedupe_proposal_records, which drops the closed ones. Because closing is applied after the pass,
 * it makes no difference whether a closing event stands before or after its creation event.
 * Nothing is kept between calls.
 */
#include "hub/proposal_queue.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "manor_client/decisions.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

constexpr std::string_view kQuarryPrefix = "quarry.";
constexpr std::string_view kRouteConsentType = "desktop.route.consent";
constexpr std::string_view kProposalCreated = "quarry.proposal.created";
// A committed decision or receipt ends a proposal just as a refusal does. Each type here begins
// with kQuarryPrefix; a closing type outside that prefix would be dropped by
// retain_approval_events, and its proposal would stay open.
constexpr std::array<std::string_view, 5> kClosingTypes = {
    "quarry.proposal.refused", "quarry.proposal.superseded", "quarry.proposal.execution_failed",
    "quarry.decision.committed", "quarry.receipt.committed"};

constexpr std::string_view kRoutingProposalPrefix = "prop-rc-";
constexpr std::string_view kRoutingProposalSchema = "ormin.selka.rc-proposal.v1";
constexpr std::string_view kRoutingPlanSchema = "ormin.selka.rc-proposal-plan.v1";
constexpr std::string_view kPlanningOnly = "PLANNING_ONLY";
constexpr std::string_view kHoldContinuation = "HOLD_ROUTING_CONTINUATION_UNAVAILABLE";

// The members a routing-consent record holds, each copied from its creation event.
constexpr std::array<std::string_view, 14> kRoutingRecordMembers = {"approval_authority",
                                                                    "approval_required",
                                                                    "authority_effect",
                                                                    "continuation",
                                                                    "execution",
                                                                    "execution_authority",
                                                                    "origin",
                                                                    "payload",
                                                                    "payload_sha256",
                                                                    "plan",
                                                                    "plan_sha256",
                                                                    "proposal_id",
                                                                    "schema",
                                                                    "status"};

// The members whose presence takes a creation event out of the plain form.
constexpr std::array<std::string_view, 4> kRoutingOnlyMembers = {"schema", "plan", "plan_sha256", "origin"};

// The view copies nothing, so it must be used while the JSON object it came from is alive and
// unchanged. Code that keeps an id makes a std::string of it.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
    const std::string* value = string_member(object, key);
    if (value == nullptr) return std::nullopt;
    return std::string_view(*value);
}

// An absent member counts as a mismatch, so one call checks both presence and value.
bool text_is(const Json& object, std::string_view key, std::string_view expected) {
    auto value = text_member(object, key);
    return value && *value == expected;
}

bool is_closing(std::string_view type) {
    for (std::string_view closing : kClosingTypes)
        if (type == closing) return true;
    return false;
}

// A single routing mark is enough to send the event to the strict checks, so a half-formed routing
// proposal cannot pass as a plain one. For example, an event with the id "prop-rc-1" and no plan
// is not plain, then fails routing_consent_record, and its id is closed.
bool is_plain_form(const Json& event, std::string_view id, const Json& payload) {
    if (id.starts_with(kRoutingProposalPrefix)) return false;
    if (text_is(event, "status", kPlanningOnly)) return false;
    if (text_is(payload, "authority_class", kPlanningOnly)) return false;
    for (std::string_view key : kRoutingOnlyMembers)
        if (find_member(event, key) != nullptr) return false; // present, even as null
    return true;
}

// The digest is computed from the payload, and a `payload_sha256` in the event itself is ignored.
// Other event members are left out, so two plain creations that differ only in those give equal
// records.
Json plain_record(std::string_view id, const Json& payload) {
    Json record = Json::object();
    record["proposal_id"] = std::string(id);
    record["payload"] = payload;
    record["payload_sha256"] = payload_sha256_hex(payload);
    return record;
}

bool equal_member(const Json& object, std::string_view key, const Json& expected) {
    const Json* value = find_member(object, key);
    return value != nullptr && json_equal(*value, expected);
}

// The routing-consent record, or nothing when any of its checks fails. Both digests
// come from the Manor; they are verified here, never filled in.
std::optional<Json> routing_consent_record(const Json& event, std::string_view id, const Json& payload) {
    const Json* plan = find_member(event, "plan");
    const Json* origin = find_member(event, "origin");
    if (plan == nullptr || !plan->is_object() || origin == nullptr || !origin->is_object())
        return std::nullopt;
    if (!text_is(event, "schema", kRoutingProposalSchema)) return std::nullopt;
    auto plan_digest = text_member(event, "plan_sha256");
    // The digest is recomputed from the plan before the id is compared with it, so the id check
    // below rests on a verified value.
    if (!plan_digest || *plan_digest != payload_sha256_hex(*plan)) return std::nullopt;
    // The id must be the prefix followed by the whole plan digest: 8 characters plus 64 hex digits
    // make 72. The length test comes first and rules out a longer id as well as a shorter one.
    if (id.size() != kRoutingProposalPrefix.size() + plan_digest->size() ||
        !id.starts_with(kRoutingProposalPrefix) || id.substr(kRoutingProposalPrefix.size()) != *plan_digest)
        return std::nullopt;
    // `executable` must be present and exactly the boolean false; a missing member or a number 0
    // fails.
    const Json* executable = find_member(payload, "executable");
    if (executable == nullptr || !executable->is_boolean() || executable->get<bool>()) return std::nullopt;
    if (!text_is(payload, "authority_class", kPlanningOnly)) return std::nullopt;
    if (!text_is(event, "payload_sha256", payload_sha256_hex(payload))) return std::nullopt;
    // The plan has to repeat the event's payload and origin. As the id carries the plan's digest,
    // this ties both of them to the id too.
    if (!text_is(*plan, "schema", kRoutingPlanSchema) || !equal_member(*plan, "payload", payload) ||
        !equal_member(*plan, "origin", *origin))
        return std::nullopt;
    const Json* required = find_member(event, "approval_required");
    if (required == nullptr || !required->is_boolean() || !required->get<bool>()) return std::nullopt;
    if (!text_is(event, "status", kPlanningOnly) || !text_is(event, "authority_effect", "NONE") ||
        !text_is(event, "execution", "NOT_EXECUTED") || !text_is(event, "approval_authority", "NONE") ||
        !text_is(event, "execution_authority", "NONE") || !text_is(event, "continuation", kHoldContinuation))
        return std::nullopt;
    Json record = Json::object();
    // The dereference relies on each listed member having been found by now: `payload` and
    // `proposal_id` in build_proposal_record, the others in the checks above. A name added to the
    // list needs its own check first.
    for (std::string_view key : kRoutingRecordMembers)
        record[std::string(key)] = *find_member(event, key);
    return record;
}

} // namespace

Json retain_approval_events(const Json& events) {
    Json kept = Json::array();
    if (!events.is_array()) return kept;
    for (const Json& event : events) {
        auto type = text_member(event, "type");
        if (type && (type->starts_with(kQuarryPrefix) || *type == kRouteConsentType)) kept.push_back(event);
    }
    return kept;
}

Json build_proposal_record(const Json& approval_events) {
    std::unordered_set<std::string> closed;
    std::vector<std::pair<std::string, Json>> entries;
    if (!approval_events.is_array()) return Json::array();
    for (const Json& event : approval_events) {
        auto id = text_member(event, "proposal_id");
        auto type = text_member(event, "type");
        // Without an id the event cannot be tied to a proposal, so it is skipped and closes
        // nothing.
        if (!id || id->empty() || !type) continue;
        if (is_closing(*type)) {
            closed.emplace(*id);
            continue;
        }
        // Other kept types, such as the route consent, stay in the event list but neither open nor
        // close a proposal.
        if (*type != kProposalCreated) continue;
        const Json* payload = find_member(event, "payload");
        // This closes the id even when an earlier creation event for it was accepted.
        if (payload == nullptr || !payload->is_object()) {
            closed.emplace(*id);
            continue;
        }
        std::optional<Json> record = is_plain_form(event, *id, *payload)
                                         ? std::optional<Json>(plain_record(*id, *payload))
                                         : routing_consent_record(event, *id, *payload);
        if (!record) {
            closed.emplace(*id);
            continue;
        }
        auto entry =
            std::find_if(entries.begin(), entries.end(), [&](const auto& pair) { return pair.first == *id; });
        // A repeated creation with an equal record changes nothing, and the proposal keeps the
        // place of its first one.
        if (entry == entries.end()) {
            entries.emplace_back(std::string(*id), std::move(*record));
        } else if (!json_equal(entry->second, *record)) {
            closed.emplace(*id); // two creations that disagree: neither is offered
        }
    }
    return dedupe_proposal_records(std::move(entries), closed);
}

Json dedupe_proposal_records(std::vector<std::pair<std::string, Json>> entries,
                             const std::unordered_set<std::string>& closed) {
    Json records = Json::array();
    // `entries` is taken by value, so the records can be moved out of it.
    for (auto& [id, record] : entries)
        if (!closed.contains(id)) records.push_back(std::move(record));
    return records;
}

} // namespace selka
