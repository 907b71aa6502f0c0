#pragma once

// What the UI is told about an outgoing operation, derived from its journal record: the
// delivery receipt, the operation status, the summary of a prepared draft with its
// account and source, their JSON object forms, and the three rules that pick values out
// of a list for a request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outgoing/journal_record.hpp"
#include "platform/json.hpp"

namespace selka::outgoing {

struct DeliveryReceipt {
    std::string operation_id;
    DeliveryState state = DeliveryState::PREPARED;
    std::optional<std::string> provider_message_id;
    std::optional<std::string> provider_thread_id;
    std::optional<UnknownReason> reason;
    bool durable = true; // the journal file holds this state
};

struct OperationStatus {
    DeliveryReceipt receipt;
    std::string account_id;
    std::string account_address;
    std::string account_generation;
    std::uint64_t connected_at = 0;
    std::uint64_t created_at = 0;
    Kind kind = Kind::COMPOSE;
};

struct AccountPreview {
    std::string id;
    std::string address;
    std::uint64_t connected_at = 0;
    std::string generation;
};

struct DraftSource {
    std::string provider_message_id;
    std::string thread_id;
    std::string source_revision;
    std::string sender;
    std::string reply_to;
    std::string subject;
};

struct DraftSummary {
    std::string operation_id;
    AccountPreview account;
    DraftInput authored;
    Preview preview;
    std::optional<DraftSource> source;
    std::string preview_sha256;
    std::uint64_t expires_at = 0;
    bool requires_fresh_review = true;
};

DeliveryReceipt receipt_from_record(const Record& record, bool durable);
OperationStatus operation_status_from_record(const Record& record, bool durable);
DraftSummary draft_summary_from_record(const Record& record);

Json delivery_state_to_value(DeliveryState state);
Json unknown_reason_to_value(UnknownReason reason);
Json delivery_receipt_to_value(const DeliveryReceipt& receipt);
Json account_preview_to_value(const AccountPreview& account);
Json source_to_value(const DraftSource& source);
Json outgoing_summary_to_value(const DraftSummary& summary);

// The operation views of the statuses whose account id is the request's string
// `account_id` (all of them when the request has none), in list order.
Json operation_views_of_list(const std::vector<OperationStatus>& statuses, const Json& request);
// The values whose `account_id` equals the request's as a JSON value (absent counts as
// null); all of them when the request has none.
std::vector<Json> values_of_account(const std::vector<Json>& values, const Json& request);
// The first value whose `draft_id` equals the request's as a JSON value (absent: null).
std::optional<Json> value_by_draft_id(const std::vector<Json>& values, const Json& request);

} // namespace selka::outgoing
