/*
 * Sends one routing request to the Manor and sorts any failure into a code by searching the
 * failure's text for known markers. exchange_routing_request checks the request, sends it and
 * checks the reply, in that order. A failure in the last two steps is written to the command's log
 * before its text is returned, and each of those steps has its own classifier.
 */
#include "routing/routing_exchange.hpp"
#include "platform/json_full.hpp"

#include "manor_client/decisions.hpp"
#include "manor_client/routing_wire.hpp"
#include "routing/turn_status.hpp"

namespace selka {
namespace {

// Markers of the texts the hub client and the checks produce: a reply to another
// request, a receipt that failed its checks, anything of the routing protocol, and the
// schema evaluator's paths ("$: …", "$.member…").
constexpr std::string_view kAckRequestMismatch = "RC_ACK_REQUEST_MISMATCH";
constexpr std::string_view kReceiptMarker = "RC_RECEIPT";
constexpr std::string_view kProtocolPrefix = "PROTOCOL:";
constexpr std::string_view kRoutingCodeMarker = "RC_";
constexpr std::string_view kSchemaRootMarker = "$: ";
constexpr std::string_view kSchemaPathMarker = "$.";

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The handler takes a present failure_mutating as the sign that an exchange failed, so the two
// members must be set together.
void record_failure(RoutingExchangeLog& log, std::string_view code, bool mutating) {
    log.failure_code = std::string(code);
    log.failure_mutating = mutating;
}

} // namespace

bool is_mutating_routing_request(const Json& request) {
    const std::string* schema = string_member(request, "schema");
    if (schema == nullptr) return true;
    return *schema != "RC_GET_STATE_V1" && *schema != "RC_TURN_STATUS_V1";
}

// The narrow markers must be tried before the broad ones, because both of them contain "RC_".
// "PROTOCOL: RC_ACK_REQUEST_MISMATCH" gives REQUEST_CORRELATION_MISMATCH, but would give
// MANOR_RESPONSE_INVALID if the prefix were tested first. "MANOR_OFFLINE: timeout" holds no marker
// and falls through to MANOR_UNAVAILABLE.
std::string_view classify_routing_send_failure(std::string_view text) {
    if (contains(text, kAckRequestMismatch)) return kRequestCorrelationMismatch;
    if (contains(text, kReceiptMarker)) return kReceiptInvalid;
    if (text.starts_with(kProtocolPrefix)) return kManorResponseInvalid;
    if (contains(text, kRoutingCodeMarker) || contains(text, kSchemaRootMarker) ||
        contains(text, kSchemaPathMarker))
        return kManorResponseInvalid;
    return kManorUnavailable;
}

// A reply did arrive here, so MANOR_UNAVAILABLE is not among the answers.
std::string_view classify_routing_reply_refusal(std::string_view text) {
    if (contains(text, kAckRequestMismatch)) return kRequestCorrelationMismatch;
    if (contains(text, kReceiptMarker)) return kReceiptInvalid;
    return kManorResponseInvalid;
}

tl::expected<Json, std::string> send_routing_consent_request(ManorClient& client, Json request) {
    auto reply = post_routing_consent(client, std::move(request));
    if (!reply) return tl::make_unexpected(reply.error().display());
    return std::move(*reply);
}

tl::expected<Json, std::string> exchange_routing_request(RoutingExchangeLog& log, Json request) {
    // A request this device would refuse never leaves it, and is no failure of the Manor.
    if (auto checked = validate_routing_request(request); !checked)
        return tl::make_unexpected(checked.error());

    const bool mutating = is_mutating_routing_request(request);
    // Set before the send, because a send that reports failure may still have reached the Manor.
    if (mutating) log.mutating_sent = true;

    // The request is copied into the call, since the reply is checked against it afterwards.
    auto reply = send_routing_consent_request(*log.client, request);
    if (!reply) {
        record_failure(log, classify_routing_send_failure(reply.error()), mutating);
        return tl::make_unexpected(std::move(reply.error()));
    }
    if (auto checked = check_routing_reply(request, *reply); !checked) {
        record_failure(log, classify_routing_reply_refusal(checked.error()), mutating);
        return tl::make_unexpected(std::move(checked.error()));
    }
    // The log keeps its own copy; the caller's is moved out on the next line.
    log.replies.emplace_back(*reply);
    return std::move(*reply);
}

} // namespace selka
