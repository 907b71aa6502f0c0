/*
 * Turns a request into a queue item, and an approved item into a local record, a policy entry or a
 * status that leaves it for mail work. Each entry point works on the state already loaded in the
 * call. Queueing and approving end in save_family_op, and a failed check returns before it, so
 * half-made changes to the loaded copy are dropped. Binding at queue time and rechecking at
 * approval are a pair: what one stores the other compares, so the two must change together.
 */
#include "family/family_queue.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "family/family_state.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kActionLimit = 40;
constexpr std::string_view kReviewItemPrefix = "family-work";

// An item starts in the first status, and approval moves it to one of the other two. Only the
// first can be approved and only the second can be retried.
constexpr std::string_view kAwaitingReview = "AWAITING_REVIEW";
constexpr std::string_view kApprovedNeedsConnector = "APPROVED_NEEDS_CONNECTOR";
constexpr std::string_view kCompletedLocal = "COMPLETED_LOCAL";

constexpr std::array<std::string_view, 3> kRetryKeys = {"op", "id", "expected_generation"};

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

bool text_member_is(const Json& record, std::string_view key, std::string_view text) {
    const std::string* value = string_member(record, key);
    return value != nullptr && *value == text;
}

// The collection a local action lands in; empty for any other action.
std::string_view landing_collection(std::string_view action) {
    if (action == "CALENDAR_EVENT") return "events";
    if (action == "FILE_MEMORY") return "memories";
    if (action == "MOBILE_SYNC") return "mobile";
    return {};
}

// Binds a mail item to the stored message it concerns and to the grounds the owner
// reviews it on: the observation's scope, the message's digest and recipient, the policy.
FamilyResult<void> bind_mail_item(const FamilyOpCall& call, Json& item) {
    // Staleness is judged before the ids are read, so an old observation gives kFamilyMailStale
    // even when the ids are bad too.
    if (!mail_observation_current(call.state, call.clock)) return fail(kFamilyMailStale);
    std::string account_id = TRY(check_family_id(member_or_null(call.request, "account_id")));
    std::string message_id = TRY(check_family_id(member_or_null(call.request, "message_id")));
    // Id and account must match the same stored message, so an id found only under another account
    // is refused.
    const Json* message =
        find_by_id_and_account(member_or_null(call.state, "messages"), message_id, account_id);
    if (message == nullptr) return fail(kFamilyMessageBinding);
    item["account_id"] = std::move(account_id);
    item["message_id"] = std::move(message_id);
    item["mail_scope"] = member_or_null(call.state, "mail_scope");
    item["message_digest"] = member_or_null(*message, "digest");
    item["recipient"] = member_or_null(*message, "recipient");
    // The digest covers the whole policy, so a change to an unrelated entry also voids the item.
    // With two BLACKLIST items queued under one policy, approving the first with a new recipient
    // alters the list, and the second then fails with kFamilyPolicyChanged.
    item["policy_digest"] = json_sha256_hex(member_or_null(call.state, "policy"));
    return {};
}

// The grounds of a mail item must be what they were when it was queued.
FamilyResult<const Json*> recheck_mail_item(const FamilyOpCall& call, const Json& item) {
    const Json& state = call.state;
    if (!mail_observation_current(state, call.clock) ||
        !json_equal(member_or_null(item, "mail_scope"), member_or_null(state, "mail_scope")))
        return fail(kFamilyMailStale);
    const Json* message = find_observed_message(member_or_null(state, "messages"), item);
    if (message == nullptr) return fail(kFamilyMessageBinding);
    if (!json_equal(member_or_null(*message, "digest"), member_or_null(item, "message_digest")) ||
        !json_equal(member_or_null(*message, "recipient"), member_or_null(item, "recipient")))
        return fail(kFamilyMessageChanged);
    const std::string* policy_digest = string_member(item, "policy_digest");
    if (policy_digest == nullptr || *policy_digest != json_sha256_hex(member_or_null(state, "policy")))
        return fail(kFamilyPolicyChanged);
    return message;
}

// An approved "BLACKLIST" adds the message's recipient to the policy's list, once.
FamilyResult<void> blacklist_recipient(Json& state, const Json& recipient) {
    // A state without a policy gains a null one here, which the next check turns into
    // kFamilyPolicy; nothing is saved on that path.
    Json& policy = state["policy"];
    auto blacklist = policy.find("blacklist");
    if (blacklist == policy.end() || !blacklist->is_array()) return fail(kFamilyPolicy);
    const bool listed = std::any_of(blacklist->begin(), blacklist->end(),
                                    [&](const Json& entry) { return json_equal(entry, recipient); });
    if (!listed) blacklist->push_back(recipient);
    return {};
}

// The status a mail item reaches when approved.
FamilyResult<std::string_view> approve_mail_item(FamilyOpCall& call, const Json& item,
                                                 std::string_view action) {
    const Json* message = TRY(recheck_mail_item(call, item));
    if (action != "BLACKLIST") return kApprovedNeedsConnector;
    const Json recipient = member_or_null(*message, "recipient");
    TRY(blacklist_recipient(call.state, recipient));
    return kCompletedLocal;
}

// A local action lands as its payload with the item's id and the time of approval.
FamilyResult<std::string_view> land_local_item(FamilyOpCall& call, const Json& item, std::string_view action,
                                               std::uint64_t now) {
    const std::string_view collection = landing_collection(action);
    if (collection.empty()) return fail(kFamilyAction);
    // The item's id and the approval time replace any id or created_at in the payload, so a
    // payload with id "x" still lands under the item's own id.
    Json record = member_or_null(item, "payload");
    if (!record.is_object()) return fail(kFamilyObjectRequired);
    record["id"] = member_or_null(item, "id");
    record["created_at"] = now;
    TRY(upsert_family_item(call.state, collection, std::move(record)));
    return kCompletedLocal;
}

} // namespace

FamilyResult<Json> queue_family_item(FamilyOpCall& call) {
    std::string action = TRY(check_family_line_text(member_or_null(call.request, "action"), kActionLimit));
    Json payload = TRY(check_action_payload(action, member_or_null(call.request, "payload")));
    Json item{{"action", action},
              {"created_at", call.clock()},
              {"id", random_prefixed_id(kReviewItemPrefix)},
              {"payload", std::move(payload)},
              {"status", kAwaitingReview}};
    if (is_mail_action_text(action)) TRY(bind_mail_item(call, item));
    // Must come after the mail binding, because the token is computed from the item as it stands
    // and would otherwise not cover those grounds. The item does not hold approval_token yet, so
    // the token never covers itself.
    item["approval_token"] = family_approval_token(family_owner_digest(call.owner_text), item);
    TRY(upsert_family_item(call.state, "queue", item));
    Json answer = TRY(save_family_op(call));
    answer["queued"] = std::move(item);
    return answer;
}

FamilyResult<Json> approve_family_item(FamilyOpCall& call) {
    // One clock reading serves the whole approval, so a landed record's created_at equals the
    // item's reviewed_at.
    const std::uint64_t now = call.clock();
    const std::string id = TRY(check_family_id(member_or_null(call.request, "id")));
    const auto position = position_by_id(call.state["queue"], id);
    if (!position) return fail(kFamilyJob);
    // A copy: landing a record or changing the policy must not move what is read here.
    const Json item = call.state["queue"][*position];
    // Approval happens once: a second attempt finds COMPLETED_LOCAL or APPROVED_NEEDS_CONNECTOR
    // and gets kFamilyJobState, so no record lands twice.
    if (!text_member_is(item, "status", kAwaitingReview)) return fail(kFamilyJobState);
    // A token missing on either side is refused, so two absent values cannot pass as a match.
    const Json* token = find_member(call.request, "token");
    const Json* approval_token = find_member(item, "approval_token");
    if (token == nullptr || approval_token == nullptr || !json_equal(*token, *approval_token))
        return fail(kFamilyReviewChanged);
    const std::string* action = string_member(item, "action");
    if (action == nullptr) return fail(kFamilyAction);
    auto approved = is_mail_action_text(*action) ? approve_mail_item(call, item, *action)
                                                 : land_local_item(call, item, *action, now);
    const std::string_view status = TRY(std::move(approved));
    // The index found earlier still holds, since the steps above change the policy, events,
    // memories or mobile, not the queue.
    Json& stored = call.state["queue"][*position];
    stored["status"] = status;
    stored["reviewed_at"] = now;
    return save_family_op(call);
}

FamilyResult<Json> retry_family_item(FamilyOpCall& call) {
    TRY(check_family_keys(call.request, kRetryKeys));
    const std::string id = TRY(check_family_id(member_or_null(call.request, "id")));
    const Json* item = find_by_id(call.state["queue"], id);
    if (item == nullptr) return fail(kFamilyJob);
    const Json& retry_available = member_or_null(*item, "retry_available");
    const std::string* intent_id = string_member(*item, "intent_id");
    // Only a boolean true counts; the text "true" or the number 1 is held. The type is tested
    // first because get would throw on another type.
    if (!text_member_is(*item, "status", kApprovedNeedsConnector) || !retry_available.is_boolean() ||
        !retry_available.get<bool>() || intent_id == nullptr || intent_id->empty())
        return fail(kFamilyRetryHeld);
    // The item is copied into the answer first, because it points into the state that the next
    // line moves away. Nothing may read call.state after that.
    Json answer{{"ok", true}, {"retry", *item}};
    answer["data"] = std::move(call.state);
    return answer;
}

} // namespace selka
