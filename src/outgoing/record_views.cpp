/*
 * Turns journal records into the structures and JSON objects shown for outgoing operations, and
 * picks entries out of lists for a request. A Record first becomes a plain struct (receipt, status
 * or summary), and a separate step turns the struct into JSON, so the struct can also be used
 * without its JSON form. The status view is built on top of the receipt's JSON, so both show the
 * same delivery fields. The list functions share one way of reading a request member, in which an
 * absent member and a null one look the same. Nothing here keeps state or changes its input.
 */
#include "outgoing/record_views.hpp"
#include "platform/json_full.hpp"

#include "outgoing/outgoing_readers.hpp"

namespace selka::outgoing {
namespace {

Json optional_text_value(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// A member counted as null when absent; any JSON value stands in for a request that is
// not an object.
Json member_or_null(const Json& object, const char* name) {
    // The lookup below is only made on an object; an array, a string or a null gives null here
    // instead.
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? Json(nullptr) : *found;
}

// JSON equality by kind and value: 7 is not "7", and 7 is not 7.0.
bool json_equal(const Json& a, const Json& b) {
    // The parser may store 7 as unsigned while code stores it as signed. Their type() differs, so
    // this test must come before the type comparison, or equal integers would be told apart.
    if (a.is_number_integer() && b.is_number_integer()) return a == b; // signed and unsigned alike
    // Needed because the library's own == converts between number kinds: 7 == 7.0 holds there, but
    // here an integer meets a float and the answer is false.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique names, finding each member of a in b is enough; no second
        // pass from b to a is needed. Member order does not matter, while array elements are
        // compared position by position.
        if (a.size() != b.size()) return false;
        for (const auto& [name, value] : a.items()) {
            auto other = b.find(name);
            if (other == b.end() || !json_equal(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

// The braces fill DeliveryReceipt by position, so this list must follow the order of its fields.
// The record does not know whether it reached the disk, so the caller passes durable.
DeliveryReceipt receipt_from_record(const Record& record, bool durable) {
    return {record.frozen.operation_id, record.state,  record.provider_message_id,
            record.provider_thread_id,  record.reason, durable};
}

// Filled by position as well: address, generation and connected_at stand in a different order here
// than in AccountPreview. The account is the one frozen into the record at prepare, not the one
// now live.
OperationStatus operation_status_from_record(const Record& record, bool durable) {
    const AccountData& account = record.frozen.account;
    return {receipt_from_record(record, durable),
            account.id,
            account.address,
            account.generation,
            account.connected_at,
            record.frozen.created_at,
            record.frozen.draft.kind};
}

// Copies out of the record, so the summary stays valid after the record and its lock are gone.
// requires_fresh_review is not set here and keeps its default, true.
DraftSummary draft_summary_from_record(const Record& record) {
    const FrozenData& frozen = record.frozen;
    DraftSummary summary;
    summary.operation_id = frozen.operation_id;
    summary.account = {frozen.account.id, frozen.account.address, frozen.account.connected_at,
                       frozen.account.generation};
    summary.authored = frozen.draft;
    summary.preview = frozen.preview;
    // Without a frozen context the source stays empty, which becomes null in the JSON form.
    if (frozen.context) {
        const ContextData& context = *frozen.context;
        summary.source = DraftSource{context.provider_id, context.thread_id, context.source_revision,
                                     context.sender,      context.reply_to,  context.subject};
    }
    summary.preview_sha256 = frozen.preview_sha256;
    summary.expires_at = record.expires_at;
    return summary;
}

Json delivery_state_to_value(DeliveryState state) {
    return std::string(delivery_state_word(state));
}

Json unknown_reason_to_value(UnknownReason reason) {
    return std::string(unknown_reason_word(reason));
}

// Each key is present in each receipt; an absent id or reason is written as null rather than left
// out.
Json delivery_receipt_to_value(const DeliveryReceipt& receipt) {
    return Json{{"operation_id", receipt.operation_id},
                {"state", delivery_state_to_value(receipt.state)},
                {"provider_message_id", optional_text_value(receipt.provider_message_id)},
                {"provider_thread_id", optional_text_value(receipt.provider_thread_id)},
                {"reason", receipt.reason ? unknown_reason_to_value(*receipt.reason) : Json(nullptr)},
                {"durable", receipt.durable}};
}

Json account_preview_to_value(const AccountPreview& account) {
    return Json{{"id", account.id},
                {"address", account.address},
                {"connected_at", account.connected_at},
                {"generation", account.generation}};
}

Json source_to_value(const DraftSource& source) {
    return Json{{"provider_message_id", source.provider_message_id},
                {"thread_id", source.thread_id},
                {"source_revision", source.source_revision},
                {"sender", source.sender},
                {"reply_to", source.reply_to},
                {"subject", source.subject}};
}

Json outgoing_summary_to_value(const DraftSummary& summary) {
    return Json{{"operation_id", summary.operation_id},
                {"account", account_preview_to_value(summary.account)},
                {"authored", draft_input_to_value(summary.authored)},
                {"preview", preview_to_value(summary.preview)},
                {"source", summary.source ? source_to_value(*summary.source) : Json(nullptr)},
                {"preview_sha256", summary.preview_sha256},
                {"expires_at", summary.expires_at},
                {"requires_fresh_review", summary.requires_fresh_review}};
}

Json operation_views_of_list(const std::vector<OperationStatus>& statuses, const Json& request) {
    // Presence alone turns the filter on. A request with account_id 7 or null is filtered, and
    // since the wanted value is not a string, no status matches and the answer is an empty array.
    const bool filtered = request.is_object() && request.contains("account_id");
    const Json wanted = member_or_null(request, "account_id");
    Json views = Json::array();
    for (const OperationStatus& status : statuses) {
        if (filtered && !(wanted.is_string() && wanted.get_ref<const std::string&>() == status.account_id))
            continue;
        // Starts from the receipt's members and adds the operation's own beside them, so a new
        // receipt member must not reuse one of the names below.
        Json view = delivery_receipt_to_value(status.receipt);
        view["account_id"] = status.account_id;
        view["account_address"] = status.account_address;
        view["connected_at"] = status.connected_at;
        view["kind"] = draft_kind_to_value(status.kind);
        view["created_at"] = status.created_at;
        view["retry_available"] = false;
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<Json> values_of_account(const std::vector<Json>& values, const Json& request) {
    // An account_id that is present but null still filters: it keeps the values whose account_id
    // is null or absent, unlike operation_views_of_list, which then keeps none.
    if (!request.is_object() || !request.contains("account_id")) return values;
    const Json wanted = member_or_null(request, "account_id");
    std::vector<Json> kept;
    for (const Json& value : values)
        if (json_equal(member_or_null(value, "account_id"), wanted)) kept.push_back(value);
    return kept;
}

// Without a draft_id in the request the wanted value is null, so the first value lacking a
// draft_id is returned, not nothing. When several values share an id, the earliest in the list
// wins.
std::optional<Json> value_by_draft_id(const std::vector<Json>& values, const Json& request) {
    const Json wanted = member_or_null(request, "draft_id");
    for (const Json& value : values)
        if (json_equal(member_or_null(value, "draft_id"), wanted)) return value;
    return std::nullopt;
}

} // namespace selka::outgoing
