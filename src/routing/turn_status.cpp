/*
 * Asks the Manor about a frozen turn and sets the rules its replies must meet. check_routing_reply
 * holds what applies to a routing reply in general, while query_turn_status builds a request from
 * one turn, exchanges it and then checks the answer against that same turn. look_up_turn_status
 * puts a ledger search ahead of this. The functions share no state, and failures travel back as
 * text.
 */
#include "routing/turn_status.hpp"
#include "platform/json_full.hpp"

#include "manor_client/routing_wire.hpp"
#include "platform/try.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/turn_checks.hpp"
#include "routing/turn_ledger.hpp"

namespace selka {
namespace {

bool is_type(const Json& receipt, std::string_view type) {
    return member_is_text(receipt, "receipt_type", type);
}

// Receipts that speak of a route must name one in full.
bool names_route_receipt(const Json& receipt) {
    // A type outside this list is not asked for a route, so a new receipt kind that must carry one
    // has to be added here.
    for (std::string_view type :
         {kDispatchReceipt, kSendBlockedReceipt, kTurnTerminalReceipt, kSendAuthorizedReceipt,
          kDispatchIntentReceipt, kConsentGrantedReceipt, kConsentRevokedReceipt})
        if (is_type(receipt, type)) return true;
    return false;
}

// Receipts that must name the turn they speak of. A blocked send always concerns a turn
// when the request was about one; a one-time grant is spent on exactly one turn.
bool names_turn_receipt(const Json& request, const Json& receipt) {
    if (is_type(receipt, kDispatchReceipt) || is_type(receipt, kTurnTerminalReceipt) ||
        is_type(receipt, kSendAuthorizedReceipt) || is_type(receipt, kDispatchIntentReceipt))
        return true;
    // When the request is neither a status query nor a send, a blocked receipt without turn_id
    // passes, but one that does carry a turn_id still has it checked.
    if (is_type(receipt, kSendBlockedReceipt))
        return member_is_text(request, "schema", "RC_TURN_STATUS_V1") ||
               member_is_text(request, "schema", "RC_SEND_TURN_V1") ||
               !member_or_null(receipt, "turn_id").is_null();
    return is_type(receipt, kConsentGrantedReceipt) && member_is_text(receipt, "scope", "ONCE");
}

} // namespace

tl::expected<void, std::string> check_routing_reply(const Json& request, const Json& reply) {
    // Runs first, so the rules below see only replies that already passed the protocol validation.
    TRY(validate_routing_response(request, reply));
    if (member_is_text(reply, "status", "HELD") && member_or_null(reply, "failure").is_null())
        return tl::make_unexpected(std::string("RC_FAILURE_MISSING"));
    const Json& receipts = member_or_null(reply, "receipts");
    if (!receipts.is_array()) return {};
    for (const Json& receipt : receipts) {
        // Both tests apply to the same receipt: a consent grant of scope ONCE needs a valid route
        // and a valid turn_id, a grant of another scope only the route.
        if (names_route_receipt(receipt) &&
            !validate_against_schema("route", member_or_null(receipt, "route")))
            return tl::make_unexpected(std::string("RC_RECEIPT_ROUTE_MISSING"));
        if (names_turn_receipt(request, receipt) &&
            !validate_against_schema("id", member_or_null(receipt, "turn_id")))
            return tl::make_unexpected(std::string("RC_RECEIPT_TURN_MISSING"));
    }
    return {};
}

Json build_turn_status_request(const Frozen& turn) {
    Json request = new_routing_request("RC_TURN_STATUS_V1");
    request["turn_id"] = turn.turn_id;
    request["payload_sha256"] = turn.payload_sha256;
    return request;
}

tl::expected<Json, std::string> query_turn_status(RoutingExchangeLog& log, Frozen turn) {
    Json reply = TRY(exchange_routing_request(log, build_turn_status_request(turn)));
    // TRY has already returned a failed exchange; the prefix marks the other case, an answer that
    // arrived but did not pass the check for this turn.
    if (auto checked = check_turn_reply(turn, reply); !checked)
        return tl::make_unexpected(std::string(kTurnStatusAmbiguous) + checked.error());
    return reply;
}

tl::expected<Json, std::string> look_up_turn_status(RoutingExchangeLog& log, const RoutingState& state,
                                                    std::string_view turn_id) {
    const Frozen* turn = find_frozen_turn_by_turn_id(state, turn_id);
    if (turn == nullptr) return tl::make_unexpected(std::string(kUnknownNativeTurn));
    return query_turn_status(log, *turn);
}

} // namespace selka
