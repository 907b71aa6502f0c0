/*
 * Runs one routing command from start to finish and shapes what came of it into a reply or an
 * error for the owner. handle_routing_command compares generations, examines the stores,
 * dispatches the command and passes the outcome to build_reply or map_routing_failure. Both read
 * the exchange log filled during dispatch: its replies supply receipts and Manor state, and its
 * failure members and mutating flag settle the error code and whether the outcome is in doubt. A
 * draft kept on the device, a hold declared by the Manor and a state read during an outage end as
 * replies, not as errors.
 */
#include "routing/routing_handler.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <utility>

#include "platform/json_full.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/routing_dispatch.hpp"
#include "routing/routing_panel.hpp"
#include "routing/turn_checks.hpp"

namespace selka {
namespace {

constexpr std::string_view kResponseSchema = "RC_RESPONSE_V1";
constexpr std::string_view kStatusOk = "OK";
constexpr std::string_view kStatusHeld = "HELD";
constexpr std::string_view kStatusBlocked = "BLOCKED";
constexpr std::string_view kStatusFailedOpen = "FAILED_OPEN";
constexpr std::string_view kLocalPrivateCode = "LOCAL_PRIVATE";
constexpr std::string_view kLocalPrivateDetail = "This draft stays on this device and was not sent.";
constexpr std::string_view kManorUnavailableDetail =
    "Manor is unavailable. Cloud sending is held; native turn IDs remain available for status checks.";
// A Manor reply that passed the exchange's checks but cannot be read here.
constexpr std::string_view kReplyUnreadable = "ROUTING_REPLY_UNREADABLE";

constexpr std::string_view kSendOutcomeUnknown = "SEND_OUTCOME_UNKNOWN";
constexpr std::string_view kDeliveryUnconfirmed =
    "Delivery is unconfirmed. Check this turn's status before sending again.";
constexpr std::string_view kManorNotVerified = "Manor routing could not be verified. Your draft stays here.";
constexpr std::string_view kAdapterSentence =
    "The Manor routing adapter is unavailable or returned an invalid response. Your draft stays here.";
// Named because the code table and the in-doubt test in map_routing_failure must use the same
// text.
constexpr std::string_view kConsentAckMissing = "CONSENT_ACK_MISSING";
constexpr std::string_view kRevokeAckMissing = "REVOKE_ACK_MISSING";

// One lookup rule: either word found inside the detail selects the answer. A row with a single
// word leaves the second one empty, and first_row has to skip it, since an empty word is found in
// every text.
struct Row {
    std::array<std::string_view, 2> words;
    std::string_view answer;
};

// Consulted top to bottom; the first row with a word inside the detail decides.
constexpr std::array<Row, 11> kCodeRows{{
    {{"ONCE_ATTEMPT_CLOSED", "ONCE_INVALIDATED_ROUTE_CHANGED"}, "TURN_ATTEMPT_CLOSED"},
    {{"ROUTE_STALE", {}}, "ROUTE_STALE"},
    {{"UNKNOWN_NATIVE_TURN", {}}, "UNKNOWN_TURN_ID"},
    {{"TARGET_ALREADY_ACTIVE", {}}, "TARGET_ALREADY_ACTIVE"},
    {{"CONSENT_ACK", {}}, kConsentAckMissing},
    {{"REVOKE_ACK", {}}, kRevokeAckMissing},
    {{"STORE_HOLD", "GENERATION_EXHAUSTED"}, "OWNER_STORE_UNAVAILABLE"},
    {{"TURN_STATUS_AMBIGUOUS", {}}, "RECEIPT_INVALID"},
    {{"CONSENT", {}}, "CONSENT_HOLD"},
    {{"MANOR_ROUTING_HOLD", {}}, "CONSENT_HOLD"},
    {{"TURN_ID_REUSE", "RC_BAD"}, "INVALID_INPUT"},
}};
// ROUTING_REPLY_UNREADABLE, for one, matches no row and ends as this code when the log holds no
// exchange failure.
constexpr std::string_view kCodeOtherwise = "INTERNAL";

// Chosen separately from the code, so the two tables may cut the same detail differently.
// CONSENT_REQUIRED gets the code CONSENT_HOLD through the broad CONSENT row above, but a sentence
// of its own here.
constexpr std::array<Row, 5> kMessageRows{{
    {{"TURN_OUTCOME_AMBIGUOUS", "TURN_STATUS_AMBIGUOUS"}, kDeliveryUnconfirmed},
    {{"CONSENT_REQUIRED", {}}, "Choose where this turn may go. Nothing was sent."},
    {{"ONCE_ATTEMPT_CLOSED", "ONCE_INVALIDATED_ROUTE_CHANGED"},
     "This Once attempt is closed. Save a new draft and choose consent before sending it."},
    {{"ROUTE_STALE", {}}, "The model route changed. Review it again. Your draft stays here."},
    {{"CONSENT", "STORE_HOLD"}, "Consent state could not be verified. No new turn was sent."},
}};

// Row order matters where words overlap: CONSENT_ACK_MISSING also contains CONSENT, and keeps its
// own code only because its row stands above the broader one.
template <std::size_t N>
std::string_view first_row(const std::array<Row, N>& rows, std::string_view detail,
                           std::string_view otherwise) {
    for (const Row& row : rows) {
        for (std::string_view word : row.words) {
            if (!word.empty() && detail.find(word) != std::string_view::npos) return row.answer;
        }
    }
    return otherwise;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json& value = member_or_null(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

bool is_turn_command(std::string_view command) {
    return command == kTurnSend || command == kTurnStatusGet;
}

// The two lookups may be repeated freely; repeating a send or a consent change could act twice.
bool retry_allowed_for(std::string_view command) {
    return command == kTurnStatusGet || command == kRoutingStateGet;
}

// The stores on disk must still be there and sound; memory is never replaced here, a
// fault only holds routing.
void check_stores_on_disk(RoutingState& state) {
    // The scratch copy is consulted for its three ok flags and then dropped. The checks below only
    // ever lower flags and raise the hold; none of them lifts a hold set earlier.
    const RoutingState fresh =
        load_routing_stores(state.store_dir, state.binding, state.stores_enabled, StoreLoad::Scratch);
    if (!fresh.owner_store_ok || !read_owner_file(state)) {
        state.store_hold = true;
        state.owner_store_ok = false;
    }
    // The thread file is read again only when memory holds thread grants; with none, the fresh
    // load's flag decides alone.
    if (!fresh.thread_store_ok || (!state.threads.grants.empty() && !read_thread_file(state))) {
        state.thread_store_ok = false;
        state.store_hold = true;
    }
    // Turns or closed Once attempts in memory mean that a ledger file must exist. With both empty,
    // its absence is not by itself a fault.
    const bool ledger_in_memory = !state.turns.empty() || !state.closed_once_attempts.empty();
    struct stat examined {};
    const std::string turn_file = state.store_dir + "/" + std::string(kTurnFileName);
    if (!fresh.turn_store_ok || (ledger_in_memory && ::lstat(turn_file.c_str(), &examined) != 0)) {
        state.turn_store_ok = false;
        state.store_hold = true;
    }
}

const Json* terminal_receipt_of(const Json& result) {
    return find_receipt(member_or_null(result, "receipts"), kTurnTerminalReceipt);
}

// Each receipt once, by its id (compared as JSON values), in the order received.
tl::expected<std::vector<JsonBox>, std::string> unique_receipts(const RoutingExchangeLog& log) {
    // Replies with the receipt ids a, b and then b, c give a, b, c. Receipts without an id all
    // count as having the id null, so the first of them is kept.
    std::vector<JsonBox> taken;
    Json seen_ids = Json::array();
    for (const JsonBox& reply : log.replies) {
        const Json& receipts = member_or_null(reply.get(), "receipts");
        // A reply whose receipts are missing or not a list fails the whole collection, so the
        // owner is not shown a partial list as if it were complete.
        if (!receipts.is_array()) return tl::make_unexpected(std::string(kReplyUnreadable));
        for (const Json& receipt : receipts) {
            const Json& id = member_or_null(receipt, "receipt_id");
            if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) continue;
            seen_ids.push_back(id);
            taken.emplace_back(receipt);
        }
    }
    return taken;
}

void add_turn_members(Json& value, const std::string& status, const Json& result, bool manor_result,
                      const RoutingState& state, const Json& input, bool manor_replied) {
    value["turn_result"] = manor_result ? member_or_null(result, "turn_result") : Json(nullptr);
    // The views point into input, which outlives their use in the lookup below.
    auto text_of = [&input](std::string_view key) -> std::optional<std::string_view> {
        const Json& member = member_or_null(input, key);
        if (!member.is_string()) return std::nullopt;
        return member.get_ref<const std::string&>();
    };
    // The binding's members are copied over what value already holds, and the assignments after
    // this loop in turn win over a binding member of the same name.
    if (auto binding = find_turn_binding(state, text_of("client_message_id"), text_of("turn_id"))) {
        for (const auto& [key, member] : binding->get().items())
            value[key] = member;
    }
    // BLOCKED alone does not prove that the draft stayed here, because the Manor can answer
    // BLOCKED too. Once it has replied, its failure member says whether cloud bytes were sent, and
    // null stands for not stated.
    const bool kept_here = status == kStatusBlocked && !manor_replied;
    value["cloud_bytes_sent"] =
        kept_here ? Json(false) : member_or_null(member_or_null(result, "failure"), "cloud_bytes_sent");
    const Json* terminal = terminal_receipt_of(result);
    value["provider_observed_model_id"] =
        terminal != nullptr ? member_or_null(*terminal, "provider_observed_model_id") : Json(nullptr);
    std::optional<JsonBox> mismatch = terminal != nullptr ? check_model_route(*terminal) : std::nullopt;
    value["model_route_mismatch"] = mismatch ? mismatch->get() : Json(nullptr);
    // Either source is enough to mark the outcome unknown: the turn result or the terminal
    // receipt.
    value["dispatch_outcome_unknown"] =
        member_is_text(member_or_null(result, "turn_result"), "dispatch_outcome", "UNKNOWN") ||
        (terminal != nullptr && member_is_text(*terminal, "terminal_class", "DISPATCH_OUTCOME_UNKNOWN"));
    value["draft_retained"] = kept_here;
}

RoutingOutcome build_reply(std::string_view command, RoutingState& state, const RoutingExchangeLog& log,
                           const Json& input, const Json& result) {
    // The schema tells a reply passed straight through from a record made on this device.
    const bool manor_result = member_is_text(result, "schema", kResponseSchema);
    // For a local record, the last logged reply still supplies the Manor state and failure. The
    // pointer refers into result or the log, both of which outlive this function.
    const Json* manor_reply = manor_result          ? &result
                              : log.replies.empty() ? nullptr
                                                    : &log.replies.back().get();
    const Json manor_state =
        manor_reply != nullptr ? member_or_null(*manor_reply, "manor_state") : Json(nullptr);
    const bool manor_replied = !log.replies.empty();

    RoutingReply reply;
    // A null state is handed over as no state at all, so a reply lacking the member is treated
    // like no Manor state.
    Json value = build_consent_view(state, manor_state.is_null() ? nullptr : &manor_state, manor_replied);
    if (command == kRoutingStateGet) value["turn_bindings"] = collect_turn_bindings(state);

    // The Manor's own status is passed on word for word, and a reply without one is an error.
    // Otherwise the status is derived: a local private send is BLOCKED, a state read takes the
    // status inside its manor_response or HELD, and any other local record is OK.
    if (manor_result) {
        auto status = text_member(result, "status");
        if (!status) return tl::make_unexpected(map_routing_failure(command, kReplyUnreadable, log));
        reply.status = *status;
    } else if (member_is_text(result, "schema", kLocalPrivateSchema) && command == kTurnSend) {
        reply.status = kStatusBlocked;
    } else if (command == kRoutingStateGet) {
        reply.status = text_member(member_or_null(result, "manor_response"), "status")
                           .value_or(std::string(kStatusHeld));
    } else {
        reply.status = kStatusOk;
    }
    // Overrides what the consent view decided; under any other status the view's answer stands.
    if (reply.status == kStatusHeld || reply.status == kStatusBlocked || reply.status == kStatusFailedOpen)
        value["cloud_choices_enabled"] = false;
    // The local record itself is the owner's receipt. A state read is left out, since its result
    // is a query answer and records no act.
    if (!manor_result && command != kRoutingStateGet) reply.local_receipts.emplace_back(result);
    // Needs reply.status, so it must follow the choice of status above.
    if (is_turn_command(command))
        add_turn_members(value, reply.status, result, manor_result, state, input, manor_replied);

    // One command may exchange several times, so receipts are gathered from the whole log and not
    // just the last reply.
    auto receipts = unique_receipts(log);
    if (!receipts) return tl::make_unexpected(map_routing_failure(command, receipts.error(), log));
    reply.manor_receipts = std::move(*receipts);
    // A send that succeeded with no reply in the log is taken to be the draft kept on this device.
    if (command == kTurnSend && !manor_replied) {
        reply.failure_code = std::string(kLocalPrivateCode);
        reply.safe_detail = std::string(kLocalPrivateDetail);
    } else if (manor_reply != nullptr) {
        reply.failure_code = text_member(member_or_null(*manor_reply, "failure"), "code");
        reply.safe_detail = text_member(member_or_null(*manor_reply, "failure"), "safe_detail");
    }
    reply.retry_allowed = retry_allowed_for(command);
    reply.manor_state = JsonBox(manor_state);
    reply.value = JsonBox(std::move(value));
    return reply;
}

// The state read still answers while the Manor cannot be reached: everything held,
// and the native turn ids for status checks.
RoutingReply held_state_reply(RoutingState& state) {
    // The view is built from local stores alone, and the next lines then force its consent members
    // to held, whatever grants those stores contain.
    Json value = build_consent_view(state, nullptr, false);
    value["manor_state"] = nullptr;
    value["current_consent"] = kConsentHold;
    value["consent_hold"] = true;
    value["cloud_choices_enabled"] = false;
    value["turn_bindings"] = collect_turn_bindings(state);
    RoutingReply reply;
    reply.status = kStatusHeld;
    reply.value = JsonBox(std::move(value));
    reply.failure_code = std::string(kManorUnavailable);
    reply.safe_detail = std::string(kManorUnavailableDetail);
    reply.retry_allowed = true;
    return reply;
}

// An invalid or mismatched reply does not count as unreachable, so a state read that got one ends
// as an error and not as a held reply.
bool manor_unreachable(const RoutingExchangeLog& log) {
    return log.failure_mutating.has_value() && log.failure_code == kManorUnavailable;
}

} // namespace

// Tries three sources in order: details saying a turn's outcome is unknown, then the logged
// exchange failure, then the word tables. The last two values of each error are whether a retry is
// allowed and whether the outcome is in doubt. The unknown outcomes come first so that a logged
// failure cannot hide the advice to check the turn before sending again.
RoutingError map_routing_failure(std::string_view command, std::string_view detail,
                                 const RoutingExchangeLog& log) {
    if (detail.starts_with("TURN_OUTCOME_AMBIGUOUS") ||
        detail.find("TURN_DISPATCH_OUTCOME_UNKNOWN") != std::string_view::npos ||
        detail.find("TURN_LEASE_PRECONDITION_UNKNOWN") != std::string_view::npos)
        return RoutingError{std::string(kSendOutcomeUnknown), std::string(kDeliveryUnconfirmed), false, true};
    // The code comes from the log and not from the detail. A turn status query that finds the
    // Manor unavailable may be retried and is not in doubt; a turn send failing the same way in
    // its mutating request may not be retried and is in doubt.
    if (log.failure_mutating) {
        const std::string code = log.failure_code.value_or(std::string(kCodeOtherwise));
        return RoutingError{code, std::string(kManorNotVerified),
                            retry_allowed_for(command) && code == kManorUnavailable, *log.failure_mutating};
    }
    const std::string_view code = first_row(kCodeRows, detail, kCodeOtherwise);
    // No exchange failed here, yet if a mutating request went out and its acknowledgement is
    // missing, the Manor may have applied the change.
    const bool ambiguous = log.mutating_sent && (code == kConsentAckMissing || code == kRevokeAckMissing);
    return RoutingError{std::string(code), std::string(first_row(kMessageRows, detail, kAdapterSentence)),
                        false, ambiguous};
}

std::optional<JsonBox> check_model_route(const Json& terminal_receipt) {
    const Json& expected = member_or_null(member_or_null(terminal_receipt, "route"), "model_id");
    const Json& observed = member_or_null(terminal_receipt, "provider_observed_model_id");
    // A mismatch needs two model ids that differ. If either is absent or not a string there is
    // nothing to compare, and none is reported.
    if (!expected.is_string() || !observed.is_string() || expected == observed) return std::nullopt;
    return JsonBox(Json{{"expected_model_id", expected}, {"observed_model_id", observed}});
}

RoutingOutcome handle_routing_command(std::string_view command, RoutingState& state, ManorClient& manor,
                                      const Json& input, std::optional<std::uint64_t> generation) {
    RoutingExchangeLog log(manor);
    // Taken over before the generation test, so even a refused command moves the current thread.
    // Input without a text thread_id leaves it unchanged.
    if (const auto thread = text_member(input, "thread_id")) state.current_thread_id = *thread;

    tl::expected<Json, std::string> outcome;
    // A command issued under generation 4 while the counter stands at 5 is refused before the
    // stores or the Manor are touched. Without a generation, this test is skipped.
    if (generation && *generation != state.generation_counter->load()) {
        state.reconcile_hold.reset();
        outcome = tl::make_unexpected(std::string(kNewerOwnerChoice));
    } else {
        // Lent to the dispatch alone and reset right after it, on failure as well, so that a later
        // command cannot inherit it.
        if (generation) state.pending_generation = *generation;
        // Must precede the dispatch, so that the operations see a hold raised by a damaged or
        // vanished store.
        check_stores_on_disk(state);
        outcome = dispatch_routing_request(command, log, input, state);
        state.pending_generation.reset();
    }

    if (outcome) return build_reply(command, state, log, input, *outcome);
    const std::string& detail = outcome.error();
    // When the Manor itself answered with something other than OK, its last reply becomes the
    // result, and the owner sees its status and failure instead of a mapped error.
    if (detail == kManorRoutingHold && !log.replies.empty() &&
        !member_is_text(log.replies.back().get(), "status", kStatusOk)) {
        const Json held = log.replies.back().get();
        return build_reply(command, state, log, input, held);
    }
    if (command == kRoutingStateGet && manor_unreachable(log)) return held_state_reply(state);
    return tl::make_unexpected(map_routing_failure(command, detail, log));
}

} // namespace selka
