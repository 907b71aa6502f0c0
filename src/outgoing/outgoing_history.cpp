/*
 * Answers the local actions on the outgoing journal: listing, reading and exporting drafts,
 * abandoning an operation and reporting status. handle_outgoing_local_request passes legacy
 * actions on, opens the journal between two owner checks, and picks a handler. The handlers call
 * the journal functions further down, which check the owner, take the journal lock, load records
 * and check the owner again before giving a result. Draft actions get one more custody check after
 * their reply is built, and a failure there discards the reply.
 */
#include "outgoing/outgoing_history.hpp"

#include <memory>
#include <utility>

#include "mail/mail_read_scope.hpp"
#include "outgoing/legacy_handles.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_record.hpp"
#include "outgoing/owner_confirmation.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "postwell/postwell_message.hpp"

namespace selka::outgoing {
namespace {

constexpr std::string_view kLegacyActionPrefix = "outgoing_legacy_";

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// Marks errors that came from the journal functions. A size refusal from check_draft_export_size
// reaches the page with this prefix, while kOutgoingAccountChanged, raised in the handlers
// themselves, goes out without it.
tl::unexpected<std::string> prefixed(const OutgoingError& code) {
    return tl::make_unexpected(std::string(kOutgoingErrorPrefix) + code);
}

// Steps 1 to 4 of the single-record steps: owner, lock, the id's form, the record.
struct HeldRecord {
    // Kept beside the record so that the caller's later owner and custody checks run while the
    // same lock is held.
    JournalLock lock;
    Record record;
};
tl::expected<HeldRecord, OutgoingError> hold_record(const OutgoingJournal& journal,
                                                    std::string_view operation_id,
                                                    const RequestAuthority& authority) {
    TRY(require_owner_authority(authority));
    JournalLock lock = TRY(lock_outgoing_journal(journal));
    // The id becomes part of a file name on the next line, so its length and its lower-case hex
    // digits are checked first. As this follows the lock, a lock failure is reported ahead of a
    // malformed id.
    if (!is_lower_hex(operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), record_file_name(operation_id)));
    return HeldRecord{std::move(lock), std::move(loaded.record)};
}

// Every record of the journal under a held lock, in listing order; the first that fails
// to load decides.
tl::expected<std::vector<Record>, OutgoingError> load_every_record(const OutgoingJournal& journal,
                                                                   const JournalLock& lock) {
    const std::vector<std::string> names = TRY(list_journal_entries(lock));
    std::vector<Record> records;
    records.reserve(names.size());
    for (const std::string& name : names)
        records.push_back(TRY(load_outgoing_record(lock, journal.owner(), name)).record);
    return records;
}

// The draft is the owner-side answer once the journal still holds custody; a failure
// drops the answer.
DeliveryAnswer after_custody_check(const OutgoingJournal& journal, const RequestAuthority& authority,
                                   Json answer) {
    // The action's own lock ended when its journal function returned; this check takes a new one.
    if (auto checked = check_journal_custody(journal, authority); !checked) return prefixed(checked.error());
    return answer;
}

// Without an "account_id" the drafts of all accounts are listed. No matching draft gives an empty
// array, not an error.
DeliveryAnswer outgoing_drafts(const OutgoingJournal& journal, const Json& request,
                               const RequestAuthority& authority) {
    std::optional<std::string> account_id;
    if (const std::string* named = string_member(request, "account_id")) account_id = *named;
    auto summaries = list_outgoing_drafts(journal, account_id, authority);
    if (!summaries) return prefixed(summaries.error());
    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    Json drafts = Json::array();
    for (const DraftSummary& summary : *summaries)
        drafts.push_back(derive_message_identity(summary));
    answer["drafts"] = std::move(drafts);
    return answer;
}

// Needs "operation_id" in the request, as it is read without a null test. The summary goes through
// derive_message_identity, as in the list, so both show a source message under the same id.
DeliveryAnswer outgoing_draft_read(const OutgoingJournal& journal, const Json& request,
                                   const RequestAuthority& authority) {
    auto summary = read_outgoing_draft(journal, *string_member(request, "operation_id"), authority);
    if (!summary) return prefixed(summary.error());
    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    answer["draft"] = derive_message_identity(*summary);
    return answer;
}

DeliveryAnswer outgoing_draft_export(const OutgoingJournal& journal, const Json& request,
                                     const RequestAuthority& authority) {
    // A format other than "EML" is exported as plain text.
    const bool eml = *string_member(request, "format") == "EML";
    const std::string& operation_id = *string_member(request, "operation_id");
    auto bytes = export_outgoing_draft(journal, operation_id, eml, authority);
    if (!bytes) return prefixed(bytes.error());
    // By now hold_record has accepted the id as lower-case hex digits, so it can go into a file
    // name as it stands.
    const std::string filename = "draft-" + operation_id + (eml ? ".eml" : ".txt");
    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    answer["export"] =
        build_export_object(filename, eml ? "message/rfc822" : "text/plain;charset=utf-8", *bytes);
    return answer;
}

// The three actions on kept drafts, each followed by the journal's custody check.
using DraftAction = DeliveryAnswer (*)(const OutgoingJournal&, const Json&, const RequestAuthority&);
// A null result is not an error: it tells the caller that the action is not one of the draft
// actions and must be handled elsewhere.
DraftAction draft_action_of(std::string_view action) {
    if (action == "outgoing_drafts") return outgoing_drafts;
    if (action == "outgoing_draft_read") return outgoing_draft_read;
    if (action == "outgoing_draft_export") return outgoing_draft_export;
    return nullptr;
}

// Reads the operation first, then abandons it in a second journal call. The account data for that
// call is rebuilt from the recorded status; the request's "account_id" serves only as a check
// against it.
DeliveryAnswer outgoing_abandon(OutgoingJournal& journal, const Json& request,
                                const std::shared_ptr<const RequestAuthority>& authority) {
    const std::string& operation_id = *string_member(request, "operation_id");
    auto status = read_outgoing_operation(journal, operation_id, *authority);
    if (!status) return prefixed(status.error());
    // Tested before the abandon call, so a request naming the wrong account changes nothing.
    if (*string_member(request, "account_id") != status->account_id) return fail(kOutgoingAccountChanged);
    auto account = new_account_data(status->account_id, status->account_address, status->connected_at,
                                    status->account_generation);
    if (!account) return prefixed(account.error());
    auto receipt = abandon_outgoing_operation(journal, operation_id, *account, authority);
    if (!receipt) return prefixed(receipt.error());
    Json answer = postwell_outgoing_record(*find_member(request, "action"));
    answer["account_id"] = status->account_id;
    answer["receipt"] = delivery_receipt_to_value(*receipt);
    answer["retry_available"] = false;
    return answer;
}

// With an "operation_id" it reports that one operation, otherwise the whole journal. Both branches
// fill the same list, so the reply has one shape.
DeliveryAnswer outgoing_status(OutgoingJournal& journal, const Json& request,
                               const RequestAuthority& authority) {
    std::vector<OperationStatus> statuses;
    if (const std::string* operation_id = string_member(request, "operation_id")) {
        auto status = read_outgoing_operation(journal, *operation_id, authority);
        if (!status) return prefixed(status.error());
        const std::string* account_id = string_member(request, "account_id");
        // The account is optional here, unlike in outgoing_abandon, but if it is named it must be
        // the operation's own.
        if (account_id != nullptr && *account_id != status->account_id) return fail(kOutgoingAccountChanged);
        statuses.push_back(std::move(*status));
    } else {
        auto listed = list_outgoing_operations(journal, authority);
        if (!listed) return prefixed(listed.error());
        statuses = std::move(*listed);
    }
    Json answer = postwell_outgoing_record(*find_member(request, "action"));
    // The list branch has not looked at "account_id"; the request is handed on here together with
    // the statuses.
    answer["operations"] = operation_views_of_list(statuses, request);
    answer["delivery_available"] = false;
    return answer;
}

} // namespace

// Builds statuses for records in every state, under one hold of the lock, so the list shows the
// journal at a single moment.
tl::expected<std::vector<OperationStatus>, OutgoingError>
list_outgoing_operations(OutgoingJournal& journal, const RequestAuthority& authority) {
    TRY(require_owner_authority(authority));
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    const std::vector<Record> records = TRY(load_every_record(journal, lock));
    std::vector<OperationStatus> statuses;
    statuses.reserve(records.size());
    for (const Record& record : records)
        statuses.push_back(outgoing_operation_status(journal, record));
    // Loading many records takes time; if authority was withdrawn meanwhile, the finished list is
    // dropped.
    TRY(require_owner_authority(authority));
    return statuses;
}

// Accepts a record in any state, unlike the draft functions, which insist on PREPARED.
tl::expected<OperationStatus, OutgoingError> read_outgoing_operation(OutgoingJournal& journal,
                                                                     std::string_view operation_id,
                                                                     const RequestAuthority& authority) {
    const HeldRecord held = TRY(hold_record(journal, operation_id, authority));
    TRY(require_owner_authority(authority));
    return outgoing_operation_status(journal, held.record);
}

// Lists the records that are still drafts, in journal order. Given a PREPARED record of account A,
// a record of A in another state and a PREPARED record of B, naming A returns the first alone, and
// naming no account returns the first and the third.
tl::expected<std::vector<DraftSummary>, OutgoingError>
list_outgoing_drafts(const OutgoingJournal& journal, const std::optional<std::string>& account_id,
                     const RequestAuthority& authority) {
    TRY(require_owner_authority(authority));
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    // Loads all records before filtering, so one that cannot be loaded fails the request even if
    // it belongs to another account.
    const std::vector<Record> records = TRY(load_every_record(journal, lock));
    std::vector<DraftSummary> summaries;
    for (const Record& record : records) {
        if (record.state != DeliveryState::PREPARED) continue;
        if (account_id && record.frozen.account.id != *account_id) continue;
        summaries.push_back(draft_summary_from_record(record));
    }
    TRY(require_owner_authority(authority));
    // Comes last and under the same lock, so the summaries are returned only if custody held
    // throughout the reading.
    TRY(check_journal_lock_custody(lock));
    return summaries;
}

tl::expected<DraftSummary, OutgoingError> read_outgoing_draft(const OutgoingJournal& journal,
                                                              std::string_view operation_id,
                                                              const RequestAuthority& authority) {
    const HeldRecord held = TRY(hold_record(journal, operation_id, authority));
    // When listing, a record in another state is skipped; here the caller asked for this one, so
    // it is refused with a code.
    if (held.record.state != DeliveryState::PREPARED) return fail(kOperationNotPrepared);
    TRY(require_owner_authority(authority));
    TRY(check_journal_lock_custody(held.lock));
    return draft_summary_from_record(held.record);
}

tl::expected<std::vector<std::uint8_t>, OutgoingError>
export_outgoing_draft(const OutgoingJournal& journal, std::string_view operation_id, bool eml,
                      const RequestAuthority& authority) {
    const HeldRecord held = TRY(hold_record(journal, operation_id, authority));
    if (held.record.state != DeliveryState::PREPARED) return fail(kOperationNotPrepared);
    // A reference into the held record, so `held` must live until the bytes are copied at the
    // return.
    const std::string& text = eml ? held.record.frozen.mime : held.record.frozen.draft.body;
    // The size is tested before the text is copied, so an oversized export costs no second buffer.
    TRY(check_draft_export_size(text.size(), eml));
    TRY(require_owner_authority(authority));
    TRY(check_journal_lock_custody(held.lock));
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Checks the owner on both sides of taking the lock, since getting the lock may take a while. It
// takes the lock itself and so gives no result but pass or fail.
tl::expected<void, OutgoingError> check_journal_custody(const OutgoingJournal& journal,
                                                        const RequestAuthority& authority) {
    TRY(require_owner_authority(authority));
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    TRY(require_owner_authority(authority));
    return check_journal_lock_custody(lock);
}

tl::expected<void, OutgoingError> check_draft_export_size(std::size_t size, bool eml) {
    // The limit is inclusive: a text of exactly the maximum passes, one byte more is refused.
    // Message and plain-text exports have separate limits.
    if (size > (eml ? kDraftExportEmlMaxBytes : kDraftExportTextMaxBytes)) return fail(kExportTooLarge);
    return {};
}

// Replaces the provider's message and thread ids with a single id derived from the account id and
// the provider message id, so the page does not receive the provider's own ids. A draft without a
// source is returned unchanged.
Json derive_message_identity(const DraftSummary& summary) {
    Json value = outgoing_summary_to_value(summary);
    if (!summary.source) return value;
    Json& source = value["source"];
    source.erase("provider_message_id");
    source.erase("thread_id");
    // Reads the provider id from the summary, because it has just been erased from the JSON value.
    source["id"] = postwell_message_identity(summary.account.id, summary.source->provider_message_id).id;
    return value;
}

DeliveryAnswer handle_outgoing_local_request(const std::shared_ptr<GmailService>& service,
                                             const Json& request,
                                             const std::shared_ptr<const RequestAuthority>& authority) {
    const std::string& action = *string_member(request, "action");
    // Legacy actions leave before the journal is opened, so they work without it;
    // handle_legacy_request makes its own owner check.
    if (action.starts_with(kLegacyActionPrefix)) return handle_legacy_request(*service, request, authority);

    if (auto refused = run_owner_authority_check(*authority)) return tl::make_unexpected(std::move(*refused));
    auto opened = outgoing_journal_of(*service);
    // Runs before the result of opening is looked at, so if the owner was refused and the journal
    // also failed to open, the refusal is what gets reported.
    if (auto refused = run_owner_authority_check(*authority)) return tl::make_unexpected(std::move(*refused));
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    // The request's own reference keeps the engine alive until the answer is built.
    const std::shared_ptr<OutgoingJournal> journal = std::move(*opened);

    if (const DraftAction draft = draft_action_of(action)) {
        // An error from the action returns at once; the custody check runs only on a reply that
        // was built.
        Json answer = TRY(draft(*journal, request, *authority));
        return after_custody_check(*journal, *authority, std::move(answer));
    }
    if (action == "outgoing_abandon") return outgoing_abandon(*journal, request, authority);
    // Status is the fallback for whatever action is left, so a new local action needs its own
    // branch above this line.
    return outgoing_status(*journal, request, *authority);
}

} // namespace selka::outgoing
