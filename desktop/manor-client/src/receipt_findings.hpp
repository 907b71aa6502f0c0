#pragma once

// Between the reply check and the receipt chain it runs: what is already known about a
// reply's receipts, so that each receipt is digested and matched against the receipt
// definition once per reply, however many steps look at it.

#include <unordered_map>

#include "manor_client/routing_wire.hpp"
#include "platform/json.hpp"

namespace selka::detail {

struct ReceiptFindings {
    // Every receipt of the reply matches the "receipt" definition: the reply as a whole
    // matched RC_RESPONSE_V1.
    bool receipts_match_schema = false;
    // verify_receipt_hash's answer for each receipt already digested.
    std::unordered_map<const Json*, WireCheck> hashes;
};

WireCheck verify_receipt_hash(const Json& receipt, ReceiptFindings& findings);
WireCheck verify_receipt_chain(const Json& frozen_send, const Json& reply, ReceiptFindings& findings);

} // namespace selka::detail
