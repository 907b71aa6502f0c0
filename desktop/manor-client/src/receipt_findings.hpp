#pragma once

// Between the reply check and the receipt chain it runs: what is already known about a
// reply's receipts, so that each receipt is digested and matched against the receipt
// definition once per reply, however many steps look at it.

#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"

namespace selka::detail {

// Small readers both the reply check and the receipt chain use.
inline tl::unexpected<std::string> fail(std::string_view code) {
    return tl::unexpected(std::string(code));
}

// A missing member (or a value that is not an object) reads as null.
inline const Json& at(const Json& object, std::string_view name) {
    return member_or_null(object, name);
}

inline bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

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
