#pragma once

// The local drafts outbox: texts the owner saved as drafts and that were not sent,
// kept sealed as "drafts.json" (a JSON array, oldest first) beside "device.json".
// Every read-modify-write holds ".drafts.lock" (2 s wait) and works in the data
// directory's custody opened once for it.

#include <cstddef>
#include <string>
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

// ---- the composer's unsent text --------------------------------------------------------
// What the owner has typed in the composer and not yet sent, kept sealed as
// "composer.json" ({"text": ...}) beside the drafts, under ".drafts.lock", so that it
// outlives the window's close and a crash. Nothing is kept for an empty text: the file
// goes.

inline constexpr std::string_view kUnsentFileName = "composer.json";
// The longest unsent text kept, in bytes of UTF-8; a longer one is refused whole.
inline constexpr std::size_t kUnsentTextBound = 1'048'576;

// The mail area's outgoing editor keeps its unsent words the same way, in a file of its
// own: what the page hands over as one text (its editor as JSON), kept and read as is.
inline constexpr std::string_view kOutgoingUnsentFileName = "outgoing-editor.json";

// Keeps `text` in place of what was kept in `file_name`, or removes the file for an
// empty text. Either removes the temporary copies that writers killed mid-write left of
// the file first. LOCAL "unsent text exceeds 1 MiB" for a longer text (nothing changes).
tl::expected<void, ManorError> keep_unsent_text(std::string_view data_dir, std::string_view text,
                                                std::string_view file_name = kUnsentFileName);

// The kept text, empty when none is kept. A file that is not a sealed {"text": string}
// of at most kUnsentTextBound bytes gives LOCAL "invalid <file name>: ...".
tl::expected<std::string, ManorError> read_unsent_text(std::string_view data_dir,
                                                       std::string_view file_name = kUnsentFileName);

} // namespace selka
