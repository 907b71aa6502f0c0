#pragma once

// The routing wire: the envelopes a conversation turn and its consent travel in, the
// two schema documents that define them, and the checks every request passes before it
// is sent and every reply before it is believed.
//
// Checks answer nothing or one error code text ("RC_SCHEMA_MISMATCH:RC_RESPONSE_V1",
// "RC_RECEIPT_ORDER", ...); the code is what the caller reports, so it is never dressed
// up here.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/json_schema.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kRoutingAdapterSchemaId =
    "urn:ormin:selka:vireo-manor-routing-consent-adapter:v1.2";
inline constexpr std::string_view kRouteSendReceiptsSchemaId = "urn:ormin:selka:route-send-receipts:v1.2";
inline constexpr std::string_view kSelkaPersonId = "selka-cairn";
inline constexpr std::string_view kRequestIdPrefix = "req";

// Nothing, or the first error code met.
using WireCheck = tl::expected<void, std::string>;

// The embedded documents, as compiled in.
std::string_view routing_adapter_schema_text() noexcept;
std::string_view route_send_receipts_schema_text() noexcept;

// Both documents, parsed on first use by whichever thread asks first (the others wait)
// and shared read-only afterwards.
const SchemaRegistry& routing_schema_registry();

// The value against one definition of the adapter document: "RC_RESPONSE_V1",
// "receipt", a request name, "id", "sha256", "route", "decisionContext" ...
// "RC_SCHEMA_UNRESOLVED:adapter" / ":send" when a document is missing from the
// registry, else "RC_SCHEMA_MISMATCH:<name>" (also for a name the document lacks).
WireCheck validate_against_schema(std::string_view name, const Json& value);
WireCheck validate_against_schema(const SchemaRegistry& registry, std::string_view name, const Json& value);

// The head every request shares: `schema` (the name as given, unchecked), a fresh
// `request_id` ("req-" + 48 hex digits), `selka_person_id` "selka-cairn" and
// `sent_at_utc` (now, whole seconds, "Z").
Json new_routing_request(std::string_view schema);

// One of the seven request records, matching its definition; a turn send also carries
// the digest of its own payload and an expected route equal to its consent's route.
WireCheck validate_routing_request(const Json& request);

// The reply to `request` (already accepted by validate_routing_request): the reply
// envelope, this request's id, a failure where the status calls for one, no bytes sent
// on a blocked send, sealed receipts in journal order about this turn; for a turn send,
// the whole receipt chain.
WireCheck validate_routing_response(const Json& request, const Json& reply);

} // namespace selka
