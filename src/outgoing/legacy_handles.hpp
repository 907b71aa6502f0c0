#pragma once

// The drafts of the earlier Postwell draft store, shown to the owner as read-only
// historical handles, and the two-step recovery that approves the store's current
// contents (prepare, then confirm from the same window within 120 seconds). A store
// holding drafts that the legacy principal does not approve shows nothing until it is
// approved. Nothing here sends, edits or deletes a draft: the only write is the draft
// store's own import at confirm, which records the approval; the store file itself is
// never rewritten.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "mail/gmail_service.hpp"
#include "outgoing/delivery_request.hpp"
#include "platform/json.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kLegacyHandleTag = "SELKA_LEGACY_HANDLE_V1";
inline constexpr std::string_view kLegacyDraftIdPrefix = "legacy-";
inline constexpr std::string_view kLegacyImportHandlePrefix = "legacy-import-";
inline constexpr std::string_view kHistoricalLocal = "HISTORICAL_LOCAL";
// A recovery offer can be confirmed this long after it was made, the last instant included.
inline constexpr std::chrono::seconds kLegacyRecoveryLifetime{120};
inline constexpr std::size_t kLegacyExportMaxBytes = 1'048'576;

inline constexpr std::string_view kLegacyDraftHeld = "POSTWELL_LEGACY_DRAFT_HELD";
inline constexpr std::string_view kLegacyExportTooLarge = "POSTWELL_LEGACY_EXPORT_TOO_LARGE";
inline constexpr std::string_view kLegacyImportNotRequired = "POSTWELL_LEGACY_IMPORT_NOT_REQUIRED";
inline constexpr std::string_view kLegacyConfirmHeld = "POSTWELL_LEGACY_CONFIRM_HELD";

// The handle of one stored draft: its `draft_id` ("legacy-" + SHA-256 of the sorted
// compact text of ["SELKA_LEGACY_HANDLE_V1", binding, draft]), five members copied from
// the draft (null when it lacks one) and the fixed historical flags.
Json project_legacy_handle(std::string_view binding, const Json& draft);
// One handle per entry of the store's `drafts` array, in array order.
std::vector<Json> collect_legacy_handles(const Json& store, std::string_view binding);

// The five "outgoing_legacy_" actions, after the dispatcher's checks.
DeliveryAnswer handle_legacy_request(GmailService& service, const Json& request,
                                     const std::shared_ptr<const RequestAuthority>& authority);

} // namespace selka::outgoing
