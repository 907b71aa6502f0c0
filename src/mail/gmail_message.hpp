#pragma once

// A provider message in its full format turned into what the mail area shows: the body
// as plain text with the reply address and headers, and the list of attachment parts;
// and the two checks every attachment passes wherever it comes from (its file name and
// its base64 body). Everything is bounded before it is decoded or converted, and every
// refusal is one of the seven codes below: nothing of the message is quoted in them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kGmailBodyUnsupported = "POSTWELL_LOCAL_GMAIL_BODY_UNSUPPORTED";
inline constexpr std::string_view kGmailBodyTooLarge = "POSTWELL_LOCAL_GMAIL_BODY_TOO_LARGE";
inline constexpr std::string_view kAttachmentNameHeld = "POSTWELL_ATTACHMENT_NAME_HELD";
inline constexpr std::string_view kAttachmentMimeHeld = "POSTWELL_ATTACHMENT_MIME_HELD";
inline constexpr std::string_view kAttachmentSizeChanged = "POSTWELL_ATTACHMENT_SIZE_CHANGED";
inline constexpr std::string_view kAttachmentHeld = "POSTWELL_ATTACHMENT_HELD";
inline constexpr std::string_view kAttachmentTooLarge = "POSTWELL_ATTACHMENT_TOO_LARGE";

// The bounds of one message.
inline constexpr std::size_t kMostPartDepth = 16;    // nesting below the payload
inline constexpr std::size_t kMostPartsWalked = 256; // parts entered by one walk
inline constexpr std::size_t kMostAttachmentParts = 40;
inline constexpr std::size_t kMostHeaderValueBytes = 4096;
inline constexpr std::size_t kMostBodyTextBytes = 262'144; // a text, a part's texts, the body
inline constexpr std::size_t kMostTextPartBase64Bytes = 349'533;
inline constexpr std::size_t kMostSubjectScalars = 512;
inline constexpr std::size_t kMostFromBytes = 254;
inline constexpr std::size_t kMostDateBytes = 128;
inline constexpr std::size_t kMostThreadIdBytes = 128;
inline constexpr std::size_t kMostMessageIdBytes = 998;
inline constexpr std::uint64_t kMostDeclaredAttachmentBytes = 1'073'741'824;
inline constexpr std::uint64_t kMostDecodedAttachmentBytes = 5'242'880;
inline constexpr std::size_t kMostAttachmentBase64Bytes = 6'990'514;
inline constexpr std::size_t kMostAttachmentIdBytes = 1024;
inline constexpr std::size_t kMostMimeTypeBytes = 127;
inline constexpr std::size_t kMostFilenameBytes = 720;
inline constexpr std::size_t kMostFilenameScalars = 180;

// 1..most_bytes bytes, each an ASCII letter, digit, "_" or "-": the provider's message,
// thread and attachment ids as this client admits them.
bool is_gmail_id_text(std::string_view text, std::size_t most_bytes);

inline constexpr std::string_view kUnnamedAttachment = "Unnamed attachment";
inline constexpr std::string_view kGmailFullText = "GMAIL_FULL_TEXT";

// One attachment part of a message, in walk order.
struct AttachmentPart {
    std::string part_path; // "0" for the payload, then ".<index>" per level: "0.1.0"
    std::string filename;  // the part's file name, or kUnnamedAttachment
    std::string mime_type; // ASCII-lowercased, two MIME tokens around a "/"
    std::optional<std::string> attachment_id;
    std::optional<std::string> inline_data; // base64url text as the message holds it
    std::uint64_t declared_size = 0;
};

// The plain and the HTML-derived texts of one part and what it holds.
struct BodyTexts {
    std::vector<std::string> plain;
    std::vector<std::string> html;
};

// The message (its "id" must be `message_id`) as the twelve-member parsed object:
// provider_message_id, thread_id, sender, subject, received_at, text, recipient,
// reply_eligible, message_id_header, references, content_kind, body_available.
tl::expected<Json, std::string> parse_gmail_message(const Json& message, std::string_view message_id);

// At most kMostAttachmentParts attachment parts of the message, in walk order.
tl::expected<std::vector<AttachmentPart>, std::string> collect_attachment_parts(const Json& message);

// The bytes of an attachment's base64 body: URL-safe without padding, then with
// canonical padding, and, only for a text holding "+" or "/", the standard alphabet in
// the same two forms. Exactly `declared_size` bytes, or one of the attachment codes.
tl::expected<std::vector<std::uint8_t>, std::string> decode_attachment_body(std::string_view text,
                                                                            std::uint64_t declared_size);

// True when the name may be given to the owner's files as it is (the empty name too:
// the part is then shown as kUnnamedAttachment). It never changes the name.
bool sanitize_attachment_filename(std::string_view name);

// True when the value is an object whose "name" is a string equal to `name` under ASCII
// case folding (same length, A-Z equal to a-z, every other byte equal).
bool name_equals_ignore_case(const Json& value, std::string_view name);

// The inner steps, in the order a parse takes them.
std::vector<const Json*> headers_named(const Json& headers, std::string_view name);
tl::expected<std::string, std::string> single_header_value(const Json& headers, std::string_view name);
// A header value with every TAB read as a space. The provider unfolds a header by
// removing the line break only, and many mailers fold with a TAB, so what is left of a
// fold is white space between words, not a control character.
std::string header_tabs_as_spaces(std::string_view value);
std::optional<std::string> extract_mailbox_address(std::string_view value);
std::optional<std::string> reply_address(std::string_view from, std::string_view reply_to);
bool is_well_formed_message_id(std::string_view value);
tl::expected<BodyTexts, std::string> walk_mime_parts(const Json& part, std::size_t depth,
                                                     std::size_t& counter);
tl::expected<std::string, std::string> html_to_text(std::string_view html);
bool check_body_text(std::string_view text);
tl::expected<void, std::string> walk_attachment_parts(const Json& part, const std::string& path,
                                                      std::size_t depth, std::size_t& counter,
                                                      std::vector<AttachmentPart>& list);
bool is_mime_token(std::string_view text);

} // namespace selka
