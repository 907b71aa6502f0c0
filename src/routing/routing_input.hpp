#pragma once

// What a routing command may carry and how every routing command answers: the form of
// each command's `input` (looked at before any routing work starts, and before the
// routing generation moves), the one refusal record the page receives, and the reply
// record a command resolves with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "hub/manor_lock.hpp"
#include "platform/json.hpp"

namespace selka {

// The seven routing commands.
inline constexpr std::string_view kRoutingStateGet = "selka_routing_state_get";
inline constexpr std::string_view kRoutingConsentSet = "selka_routing_consent_set";
inline constexpr std::string_view kRoutingConsentRevoke = "selka_routing_consent_revoke";
inline constexpr std::string_view kTurnSend = "selka_turn_send";
inline constexpr std::string_view kBrainRotate = "selka_brain_rotate";
inline constexpr std::string_view kSessionEnd = "selka_session_end";
inline constexpr std::string_view kTurnStatusGet = "selka_turn_status_get";

inline constexpr std::string_view kInvalidInputCode = "INVALID_INPUT";
inline constexpr std::string_view kInvalidRouteCode = "INVALID_ROUTE";

// What a routing command resolves with. Its JSON form has the eight members below
// (absent texts written as null, the lists as arrays).
struct RoutingReply {
    std::string status;
    JsonBox value;
    JsonBox manor_state;
    std::vector<JsonBox> manor_receipts;
    std::vector<JsonBox> local_receipts;
    std::optional<std::string> failure_code;
    std::optional<std::string> safe_detail;
    bool retry_allowed = false;
};

using RoutingOutcome = tl::expected<RoutingReply, RoutingError>;

// The command's input rules, checked in order; the first refusal is the answer. Only
// the form is judged: no store, no Manor and no current state is consulted.
tl::expected<void, RoutingError> read_routing_input(std::string_view command, const Json& input);

// An object holding no key outside `allowed`.
tl::expected<void, RoutingError> check_routing_input_keys(const Json& input,
                                                          std::span<const std::string_view> allowed);
// The key's value (null when missing) is a text of 1 to 256 code points.
tl::expected<void, RoutingError> require_routing_identifier(const Json& input, std::string_view key);
// `expected_route` (null when missing) is a route of the routing adapter schema.
tl::expected<void, RoutingError> check_expected_route(const Json& input);

RoutingError invalid_input_error(std::string_view message);

// {code, message, outcome_ambiguous, retry_allowed}: the command's rejection value.
Json serialize_routing_error(const RoutingError& error);
// The reply's JSON form; every object's members in ascending byte order.
Json routing_reply_to_value(const RoutingReply& reply);

} // namespace selka
