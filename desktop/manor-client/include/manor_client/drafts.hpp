#pragma once

// The local drafts outbox: texts the owner saved as drafts and that were not sent,
// kept sealed as "drafts.json" (a JSON array, oldest first) beside "device.json".
// Every read-modify-write holds ".drafts.lock" (2 s wait) and works in the data
// directory's custody opened once for it.

#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "platform/json.hpp"

namespace selka {

struct DirCustody;

inline constexpr std::string_view kDraftsFileName = "drafts.json";
inline constexpr std::string_view kDraftsLockName = ".drafts.lock";
inline constexpr std::string_view kDraftStateLocal = "LOCAL_DRAFT_NOT_SENT";
inline constexpr std::string_view kDraftStateLegacy = "LEGACY_DELIVERY_UNKNOWN";

// The strict read used by the changing operations: a JSON array, empty when the file is
// missing; LOCAL with the failure's text, or "invalid drafts.json: ...".
tl::expected<Json, ManorError> read_drafts_file(std::string_view data_dir);

// The list for display; never fails (any failure gives an empty array). Takes no lock.
Json load_local_drafts(std::string_view data_dir);

// Appends {client_msg_id, saved_at, state "LOCAL_DRAFT_NOT_SENT", text}.
tl::expected<void, ManorError> queue_outbox_draft(std::string_view data_dir, std::string_view text);

// Removes the first entry whose client_msg_id equals `draft_id`; false (file untouched)
// when none matches.
tl::expected<bool, ManorError> delete_outbox_draft(std::string_view data_dir, std::string_view draft_id);

// Gives every entry without a string client_msg_id a fresh one and the state
// "LEGACY_DELIVERY_UNKNOWN"; an entry without a string text refuses the whole
// conversion ("legacy draft missing text") and nothing is written.
tl::expected<void, ManorError> migrate_legacy_drafts(std::string_view data_dir);
// The same in the data directory's custody that the caller already holds.
tl::expected<void, ManorError> migrate_legacy_drafts(const DirCustody& data_dir);

} // namespace selka
