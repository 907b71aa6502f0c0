/*
 * Carries a family request through the local records and, where needed, on to the Manor. The order
 * is fixed: read the state, work out whether mail is involved, refresh the mail observation, check
 * the stamp, apply the local op, then plan, dispatch or sync. The local op has already run when
 * that last step starts, so an error from the last step does not mean the records are unchanged.
 */
#include "family/family_router.hpp"

#include <array>
#include <exception>
#include <utility>

#include "family/family_state.hpp"
#include "family/mail_learning.hpp"
#include "hub/manor_lock.hpp"
#include "manor_client/mail_work.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 2> kReadKeys = {"op", "expected_generation"};
constexpr std::array<std::string_view, 4> kGateOps = {"cancel", "approve", "policy_put", "account_remove"};

tl::unexpected<std::string> fail_text(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

FamilyRequestResult as_request_result(FamilyResult<Json> result) {
    if (!result) return fail_text(result.error());
    return std::move(*result);
}

// The view points into the request, which must outlive it. A missing or non-text op gives an empty
// view, which matches no branch in the router and is left to apply_family_op.
std::string_view op_of(const Json& request) {
    const std::string* op = string_member(request, "op");
    return op != nullptr ? std::string_view(*op) : std::string_view();
}

// A copy of the first queue item with the id, or null.
Json first_queue_item(const Json& state_answer, const Json& item_id) {
    const Json& queue = member_or_null(member_or_null(state_answer, "data"), "queue");
    if (queue.is_array())
        for (const Json& item : queue)
            if (json_equal(member_or_null(item, "id"), item_id)) return item;
    return nullptr;
}

bool is_mail_action_value(const Json& action) {
    return action.is_string() && is_mail_action_text(action.get_ref<const std::string&>());
}

// The Manor's current mail observation; any failure is an unavailable mailbox.
Json mail_view(ManorClient& client) {
    auto observed = get_mail_orbit(client);
    if (!observed) return Json{{"availability", "UNAVAILABLE"}};
    return std::move(*observed);
}

FamilyRequestResult learn_mail(const FamilyJobContext& context) {
    const Json view = mail_view(context.client);
    if (is_json_text(member_or_null(view, "availability"), "READY"))
        return as_request_result(learn_from_mail(context.root, context.owner_text, view, context.options));
    // Without a ready mailbox the learning is cleared and the caller still gets an error; a
    // failure to clear takes the place of kFamilyMailUnavailable.
    TRY(as_request_result(clear_mail_learning(context.root, context.owner_text, context.options)));
    return fail_text(kFamilyMailUnavailable);
}

// The policy sync's outcome added to the reply, unless the stamp went stale meanwhile.
FamilyRequestResult add_policy_sync(const FamilyJobContext& context, Json reply) {
    // A failed sync does not fail the request: the reply carries HOLD with the error beside the
    // local policy. Only a stale stamp turns the reply into an error.
    const Json& local_policy = member_or_null(member_or_null(reply, "data"), "policy");
    auto synced = sync_family_policy(context.client, local_policy, context.stamp);
    TRY(check_family_stamp(context.stamp));
    reply["policy_sync"] = synced ? Json{{"evidence", std::move(*synced)}, {"status", "MANOR_COMMITTED"}}
                                  : Json{{"error", synced.error()}, {"status", "HOLD"}};
    return reply;
}

FamilyRequestResult route_family_request(ManorClient& client, const FamilySourceStamp& stamp,
                                         const Json& request, const FamilyOpOptions& options) {
    const std::string root = client.data_dir();
    const std::string owner_text = client.store().device_id;
    const FamilyJobContext context{root, owner_text, client, stamp, options};

    const Json current =
        TRY(as_request_result(apply_family_op(root, owner_text, Json{{"op", "get"}}, options)));
    // Looked up before the op runs, since for approve and retry the action is read from the stored
    // item, not from the request. Being a copy, it still shows that action after the reply is
    // replaced below.
    const Json item = first_queue_item(current, member_or_null(request, "id"));
    const std::string_view op = op_of(request);
    const bool mail_action = is_mail_action(op, request, item);

    if (op == "get" || op == "learn_mail") {
        if (auto keys = check_family_keys(request, kReadKeys); !keys) return fail_text(keys.error());
        TRY(check_family_stamp(stamp));
        if (op == "get") return as_request_result(apply_family_op(root, owner_text, request, options));
        return learn_mail(context);
    }
    // The fresh view is handed over before the op, so that binding and rechecking follow it. The
    // stamp is checked afterwards because it may go stale during the Manor call.
    if (mail_action) {
        const Json view = mail_view(client);
        if (auto fresh = observe_mail_message(root, owner_text, view, options); !fresh)
            return fail_text(fresh.error());
    }
    TRY(check_family_stamp(stamp));
    if (op == "cancel") return cancel_family_mail_job(context, request);

    Json reply = TRY(as_request_result(apply_family_op(root, owner_text, request, options)));
    if (op == "queue") {
        // Other actions need no plan: a queued BLACKLIST or CALENDAR_EVENT returns its reply at
        // once.
        const Json& action = member_or_null(request, "action");
        if (is_json_text(action, "JUNK") || is_json_text(action, "AUTO_REPLY") ||
            is_json_text(action, "WRITE_EMAIL"))
            return plan_family_mail_job(context, request, std::move(reply));
        return reply;
    }
    if (op == "retry" || op == "approve") {
        reply = TRY(dispatch_family_mail_job(context, op, request, std::move(reply)));
        // Approving a BLACKLIST item can change the local policy, so it needs the same sync as
        // policy_put.
        if (op == "approve" && is_json_text(member_or_null(item, "action"), "BLACKLIST"))
            return add_policy_sync(context, std::move(reply));
        return reply;
    }
    if (op == "policy_put") return add_policy_sync(context, std::move(reply));
    return reply;
}

} // namespace

// Judged by the op alone, so approve counts even when the item is a local action; a missing op
// gives false.
bool family_op_advances_gate(const Json& request) {
    const std::string_view op = op_of(request);
    for (std::string_view gated : kGateOps)
        if (op == gated) return true;
    return false;
}

// An id that is not in the queue leaves the item null and the answer false, so no mailbox call is
// made for it.
bool is_mail_action(std::string_view op, const Json& request, const Json& item) {
    if (op == "queue") return is_mail_action_value(member_or_null(request, "action"));
    if (op == "retry" || op == "approve") return is_mail_action_value(member_or_null(item, "action"));
    return false;
}

FamilyRequestResult handle_family_request(ManorMutex& manor, const FamilySourceStamp& stamp,
                                          const Json& request, const FamilyOpOptions& options) {
    // The guard is held for the whole request, calls to the Manor included, so other users of this
    // mutex wait until it ends.
    auto guard = local_state_poisoned_error(manor);
    if (!guard) return fail_text(guard.error().message);
    // Caught while the guard is still held, so that a fault here never poisons the hub
    // session for every other command.
    try {
        return route_family_request(**guard, stamp, request, options);
    } catch (...) {
        return fail_text(kFamilyRequestFailed);
    }
}

} // namespace selka
