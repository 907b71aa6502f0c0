#pragma once

// The owner's look at outgoing mail, from the main window: the operations of the journal
// with their states, abandoning one that was prepared but not confirmed, and the drafts
// still kept as PREPARED operations, read or exported as the exact message file or as
// their text. Nothing here sends. Each journal-side step takes the journal lock for
// itself and releases it on every way out, proves the owner before and after its work
// and reports bare codes; the handler answers them behind "POSTWELL_OUTGOING_".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "outgoing/delivery_request.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "outgoing/record_views.hpp"

namespace selka::outgoing {

// The largest export of a kept draft: the whole message file, or its text.
inline constexpr std::size_t kDraftExportEmlMaxBytes = 33'554'432;
inline constexpr std::size_t kDraftExportTextMaxBytes = 65'536;

inline constexpr std::string_view kExportTooLarge = "EXPORT_TOO_LARGE";
inline constexpr std::string_view kOutgoingAccountChanged = "POSTWELL_OUTGOING_ACCOUNT_CHANGED";

// Every record's status, in listing order; the first record that fails to load fails
// the whole listing with its code.
tl::expected<std::vector<OperationStatus>, OutgoingError>
list_outgoing_operations(OutgoingJournal& journal, const RequestAuthority& authority);
tl::expected<OperationStatus, OutgoingError> read_outgoing_operation(OutgoingJournal& journal,
                                                                     std::string_view operation_id,
                                                                     const RequestAuthority& authority);
// The summaries of the PREPARED records (of `account_id` when one is given).
tl::expected<std::vector<DraftSummary>, OutgoingError>
list_outgoing_drafts(const OutgoingJournal& journal, const std::optional<std::string>& account_id,
                     const RequestAuthority& authority);
tl::expected<DraftSummary, OutgoingError> read_outgoing_draft(const OutgoingJournal& journal,
                                                              std::string_view operation_id,
                                                              const RequestAuthority& authority);
// A copy of the frozen message text (EML) or of the draft's body (text).
tl::expected<std::vector<std::uint8_t>, OutgoingError>
export_outgoing_draft(const OutgoingJournal& journal, std::string_view operation_id, bool eml,
                      const RequestAuthority& authority);
tl::expected<void, OutgoingError> check_journal_custody(const OutgoingJournal& journal,
                                                        const RequestAuthority& authority);

// EXPORT_TOO_LARGE above 33,554,432 bytes for EML and 65,536 for text.
tl::expected<void, OutgoingError> check_draft_export_size(std::size_t size, bool eml);

// The summary's JSON form as the page sees it: a reply's or forward's source loses the
// provider's message and thread ids and carries instead the mailbox's own message id,
// "mail-" + SHA-256 of "ORMIN.SELKA/LOCAL_GMAIL/message/v1|<account id>|<provider id>".
Json derive_message_identity(const DraftSummary& summary);

} // namespace selka::outgoing
