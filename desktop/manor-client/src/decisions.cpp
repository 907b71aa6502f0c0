/*
 * Sends a yes or no on a proposal, and a routing consent, to the server as signed requests. A
 * decision travels with a digest of the proposal's payload, so the payload itself is not sent
 * back. The id is checked before it becomes part of the request path, and routing messages are
 * validated in both directions. post_quarry_decision does not run the capability probe, so a
 * caller that depends on decision context has to call require_decision_context_support itself
 * beforehand.
 */
#include "manor_client/decisions.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"
#include "manor_client/routing_wire.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kStatusPath = "/manor/status";
constexpr std::string_view kRoutingConsentPath = "/routing-consent";

// A missing payload is digested as JSON null, and a missing or non-string note becomes an empty
// string, so those keys are always present. The token key is left out altogether when there is no
// token.
Json decision_body(const Json& proposal, bool approve, const std::optional<std::string>& turn_route_token) {
    const auto payload = proposal.find("payload");
    const auto note = proposal.find("papa_note");
    Json body = Json::object();
    body["decision"] = approve ? "approve" : "refuse";
    body["papa_note"] = note != proposal.end() && note->is_string() ? *note : Json("");
    body["payload_sha256"] = payload_sha256_hex(payload != proposal.end() ? *payload : Json());
    body["surface"] = std::string(kDecisionSurface);
    if (turn_route_token) body["turn_route_token"] = *turn_route_token;
    return body;
}

// The safe id set admits "." and "..", which as a path segment would be resolved away
// by the HTTP layer and aim the signed request at another endpoint.
bool is_safe_proposal_id(std::string_view id) {
    return is_safe_path_id(id) && id != "." && id != "..";
}

} // namespace

std::string payload_sha256_hex(const Json& value) {
    return json_sha256_hex(value);
}

// Fails closed: a status that is not an object, lacks the key, or holds a non-string or different
// value ends in the same refusal. A failed request returns its own error instead.
tl::expected<void, ManorError> require_decision_context_support(ManorClient& client) {
    const Json status = TRY(send_signed_request(client, "GET", kStatusPath, std::nullopt));
    const auto capability = status.is_object() ? status.find("desktop_decision_context") : status.end();
    if (capability != status.end() && capability->is_string() &&
        capability->get_ref<const std::string&>() == kDecisionContextCapability)
        return {};
    return tl::make_unexpected(ManorError::refused(std::string(kDecisionContextUnsupported)));
}

tl::expected<Json, ManorError> post_quarry_decision(ManorClient& client, const Json& proposal, bool approve,
                                                    std::optional<std::string> turn_route_token) {
    const auto id = proposal.is_object() ? proposal.find("proposal_id") : proposal.end();
    if (id == proposal.end() || !id->is_string())
        return tl::make_unexpected(ManorError::protocol("no proposal_id"));
    const std::string& proposal_id = id->get_ref<const std::string&>();
    if (!is_safe_proposal_id(proposal_id))
        return tl::make_unexpected(ManorError::refused(std::string(kUnsafeProposalId)));
    // An accepted id of a1 gives /quarry/proposals/a1/decision; the id is inserted without
    // escaping, so the check above must stay ahead of this line.
    const std::string path = "/quarry/proposals/" + proposal_id + "/decision";
    return send_signed_request(client, "POST", path, decision_body(proposal, approve, turn_route_token));
}

tl::expected<Json, ManorError> decide_quarry_proposal(ManorClient& client, const Json& proposal,
                                                      bool approve) {
    return post_quarry_decision(client, proposal, approve, std::nullopt);
}

tl::expected<Json, ManorError> post_routing_consent(ManorClient& client, Json request) {
    if (auto checked = validate_routing_request(request); !checked)
        return tl::make_unexpected(ManorError::protocol(checked.error()));
    // The request is not moved from here because the reply is validated against it below. An error
    // from that later check comes after the POST was answered, so it does not show that the server
    // ignored the consent.
    Json reply = TRY(send_signed_request(client, "POST", kRoutingConsentPath, request));
    if (auto checked = validate_routing_response(request, reply); !checked)
        return tl::make_unexpected(ManorError::protocol(checked.error()));
    return reply;
}

} // namespace selka
