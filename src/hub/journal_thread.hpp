#pragma once

// The one conversation thread of the paired Manor: its name, derived from the pinned
// Manor identity alone, the stamps that tie the Manor's thread events to it for the
// page, and the guard that keeps every routing command on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kJournalThreadSchema = "ormin.selka.manor-journal.v1";
inline constexpr std::string_view kJournalThreadPrefix = "manor-journal-";
inline constexpr std::string_view kJournalIdUnavailable = "JOURNAL_ID_UNAVAILABLE";
inline constexpr std::string_view kThreadNotCurrent = "THREAD_NOT_CURRENT";

// "manor-journal-" + json_sha256_hex(["ormin.selka.manor-journal.v1", manor_id,
// manor_pubkey_b64]), or JOURNAL_ID_UNAVAILABLE when the record's Manor id is missing,
// carries surrounding white space or is not 1 to 256 characters, or its pinned key is
// missing or not the canonical base64 text of 32 bytes. Never stored: every command
// derives it again from the record it holds.
tl::expected<std::string, std::string_view> derive_thread_journal_id(const Store& store);

// For each element of the array, in place: an unsigned `seq` is copied to `stream_seq`;
// `thread_id` becomes the journal thread id unless it already is exactly that string; a
// null element becomes {"thread_id": id}. Elements that are neither objects nor null
// cannot carry the stamps and pass through as they are. A value that is not an array is
// left alone.
void stamp_thread_events(Json& events, std::string_view thread_id);

// The thread guard of the routing commands. "selka_turn_send", "selka_routing_state_get",
// "selka_routing_consent_set" and "selka_routing_consent_revoke" may only name the
// current thread: a missing `thread_id` is filled in with it, any other value is refused
// with THREAD_NOT_CURRENT. When the id cannot be derived, an input that names a thread
// is refused with JOURNAL_ID_UNAVAILABLE and one that names none passes untouched. Every
// other command passes untouched without deriving anything. An input that is not an
// object (its caller has already refused those) cannot carry the id and is refused with
// THREAD_NOT_CURRENT. The record is only read.
tl::expected<void, std::string_view> bind_current_thread_id(std::string_view command, Json& input,
                                                            const Store& store);

} // namespace selka
