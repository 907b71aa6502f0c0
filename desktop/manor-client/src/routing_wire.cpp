#include "manor_client/routing_wire.hpp"

#include <array>
#include <cstdlib>
#include <unordered_map>

#include "manor_client/digests.hpp"
#include "manor_client/routing_receipts.hpp"
#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "platform/try.hpp"
#include "receipt_findings.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 7> kRequestNames = {
    "RC_GET_STATE_V1",    "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
    "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1",
};
constexpr std::array<std::string_view, 4> kSendReceiptTypes = {
    "ROUTE_SEND_AUTHORIZED_V1",
    "ROUTE_DISPATCH_INTENT_V1",
    "ROUTE_DISPATCH_V1",
    "ROUTE_TURN_TERMINAL_V1",
};

using detail::at;
using detail::fail;
using detail::is_text;

template <std::size_t N>
bool is_one_of(const Json& value, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return false;
    for (auto name : names)
        if (value.get_ref<const std::string&>() == name) return true;
    return false;
}

// The built-in registry with its adapter definitions found once: both documents are
// always there, so every lookup of a name gives the same node for the process's life.
struct RoutingSchemas {
    SchemaRegistry registry;
    const Json* adapter = nullptr;
    std::unordered_map<std::string_view, const Json*> definitions;
};

RoutingSchemas build_routing_schemas() {
    RoutingSchemas schemas;
    for (auto text : {routing_adapter_schema_text(), route_send_receipts_schema_text()}) {
        // The texts are compiled in; one that does not parse is a broken build, and
        // routing must not run on it.
        if (!schemas.registry.add_text(text)) std::abort();
    }
    schemas.adapter = schemas.registry.find(kRoutingAdapterSchemaId);
    if (schemas.adapter == nullptr || schemas.registry.find(kRouteSendReceiptsSchemaId) == nullptr)
        std::abort();
    for (const auto& [name, definition] : at(*schemas.adapter, "$defs").items())
        if (!definition.is_null()) schemas.definitions.emplace(name, &definition);
    return schemas;
}

const RoutingSchemas& routing_schemas() {
    static const RoutingSchemas schemas = build_routing_schemas();
    return schemas;
}

} // namespace

const SchemaRegistry& routing_schema_registry() {
    return routing_schemas().registry;
}

WireCheck validate_against_schema(std::string_view name, const Json& value) {
    const RoutingSchemas& schemas = routing_schemas();
    auto definition = schemas.definitions.find(name);
    if (definition == schemas.definitions.end() ||
        !check_schema_node(schemas.registry, *schemas.adapter, *definition->second, value, 0))
        return tl::unexpected("RC_SCHEMA_MISMATCH:" + std::string(name));
    return {};
}

WireCheck validate_against_schema(const SchemaRegistry& registry, std::string_view name, const Json& value) {
    const Json* adapter = registry.find(kRoutingAdapterSchemaId);
    if (adapter == nullptr) return fail("RC_SCHEMA_UNRESOLVED:adapter");
    // Only references reach the send-receipts document, but a registry without it
    // cannot judge a receipt, so nothing is judged.
    if (registry.find(kRouteSendReceiptsSchemaId) == nullptr) return fail("RC_SCHEMA_UNRESOLVED:send");
    const Json& definition = at(at(*adapter, "$defs"), name);
    if (definition.is_null() || !check_schema_node(registry, *adapter, definition, value, 0))
        return tl::unexpected("RC_SCHEMA_MISMATCH:" + std::string(name));
    return {};
}

Json new_routing_request(std::string_view schema) {
    Json request = Json::object();
    request["schema"] = std::string(schema);
    request["request_id"] = random_prefixed_id(kRequestIdPrefix);
    request["selka_person_id"] = std::string(kSelkaPersonId);
    request["sent_at_utc"] = format_rfc3339_utc_now();
    return request;
}

WireCheck validate_routing_request(const Json& request) {
    const Json& schema = at(request, "schema");
    if (!is_one_of(schema, kRequestNames)) return fail("RC_UNKNOWN_REQUEST");
    TRY(validate_against_schema(schema.get_ref<const std::string&>(), request));
    if (is_text(schema, "RC_SEND_TURN_V1")) {
        const Json& payload = at(request, "payload");
        if (!is_text(at(request, "payload_sha256"), wire_sha256_hex(payload.get_ref<const std::string&>())))
            return fail("PAYLOAD_DIGEST_MISMATCH");
        if (!json_equal(at(request, "expected_route"), at(at(request, "decision_context"), "route")))
            return fail("CONSENT_ROUTE_MISMATCH");
    }
    return {};
}

WireCheck validate_routing_response(const Json& request, const Json& reply) {
    TRY(validate_against_schema("RC_RESPONSE_V1", reply));
    if (!json_equal(at(reply, "request_id"), at(request, "request_id")))
        return fail("RC_ACK_REQUEST_MISMATCH");

    const Json& status = at(reply, "status");
    const Json& failure = at(reply, "failure");
    if ((is_text(status, "FAILED_OPEN") || is_text(status, "BLOCKED")) && failure.is_null())
        return fail("RC_FAILURE_MISSING");
    // A blocked send must not have let bytes out; "unknown" (null) is not "no".
    if (is_text(status, "BLOCKED") && !json_equal(at(failure, "cloud_bytes_sent"), Json(false)))
        return fail("RC_BLOCKED_DISPATCH_CONFLICT");

    // The receipts matched the receipt definition with the reply; the chain need not
    // match them again, nor digest again what this walk digests.
    detail::ReceiptFindings findings;
    findings.receipts_match_schema = true;
    const Json& request_turn = at(request, "turn_id");
    const Json* previous_seq = nullptr;
    for (const auto& receipt : at(reply, "receipts")) {
        if (is_one_of(at(receipt, "receipt_type"), kSendReceiptTypes))
            TRY(detail::verify_receipt_hash(receipt, findings));
        const Json& seq = at(receipt, "journal_seq");
        if (json_number_kind(seq) != JsonNumberKind::NonNegativeInteger) return fail("RC_RECEIPT_SEQUENCE");
        if (previous_seq != nullptr && seq.get<std::uint64_t>() <= previous_seq->get<std::uint64_t>())
            return fail("RC_RECEIPT_ORDER");
        previous_seq = &seq;

        // Standing consent is not about one turn; every other receipt that names a turn
        // must name this one.
        const bool standing_consent =
            is_text(at(receipt, "receipt_type"), "ROUTE_CONSENT_GRANTED_V1") &&
            (is_text(at(receipt, "scope"), "THIS_SESSION") || is_text(at(receipt, "scope"), "FOREVER"));
        const Json& receipt_turn = at(receipt, "turn_id");
        if (!standing_consent && !request_turn.is_null() && !receipt_turn.is_null() &&
            !json_equal(request_turn, receipt_turn))
            return fail("RC_RECEIPT_TURN_MISMATCH");
    }

    if (is_text(at(request, "schema"), "RC_SEND_TURN_V1"))
        TRY(detail::verify_receipt_chain(request, reply, findings));
    return {};
}

} // namespace selka
