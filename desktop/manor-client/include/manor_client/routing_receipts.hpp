#pragma once

// Route-send receipts: the digest that seals each receipt the Manor returns, and the
// check that the receipts of a turn send form one chain of evidence about exactly the
// send the client froze.

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "manor_client/routing_wire.hpp"
#include "platform/json.hpp"

namespace selka {

// Receipts nested deeper than this below the receipt object cannot be digested.
inline constexpr std::size_t kReceiptJcsMaxDepth = 64;

// SHA-256 (64 lower-case hex digits) of the receipt's RFC 8785 canonical text without
// its top-level `receipt_sha256`. Only integers within +-(2^53 - 1) are accepted as
// numbers. Errors: "RC_RECEIPT_OBJECT_REQUIRED", "RC_JCS_DEPTH",
// "RC_JCS_UNSUPPORTED_NUMBER", "RC_JCS_STRING".
tl::expected<std::string, std::string> receipt_jcs_sha256(const Json& receipt);

// The receipt's `receipt_sha256` is a string equal to its digest, else
// "RC_RECEIPT_HASH_MISMATCH" (or the digest's own error).
WireCheck verify_receipt_hash(const Json& receipt);

// The receipts of `reply` (an RC_RESPONSE_V1; only `receipts` is read) against the
// frozen send: turn_id, payload_sha256, expected_route, decision_context, a present
// expected_lease_id, and optionally the payload itself. The first error code met.
WireCheck verify_receipt_chain(const Json& frozen_send, const Json& reply);

// The same check, under the name routing calls when it settles a turn from its ledger.
WireCheck verify_response_receipts(const Json& frozen_send, const Json& reply);

} // namespace selka
