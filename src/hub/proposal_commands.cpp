// The approval queue of the right pane and the owner's decision on one proposal. In this
// edition only a refusal reaches the Manor: an approval is held here, because the
// Manor's proposals cannot yet bind the continuation of a routed conversation.

#include <array>
#include <string>

#include "command/dispatcher.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "hub/proposal_queue.hpp"
#include "hub/session_commands.hpp"
#include "manor_client/decisions.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// Actions that only the owner key may decide, matched as whole words.
constexpr std::array<std::string_view, 7> kOwnerKeyWords = {"kill",   "cold",   "grant",  "grants",
                                                            "unseal", "resume", "restore"};

bool is_owner_key_word(std::string_view word) {
    for (std::string_view owner_word : kOwnerKeyWords)
        if (word == owner_word) return true;
    return false;
}

} // namespace

HubAnswer read_open_proposals(ManorClient& client) {
    Json thread = TRY(manor_step(get_thread_since(client, 0)));
    Json approval = retain_approval_events(member_or_null(thread, "events"));
    Json queue = Json::object();
    queue["schema"] = std::string(kOpenProposalsSchema);
    queue["proposals"] = build_proposal_record(approval);
    client.set_proposal_records(queue["proposals"]);
    Json members = Json::object();
    members["events"] = std::move(approval);
    members["queue"] = std::move(queue);
    return hub_success_value(std::move(members));
}

bool needs_owner_key(std::string_view action) {
    std::string word;
    auto word_ends = [&word]() {
        bool owner = is_owner_key_word(word);
        word.clear();
        return owner;
    };
    for (char c : action) {
        char lower = ascii_lower(c);
        if (lower >= 'a' && lower <= 'z') {
            word.push_back(lower);
        } else if (word_ends()) {
            return true;
        }
    }
    return word_ends();
}

tl::expected<Json, InvokeReply> prepare_decision(Json proposal, bool approve,
                                                 std::optional<std::string_view> note) {
    if (approve) return tl::make_unexpected(hub_hold(kApprovalHeldCode, kApprovalHeld));
    const Json& action = member_or_null(member_or_null(proposal, "payload"), "action");
    if (action.is_string() && needs_owner_key(action.get_ref<const std::string&>()))
        return tl::make_unexpected(hub_refusal(kOwnerKeyRequired));
    const std::string_view note_text = note.value_or("");
    // The page's text is valid UTF-8 by the time it is an argument; anything else could
    // not be counted and is refused like an overlong note.
    auto length = utf8_scalar_count(note_text);
    if (!length || *length > kNoteLimit) return tl::make_unexpected(hub_refusal(kNoteTooLong));
    if (!proposal.is_object() && !proposal.is_null())
        return tl::make_unexpected(plain_rejection(ill_typed_argument_text(
            "approval_decide", "proposal", "invalid type: expected a proposal record (an object) or null")));
    proposal["papa_note"] = std::string(note_text);
    return proposal;
}

Json with_manor_payload(const Json& records, Json proposal) {
    const std::string* id = string_member(proposal, "proposal_id");
    if (id == nullptr || !records.is_array()) return proposal;
    for (const Json& record : records) {
        const std::string* record_id = string_member(record, "proposal_id");
        const Json* payload = find_member(record, "payload");
        if (record_id == nullptr || *record_id != *id || payload == nullptr) continue;
        proposal["payload"] = *payload;
        return proposal;
    }
    return proposal;
}

HubAnswer decide_proposal(ManorClient& client, const Json& proposal) {
    // The page's copy of the payload served the checks before the lock; the digest is
    // the Manor's own payload's, when this session read it, and so is the owner-key
    // test, or a page could pair another action's words with this proposal's id.
    Json decision = with_manor_payload(client.proposal_records(), proposal);
    const Json& action = member_or_null(member_or_null(decision, "payload"), "action");
    if (action.is_string() && needs_owner_key(action.get_ref<const std::string&>()))
        return tl::make_unexpected(hub_refusal_value(kOwnerKeyRequired));
    TRY(manor_step(require_decision_context_support(client)));
    Json decided = TRY(manor_step(decide_quarry_proposal(client, decision, false)));
    Json members = Json::object();
    members["state"] = member_or_null(decided, "state");
    return hub_success_value(std::move(members));
}

namespace hub_commands {

CommandResult approval_state(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kApprovalQueueWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor), [](ManorClient& client) { return read_open_proposals(client); });
}

CommandResult approval_decide(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kDecisionWindowRefusal, SetupGate::Open));
    // `routeToken` is read by the argument extraction and goes no further: no decision
    // made here carries a turn route token.
    Json prepared = TRY_REPLY(prepare_decision(call.args.value("proposal"), call.args.boolean("approve"),
                                               call.args.optional_text("papaNote")));
    return run_hub_worker(std::move(manor), [proposal = std::move(prepared)](ManorClient& client) {
        return decide_proposal(client, proposal);
    });
}

} // namespace hub_commands
} // namespace selka
