#include "family/family_jobs.hpp"

#include <array>
#include <optional>
#include <utility>

#include "family/family_queue.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "family/mail_binding.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/mail_work.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 3> kCancelKeys = {"op", "id", "expected_generation"};
constexpr std::string_view kApprovedStatus = "APPROVED_NEEDS_CONNECTOR";
constexpr std::string_view kAwaitingStatus = "AWAITING_REVIEW";

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

tl::unexpected<std::string> fail_text(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

FamilyRequestResult as_request_result(FamilyResult<Json> result) {
    if (!result) return fail_text(result.error());
    return std::move(*result);
}

bool same_member(const Json& a, std::string_view a_key, const Json& b, std::string_view b_key) {
    return json_equal(member_or_null(a, a_key), member_or_null(b, b_key));
}

std::optional<std::size_t> first_item_position(const Json& queue, const Json& item_id) {
    if (!queue.is_array()) return std::nullopt;
    for (std::size_t index = 0; index < queue.size(); ++index)
        if (json_equal(member_or_null(queue[index], "id"), item_id)) return index;
    return std::nullopt;
}

const Json* first_item(const Json& queue, const Json& item_id) {
    const auto position = first_item_position(queue, item_id);
    return position ? &queue[*position] : nullptr;
}

bool non_empty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The result a plan's transport action must report once carried out.
std::optional<Json> expected_result(const Json& action) {
    if (is_json_text(action, "move_junk")) return Json{{"moved", true}};
    if (is_json_text(action, "reply")) return Json{{"delivered", true}};
    return std::nullopt;
}

// Every check of the receipt bodies but the result's: whose approval, which plan, this
// device, the owner, the account and the action that were reviewed.
bool receipt_bodies_bind(const Json& intent, const Json& plan, const Json& manor, const Json& execution) {
    if (!manor.is_object() || !execution.is_object()) return false;
    if (!is_json_text(member_or_null(manor, "schema"), kManorReceiptSchema) ||
        !is_json_text(member_or_null(execution, "schema"), kExecutionReceiptSchema))
        return false;
    const Json& approval_id =
        member_or_null(member_or_null(member_or_null(intent, "approval"), "body"), "approval_id");
    if (!non_empty_text(approval_id)) return false;
    for (const Json* body : {&manor, &execution}) {
        if (!json_equal(member_or_null(*body, "approval_id"), approval_id) ||
            !same_member(*body, "plan_hash", intent, "id") ||
            !same_member(*body, "device_id", plan, "device_id"))
            return false;
    }
    for (std::string_view key : {"owner_hash", "account_id", "action", "fixture_mode"})
        if (!same_member(manor, key, plan, key)) return false;
    return same_member(execution, "action", plan, "action") &&
           same_member(execution, "fixture_mode", plan, "fixture_mode") &&
           is_json_text(member_or_null(execution, "status"), "SUCCEEDED");
}

// The item's approved intent as the dispatch answer reports it, recorded on the item.
FamilyResult<void> record_intent(Json& item, const Json& intent) {
    const Json& review_plan = member_or_null(item, "review_plan");
    if (!non_empty_text(member_or_null(item, "intent_id")) || !review_plan.is_object() ||
        !same_member(intent, "id", item, "intent_id") ||
        !same_member(intent, "plan_hash", item, "plan_hash") ||
        !json_equal(member_or_null(intent, "immutable"), review_plan))
        return fail(kFamilyIntentBinding);
    const Json& state = member_or_null(intent, "state");
    if (!state.is_string()) return fail(kFamilyResultState);
    std::optional<Json> receipt;
    if (is_json_text(state, "COMPLETED")) receipt = TRY(verify_mail_receipt(intent, review_plan));
    item["execution_status"] = state;
    item["retry_available"] = is_json_text(state, "PENDING") || is_json_text(state, "RECEIPT_PENDING") ||
                              is_json_text(state, "APPROVED");
    item["last_code"] = member_or_null(intent, "last_code");
    if (receipt) {
        item["status"] = "COMPLETED_QUARRY";
        item["receipt"] = std::move(*receipt);
    }
    return {};
}

FamilyResult<Json> record_into(const FamilyStore& store, std::string_view owner_text, Json& state,
                               const Json& item_id, const Json& result) {
    Json& queue = state["queue"];
    const auto position = first_item_position(queue, item_id);
    if (!position) return fail(kFamilyJob);
    Json item = queue[*position];
    if (!is_json_text(member_or_null(item, "status"), kApprovedStatus)) return fail(kFamilyJobState);
    if (!json_equal(member_or_null(result, "ok"), Json(true))) {
        item["execution_status"] = "HOLD";
        item["retry_available"] = false;
        item["last_code"] = member_or_null(result, "error");
    } else {
        TRY(record_intent(item, member_or_null(result, "intent")));
    }
    queue[*position] = std::move(item);
    return save_family_state(store, owner_text, std::move(state));
}

FamilyResult<Json> cancel_into(const FamilyJobContext& context, const FamilyStore& store, Json& state,
                               const Json& request, std::string& manor_failure) {
    TRY(check_family_keys(request, kCancelKeys));
    if (!is_json_text(member_or_null(request, "op"), "cancel")) return fail(kFamilyOp);
    if (!generation_matches(request, state)) return fail(kFamilyStaleGeneration);
    const std::string id = TRY(check_family_id(member_or_null(request, "id")));
    Json& queue = state["queue"];
    const auto position = first_item_position(queue, Json(id));
    if (!position) return fail(kFamilyJob);
    Json item = queue[*position];
    const Json& status = member_or_null(item, "status");
    if (!is_json_text(status, kAwaitingStatus) && !is_json_text(status, kApprovedStatus))
        return fail(kFamilyJobState);
    if (!context.stamp.holds()) return fail(kFamilySourceChanged);
    const Json& intent_id = member_or_null(item, "intent_id");
    if (!intent_id.is_null()) {
        auto cancelled = post_signed_mail_authority(
            context.client, Json{{"op", "cancel"}, {"intent_id", intent_id}}, context.stamp);
        if (!cancelled) {
            manor_failure = cancelled.error().display();
            return fail(kFamilyJob); // replaced by the Manor's text
        }
    }
    item["status"] = "CANCELLED";
    item["retry_available"] = false;
    queue[*position] = std::move(item);
    return save_family_state(store, context.owner_text, std::move(state));
}

} // namespace

tl::expected<void, std::string> check_family_stamp(const FamilySourceStamp& stamp) {
    if (!stamp.holds()) return fail_text(kFamilySourceChanged);
    return {};
}

FamilyRequestResult plan_family_mail_job(const FamilyJobContext& context, const Json& request,
                                         Json local_answer) {
    const bool junk = is_json_text(member_or_null(request, "action"), "JUNK");
    Json body{{"op", "plan"},
              {"account_id", member_or_null(request, "account_id")},
              {"message_id", member_or_null(request, "message_id")},
              {"action", junk ? "move_junk" : "reply"},
              {"payload", junk ? Json::object() : member_or_null(request, "payload")}};
    auto planned = post_mail_work(context.client, std::move(body));
    if (!planned) {
        local_answer["connector_hold"] = planned.error().display();
        return local_answer;
    }
    const Json& item_id = member_or_null(member_or_null(local_answer, "queued"), "id");
    return as_request_result(queue_mail_action(context.root, context.owner_text, item_id,
                                               member_or_null(*planned, "intent"), context.options));
}

FamilyRequestResult dispatch_family_mail_job(const FamilyJobContext& context, std::string_view op,
                                             const Json& request, Json local_answer) {
    const Json& item_id = member_or_null(request, "id");
    const Json* item = first_item(member_or_null(member_or_null(local_answer, "data"), "queue"), item_id);
    if (item == nullptr || !is_json_text(member_or_null(*item, "status"), kApprovedStatus) ||
        member_or_null(*item, "intent_id").is_null())
        return local_answer;
    const Json intent_id = member_or_null(*item, "intent_id");
    TRY(check_family_stamp(context.stamp));
    tl::expected<Json, ManorError> approval = Json::object();
    if (op == "approve") {
        approval = post_signed_mail_authority(context.client,
                                              Json{{"op", "approve"},
                                                   {"intent_id", intent_id},
                                                   {"plan_hash", member_or_null(*item, "plan_hash")},
                                                   {"nonce", random_prefixed_id(kMailReviewNoncePrefix)}},
                                              context.stamp);
    }
    // The approval may stand at the Manor; a stale stamp only keeps it from being used.
    TRY(check_family_stamp(context.stamp));
    Json result;
    if (!approval) {
        result = describe_hub_refusal(approval.error());
    } else {
        auto dispatched = post_signed_mail_authority(
            context.client, Json{{"op", "dispatch"}, {"intent_id", intent_id}}, context.stamp);
        result = dispatched ? std::move(*dispatched) : describe_hub_refusal(dispatched.error());
    }
    return as_request_result(
        record_mail_job_result(context.root, context.owner_text, item_id, result, context.options));
}

FamilyResult<Json> record_mail_job_result(std::string_view root, std::string_view owner_text,
                                          const Json& item_id, const Json& result,
                                          const FamilyOpOptions& options) {
    return run_family_frame(root, owner_text, options.lock_wait, [&](const FamilyStore& store, Json& state) {
        return record_into(store, owner_text, state, item_id, result);
    });
}

FamilyResult<Json> verify_mail_receipt(const Json& intent, const Json& plan) {
    const Json& receipt = member_or_null(intent, "receipt");
    if (receipt.is_null()) return fail(kFamilyReceiptRequired);
    // The execution receipt the hub client verified is the one the Manor's signed body
    // carries; a copy beside it in the intent is nobody's statement.
    const Json& manor = member_or_null(receipt, "body");
    const Json& execution = member_or_null(member_or_null(manor, "execution_receipt"), "body");
    if (!receipt_bodies_bind(intent, plan, manor, execution)) return fail(kFamilyReceiptBinding);
    const auto expected = expected_result(member_or_null(plan, "action"));
    if (!expected) return fail(kFamilyAction);
    if (!json_equal(member_or_null(execution, "result"), *expected)) return fail(kFamilyReceiptBinding);
    return receipt;
}

Json describe_hub_refusal(const ManorError& error) {
    return Json{{"error", error.display()}, {"ok", false}};
}

FamilyRequestResult cancel_family_mail_job(const FamilyJobContext& context, const Json& request) {
    std::string manor_failure;
    auto answer = run_family_frame(context.root, context.owner_text, context.options.lock_wait,
                                   [&](const FamilyStore& store, Json& state) {
                                       return cancel_into(context, store, state, request, manor_failure);
                                   });
    if (!manor_failure.empty()) return fail_text(manor_failure);
    return as_request_result(std::move(answer));
}

tl::expected<Json, std::string> sync_family_policy(ManorClient& client, const Json& local_policy,
                                                   const FamilySourceStamp& stamp) {
    auto status = post_mail_work(client, Json{{"op", "status"}});
    if (!status) return fail_text(status.error().display());
    const Json& manor_policy = member_or_null(member_or_null(*status, "data"), "policy");
    if (!manor_policy.is_null() && !manor_policy.is_object())
        return fail_text(ManorError::protocol("MAIL_POLICY_INVALID").display());
    Json rules = manor_policy.is_object() ? manor_policy : Json::object();
    rules["revision"] = random_prefixed_id(kPolicyRevisionPrefix);
    rules["blacklist"] = member_or_null(local_policy, "blacklist");
    if (!json_equal(member_or_null(local_policy, "auto_reply"), Json(true)))
        rules["auto_replies"] = Json::array();
    Json body{{"op", "policy_put"},
              {"rules", std::move(rules)},
              {"expected_revision", member_or_null(manor_policy, "revision")},
              {"nonce", random_prefixed_id(kPolicyReviewNoncePrefix)}};
    auto written = post_signed_mail_authority(client, std::move(body), stamp);
    if (!written) return fail_text(written.error().display());
    return std::move(*written);
}

} // namespace selka
