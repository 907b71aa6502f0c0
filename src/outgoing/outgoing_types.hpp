#pragma once
// The values an outgoing message is made of, their value rules, the one compact JSON
// text of each (members in declared order, no white space) and the fingerprints taken
// over that text. A stored message is compared byte for byte with one rebuilt from its
// inputs, so these texts may never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka::outgoing {

// A failure: an upper-case code ("INVALID_RECIPIENT"), or a reader's message.
using OutgoingError = std::string;

inline constexpr std::string_view kInvalidNativeAccount = "INVALID_NATIVE_ACCOUNT";
inline constexpr std::string_view kInvalidNativeContext = "INVALID_NATIVE_CONTEXT";
inline constexpr std::string_view kInvalidNativeBlob = "INVALID_NATIVE_BLOB";

enum class Kind { COMPOSE, REPLY, FORWARD };

struct AccountData {
    std::string id;
    std::string address;
    std::uint64_t connected_at = 0;
    std::string generation;
};

// What a context's reference chain may hold: ids, and their bytes together.
inline constexpr std::size_t kMaxReferences = 50;
inline constexpr std::size_t kMaxReferenceBytes = 4096;

struct ContextData {
    std::string account_fingerprint;
    std::string provider_id;
    std::string thread_id;
    std::string source_revision;
    std::string sender;
    std::string reply_to;
    std::string message_id;
    std::vector<std::string> references;
    std::string subject;
    std::string body;
};

struct DraftInput {
    Kind kind = Kind::COMPOSE;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body;
    std::vector<std::string> blob_ids;
};

struct AttachmentPreview {
    std::string id;
    std::string filename;
    std::string media_type;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Preview {
    Kind kind = Kind::COMPOSE;
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string body;
    std::vector<AttachmentPreview> attachments;
};

struct BlobData {
    std::string account_fingerprint;
    std::string id;
    std::string filename;
    std::string media_type;
    std::vector<std::uint8_t> bytes;
    std::string sha256;
};

// The word a kind is written as: "COMPOSE", "REPLY" or "FORWARD".
std::string_view kind_word(Kind kind);
std::optional<Kind> kind_from_word(std::string_view word);

// Value rules.
bool is_valid_mail_address(std::string_view text);
// A Message-ID the reader offers Reply for (is_answerable_message_id).
bool is_valid_message_id(std::string_view text);
// The one id-text test: 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_operation_id(std::string_view text);
// At most `max_chars` scalar values and no control character at all (tab included).
bool is_clean_text_within(std::string_view text, std::size_t max_chars);

tl::expected<void, OutgoingError> check_context_data(const ContextData& context);
tl::expected<AccountData, OutgoingError> new_account_data(std::string_view id, std::string_view address,
                                                          std::uint64_t connected_at,
                                                          std::string_view generation);
tl::expected<ContextData, OutgoingError>
new_context_data(const AccountData& account, std::string_view provider_id, std::string_view thread_id,
                 std::string_view source_revision, std::string_view sender,
                 std::optional<std::string_view> reply_to, std::optional<std::string_view> message_id,
                 std::vector<std::string> references, std::string_view subject, std::string_view body);

// No control character but tab, line feed and carriage return (broken UTF-8 fails): the
// rule of message bodies.
bool has_only_line_controls(std::string_view text);

// Compact texts, appended to `out`.
void write_account_data_json(const AccountData& value, std::string& out);
void write_context_data_json(const ContextData& value, std::string& out);
void write_draft_input_json(const DraftInput& value, std::string& out);
void write_preview_json(const Preview& value, std::string& out);
void write_attachment_preview_json(const AttachmentPreview& value, std::string& out);
void write_blob_data_json(const BlobData& value, std::string& out);
// Pieces shared with the frozen message's writer.
void write_text_json(std::string_view text, std::string& out);
void write_unsigned_json(std::uint64_t number, std::string& out);
// `"name":`, with a comma before it unless it opens the record.
void write_member_name(std::string_view name, std::string& out, bool first = false);

// SHA-256 of the compact text as 64 lower-case hex digits.
std::string account_fingerprint(const AccountData& account);
std::string context_fingerprint(const ContextData& context);

// Attachment blobs.
inline constexpr std::size_t kMaxBlobBytes = 8'388'608;
// The padded base64 length of kMaxBlobBytes: a longer text is refused undecoded.
inline constexpr std::size_t kMaxBlobTextBytes = 11'184'812;
inline constexpr std::string_view kBlobSizeLimit = "native blob size limit";
inline constexpr std::string_view kBlobEncodingInvalid = "invalid native blob encoding";

bool is_valid_blob_filename(std::string_view name);
bool is_valid_blob_media_type(std::string_view media_type);
// Every rule of a blob; the digest is computed last, only once the others hold.
tl::expected<void, OutgoingError> check_blob_data(const BlobData& blob);
tl::expected<BlobData, OutgoingError> new_blob_data(const AccountData& account, std::string_view id,
                                                    std::string_view filename, std::string_view media_type,
                                                    std::string_view sha256, std::vector<std::uint8_t> bytes);
// The bytes of a stored blob from their base64 text, bounded before decoding.
tl::expected<std::vector<std::uint8_t>, OutgoingError> decode_native_blob_text(std::string_view text);

} // namespace selka::outgoing
