#pragma once

// The hub client's posts that carry the owner's decisions: a proposal decision made in
// the right pane, and the routing-consent exchange that every routing request goes
// through. Each is one device-signed request (after the hello) and answers the Manor's
// reply JSON or a ManorError; none retries or writes local state.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

// What the Manor's status names when it can record a decision made in the right pane.
inline constexpr std::string_view kDecisionContextCapability = "right-pane.v1";
// The surface a decision body names; unversioned, unlike the capability.
inline constexpr std::string_view kDecisionSurface = "right-pane";

inline constexpr std::string_view kDecisionContextUnsupported =
    "Your Manor needs the right-pane update before it can record decision context. Nothing ran.";
inline constexpr std::string_view kUnsafeProposalId =
    "proposal_id must be 1 to 256 letters, digits, \".\", \"_\", \":\" or \"-\", and not \".\" or \"..\". "
    "Nothing was sent.";

// SHA-256 of the value's sorted compact text, the same digest as json_sha256_hex: equal
// values give equal digests whatever order their members arrived in.
std::string payload_sha256_hex(const Json& value);

// Signed GET of the Manor status; REFUSED unless its `desktop_decision_context` is
// exactly "right-pane.v1".
tl::expected<void, ManorError> require_decision_context_support(ManorClient& client);

// Posts {decision, papa_note, payload_sha256, surface[, turn_route_token]} to
// "/quarry/proposals/<proposal_id>/decision" and answers the Manor's reply unchecked.
// PROTOCOL "no proposal_id" when the id is not a string; REFUSED (kUnsafeProposalId)
// when it is not a safe path id or is a dot segment. Both before any traffic: the id
// comes from the page, and a device-signed request must never be aimed at a path of
// the page's choosing.
tl::expected<Json, ManorError> post_quarry_decision(ManorClient& client, const Json& proposal, bool approve,
                                                    std::optional<std::string> turn_route_token);

// The decision command's entry: post_quarry_decision without a turn route token.
tl::expected<Json, ManorError> decide_quarry_proposal(ManorClient& client, const Json& proposal,
                                                      bool approve);

// Checks the request (PROTOCOL with the code, nothing sent), posts it to
// "/routing-consent", and checks the reply against it (PROTOCOL with the code, the
// reply dropped). Transport and hub failures pass through unchanged.
tl::expected<Json, ManorError> post_routing_consent(ManorClient& client, Json request);

} // namespace selka
