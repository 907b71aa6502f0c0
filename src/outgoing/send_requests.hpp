#pragma once

// The two send-side actions: "outgoing_prepare" (freeze the owner's draft into a PREPARED
// operation and answer the preview with a confirmation token) and "outgoing_confirm"
// (check the owner's confirmation and send). Both first open the process's journal,
// take a snapshot of its fixed files into the live request (so every later live check
// also proves the journal unchanged) and derive the window value, which ties the token
// to this window binding and this mail configuration. The journal-side steps each take
// the journal lock for themselves; no two locks of the send side are held together.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "outgoing/confirm_send.hpp"
#include "outgoing/owner_confirmation.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingJournalHeld = "POSTWELL_OUTGOING_JOURNAL_HELD";
inline constexpr std::string_view kOutgoingKindChanged = "POSTWELL_OUTGOING_KIND_CHANGED";
inline constexpr std::string_view kOutgoingSourceUnavailable = "POSTWELL_OUTGOING_SOURCE_UNAVAILABLE";
inline constexpr std::string_view kOutgoingBlobUnavailable = "POSTWELL_OUTGOING_BLOB_UNAVAILABLE";
inline constexpr std::string_view kOutgoingBlobChanged = "POSTWELL_OUTGOING_BLOB_CHANGED";
inline constexpr std::string_view kInvalidConfirmationFormat = "INVALID_CONFIRMATION_FORMAT";
inline constexpr std::string_view kWindowValueTag = "SELKA_OUTGOING_WINDOW_V1|";
inline constexpr std::uint64_t kPrepareLifetimeSeconds = kConfirmationWindowSeconds;
inline constexpr std::chrono::seconds kStagedBlobUsableFor{300};

// The request passed the dispatcher's checks and is bound to `live`, whose snapshots
// this fills once.
DeliveryAnswer handle_outgoing_send_request(GmailService& service, const Json& request, LiveRequest& live);

// Lower-case hex SHA-256 of "SELKA_OUTGOING_WINDOW_V1|<window binding>|<source fingerprint>".
std::string outgoing_window_value(const LiveRequest& live);

tl::expected<DraftSummary, OutgoingError> open_prepared_operation(const OutgoingJournal& journal,
                                                                  std::string_view operation_id,
                                                                  const AccountData& account,
                                                                  const LiveRequest& live);
tl::expected<std::vector<BlobData>, OutgoingError> rebind_prepared_blobs(const OutgoingJournal& journal,
                                                                         std::string_view operation_id,
                                                                         const AccountData& account,
                                                                         const LiveRequest& live);
tl::expected<ConfirmToken, OutgoingError>
check_prepared_confirmation(const OutgoingJournal& journal, const PreparedOperation& prepared,
                            const NativeContext& native, std::uint64_t now, const LiveRequest& live);
tl::expected<ConfirmRequest, OutgoingError>
check_outgoing_confirmation(const OutgoingJournal& journal, std::string_view operation_id,
                            std::string_view preview_sha256, ConfirmToken confirm_token,
                            const NativeContext& native, std::uint64_t now, const LiveRequest& live);

} // namespace selka::outgoing
