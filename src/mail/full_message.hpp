#pragma once

// One provider message read in full through a saved account and turned into the message
// projection: the parsed message, the account it was read through, its stable local
// identity, a digest of its text, its attachments with stable ids, and one revision over
// all of it, so a caller holding an earlier revision learns whether anything changed.
// The read also records each attachment in the attachment cache, where a later
// attachment read finds it by its id. The mailbox reads and outgoing mail run the same
// routine; only the source check run between its steps differs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_message.hpp"
#include "mail/gmail_rest.hpp"
#include "mail/gmail_service.hpp"
#include "platform/json.hpp"

namespace selka {

struct AttachmentCacheEntry;

// The projection (members in name order when written) or the failure text of the step
// that ended the read. The source check runs never under the service lock; an empty one
// passes.
tl::expected<Json, std::string> read_full_message(GmailService& service, std::string_view account_id,
                                                  std::string_view provider_message_id,
                                                  const MailSourceCheck& source_check);

// The attachment object's `id`: "attachment-" + hex SHA-256 of the compact JSON of
// [account id, message id, part path, attachment id or null, hex SHA-256 of the inline
// data or null, filename, MIME type, declared size].
std::string attachment_object_id(std::string_view account_id, std::string_view provider_message_id,
                                 const AttachmentPart& part);

// The message projection's revision: hex SHA-256 of its compact JSON.
std::string compact_json_digest(const Json& value);

// A field-by-field copy of an attachment record.
AttachmentCacheEntry clone_message_record(const AttachmentCacheEntry& record);

// A copy of the attachment record kept under `attachment_id`, taken under the service
// lock (which is let go before the copy is used); POSTWELL_ATTACHMENT_HELD when none.
tl::expected<AttachmentCacheEntry, std::string> find_attachment_record(GmailService& service,
                                                                       std::string_view attachment_id);

// The bytes of a recorded attachment: fetched from the provider through the
// authorised-account step (with `source_check` between its stages) when the part names
// an attachment id, else decoded from the part's inline data; exactly the declared size.
// The one road for the mailbox's attachment read and outgoing mail's import.
tl::expected<std::vector<std::uint8_t>, std::string>
recorded_attachment_bytes(GmailService& service, const AttachmentCacheEntry& record,
                          const MailSourceCheck& source_check);

} // namespace selka
