#pragma once

// The one road of every routing request to the Manor: the request is checked before
// anything leaves the device, sent as a device-signed call, and its reply checked
// before anyone believes it. The command's exchange log keeps what was accepted,
// whether a request that can change the Manor's state went out, and, when an exchange
// failed, which kind of failure it was, so that the command can say whether its
// outcome is in doubt.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

// The exchange failure codes a command's error reports.
inline constexpr std::string_view kRequestCorrelationMismatch = "REQUEST_CORRELATION_MISMATCH";
inline constexpr std::string_view kReceiptInvalid = "RECEIPT_INVALID";
inline constexpr std::string_view kManorResponseInvalid = "MANOR_RESPONSE_INVALID";
inline constexpr std::string_view kManorUnavailable = "MANOR_UNAVAILABLE";

// Everything one routing command exchanged with the Manor. It lends the Manor
// connection that the command holds locked for its whole run.
struct RoutingExchangeLog {
    explicit RoutingExchangeLog(ManorClient& locked_client) : client(&locked_client) {}

    // Replies that passed every check, in the order received.
    std::vector<JsonBox> replies;
    // Set together when a request could not be sent or its reply was refused; a later
    // failure overwrites them. A request refused before sending leaves both alone.
    std::optional<std::string> failure_code;
    std::optional<bool> failure_mutating;
    // Sticky: a request that can change the Manor's state passed its check and went out.
    bool mutating_sent = false;
    ManorClient* client;
};

// Any request but a state query or a turn status query can change the Manor's state;
// one without a text schema counts as such (it never passes the request check anyway).
bool is_mutating_routing_request(const Json& request);

// The code of a failed send, by its text: a reply to another request, a bad receipt,
// a broken protocol, or else an unreachable or refusing Manor.
std::string_view classify_routing_send_failure(std::string_view text);
// The code of a reply the exchange refused after the hub client accepted it.
std::string_view classify_routing_reply_refusal(std::string_view text);

// post_routing_consent with the hub client's error in its text form ("MANOR_OFFLINE: …",
// "PROTOCOL: RC_…", "REVOKED").
tl::expected<Json, std::string> send_routing_consent_request(ManorClient& client, Json request);

// Checks, sends and checks again, recording in the log as above: the accepted reply, or
// the failure text unchanged.
tl::expected<Json, std::string> exchange_routing_request(RoutingExchangeLog& log, Json request);

} // namespace selka
