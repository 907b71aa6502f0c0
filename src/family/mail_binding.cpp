#include "family/mail_binding.hpp"

#include <optional>
#include <string>
#include <utility>

#include "family/family_queue.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

// Equality of two members as JSON values, a missing member counting as null.
bool same_member(const Json& a, std::string_view a_key, const Json& b, std::string_view b_key) {
    return json_equal(member_or_null(a, a_key), member_or_null(b, b_key));
}

// The transport action the Manor plans for a mail action; none for "BLACKLIST", which
// the family carries out itself, and for anything else.
std::string_view transport_action(const Json& action) {
    if (is_json_text(action, "JUNK")) return "move_junk";
    if (is_json_text(action, "AUTO_REPLY") || is_json_text(action, "WRITE_EMAIL")) return "reply";
    return {};
}

std::optional<std::size_t> first_item_position(const Json& queue, const Json& item_id) {
    for (std::size_t index = 0; index < queue.size(); ++index)
        if (json_equal(member_or_null(queue[index], "id"), item_id)) return index;
    return std::nullopt;
}

// The intent is a planned one whose id is the digest of its plan as received, and the
// plan is for this item's account, message and scope, on this device.
bool intent_binds_item(const Json& intent, const Json& item, std::string_view owner_text) {
    const Json& immutable = member_or_null(intent, "immutable");
    const Json& id = member_or_null(intent, "id");
    return is_json_text(member_or_null(item, "status"), "AWAITING_REVIEW") &&
           is_json_text(member_or_null(intent, "state"), "PLANNED") &&
           same_member(intent, "id", intent, "plan_hash") && is_json_text(id, json_sha256_hex(immutable)) &&
           same_member(immutable, "account_id", item, "account_id") &&
           same_member(immutable, "message_id", item, "message_id") &&
           same_member(immutable, "scope", item, "mail_scope") &&
           is_json_text(member_or_null(immutable, "device_id"), owner_text);
}

// A reply plan carries the owner's text, to the stored message's recipient.
bool reply_matches_item(const Json& immutable, const Json& item) {
    const Json& payload = member_or_null(immutable, "payload");
    return same_member(payload, "text", member_or_null(item, "payload"), "text") &&
           same_member(payload, "recipient", item, "recipient");
}

FamilyResult<Json> bind_into(const FamilyStore& store, std::string_view owner_text, Json& state,
                             const Json& item_id, const Json& intent) {
    Json& queue = state["queue"];
    const auto position = first_item_position(queue, item_id);
    if (!position) return fail(kFamilyJob);
    const Json& item = queue[*position];
    if (!intent_binds_item(intent, item, owner_text)) return fail(kFamilyIntentBinding);
    const std::string_view transport = transport_action(member_or_null(item, "action"));
    if (transport.empty()) return fail(kFamilyAction);
    const Json& immutable = member_or_null(intent, "immutable");
    if (!is_json_text(member_or_null(immutable, "action"), transport)) return fail(kFamilyIntentBinding);
    if (transport == "reply" && !reply_matches_item(immutable, item)) return fail(kFamilyIntentBinding);

    Json bound = item;
    bound.erase("approval_token");
    bound["intent_id"] = member_or_null(intent, "id");
    bound["plan_hash"] = member_or_null(intent, "plan_hash");
    bound["review_plan"] = immutable;
    bound["approval_token"] = family_approval_token(family_owner_digest(owner_text), bound);
    queue[*position] = bound;
    Json answer = TRY(save_family_state(store, owner_text, std::move(state)));
    answer["queued"] = std::move(bound);
    return answer;
}

} // namespace

FamilyResult<Json> queue_mail_action(std::string_view root, std::string_view owner_text, const Json& item_id,
                                     const Json& intent, const FamilyOpOptions& options) {
    return run_family_frame(root, owner_text, options.lock_wait, [&](const FamilyStore& store, Json& state) {
        return bind_into(store, owner_text, state, item_id, intent);
    });
}

} // namespace selka
