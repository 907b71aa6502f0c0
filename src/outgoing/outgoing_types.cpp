/*
 * Holds the value rules for outgoing accounts, contexts and blobs, and writes the outgoing structs
 * as compact JSON with a fixed member order. The new_... builders assemble a value, apply its
 * rules and return it only when they pass; a value read from JSON has to be given to
 * check_context_data or check_blob_data separately. Account and context fingerprints are SHA-256
 * digests of the written JSON, so the exact bytes of those two writers are part of a value's
 * identity. The writers append to the caller's string and do not clear it, and no state is kept
 * between calls.
 */
#include "outgoing/outgoing_types.hpp"

#include <array>
#include <charconv>

#include "mail/gmail_address.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "platform/json.hpp"
#include "platform/safe_file_name.hpp"
#include "platform/utf8.hpp"

namespace selka::outgoing {
namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kHexDigest = 64;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;
constexpr std::size_t kMaxLabelBytes = 63;
// The dot is among these symbols, but is_valid_mail_address also refuses it at either end of the
// local part and doubled.
constexpr std::string_view kLocalPartSymbols = ".!#$%&'*+-/=?^_`{|}~";

// The limits ending in Chars count Unicode scalars and those ending in Bytes count UTF-8 bytes: a
// two-byte letter costs one in a sender and two in a body.
constexpr std::size_t kMaxSenderChars = 998;
constexpr std::size_t kMaxContextSubjectChars = 512;
constexpr std::size_t kMaxContextBodyBytes = 262'144;

constexpr std::size_t kMaxFilenameBytes = 180;
constexpr std::size_t kMaxMediaTypeBytes = 100;
constexpr std::string_view kMediaTypeSymbols = "!#$&^_.+-";
constexpr std::string_view kFilenameForbidden = "<>:\"/\\|?*";

// Emptiness is tested first because front() and back() need at least one character. A hyphen may
// stand inside a label but not at either end, so "a-b" passes and "-ab" does not.
bool is_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_ascii_letter_or_digit(c) && c != '-') return false;
    return true;
}

void write_text_list(const std::vector<std::string>& items, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_text_json(items[i], out);
    }
    out.push_back(']');
}

void write_kind(Kind kind, std::string& out) {
    write_text_json(kind_word(kind), out);
}

// These characters change the direction in which text is displayed, so a file name could appear
// with another ending than it has: after U+202E the letters "gpj.exe" are shown as "exe.jpg".
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string_view kind_word(Kind kind) {
    switch (kind) {
    case Kind::COMPOSE:
        return "COMPOSE";
    case Kind::REPLY:
        return "REPLY";
    case Kind::FORWARD:
        return "FORWARD";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "COMPOSE";
}

// Compares with the output of kind_word, so reading and writing cannot disagree on a word. The
// match is exact, and "reply" is not accepted. A new kind must be added to this list as well as to
// the switch, or its word would be written but not read back.
std::optional<Kind> kind_from_word(std::string_view word) {
    for (Kind kind : {Kind::COMPOSE, Kind::REPLY, Kind::FORWARD})
        if (kind_word(kind) == word) return kind;
    return std::nullopt;
}

// Accepts a bare address without display name or angle brackets. The text is split at the first @;
// a second one lands in the domain, where is_label refuses it. Empty text fails for want of an @.
bool is_valid_mail_address(std::string_view text) {
    if (text.size() > kMaxAddressBytes) return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    const auto at = text.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty() || local.size() > kMaxLocalPartBytes) return false;
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    for (char c : local)
        if (!is_ascii_letter_or_digit(c) && kLocalPartSymbols.find(c) == std::string_view::npos) return false;
    // A domain of one label is refused, so at least two labels reach the loop below.
    if (domain.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    // Checks the labels one by one. For "ab.org" the first pass checks "ab" and sets start to 3;
    // the second finds no further dot, checks "org" and returns true. For "ab." the second pass
    // starts at the end of the text, gets an empty label and refuses it.
    while (true) {
        const auto dot = domain.find('.', start);
        if (!is_label(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_valid_message_id(std::string_view text) {
    return is_answerable_message_id(text);
}

// The same rule serves account, provider, thread and blob ids, so a change here alters what all of
// them accept.
bool is_valid_operation_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdBytes) return false;
    for (char c : text)
        if (!is_ascii_letter_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

// The limit counts characters, not bytes: 512 two-byte letters are 1024 bytes and still fit a
// limit of 512. Text whose characters cannot be counted is refused. Empty text passes, so a caller
// that needs content must test for it, as check_context_data does for the sender.
bool is_clean_text_within(std::string_view text, std::size_t max_chars) {
    if (has_control_char(text)) return false;
    const auto chars = utf8_scalar_count(text);
    return chars && *chars <= max_chars;
}

// Every broken rule gives the same error, so a caller cannot tell from it which member was
// refused. The account fingerprint is checked for its form alone; whether it belongs to a given
// account is not decided here.
tl::expected<void, OutgoingError> check_context_data(const ContextData& context) {
    const auto refuse = tl::make_unexpected(OutgoingError(kInvalidNativeContext));
    if (!is_lower_hex(context.account_fingerprint, kHexDigest)) return refuse;
    if (!is_valid_operation_id(context.provider_id)) return refuse;
    if (!is_valid_operation_id(context.thread_id)) return refuse;
    if (!is_lower_hex(context.source_revision, kHexDigest)) return refuse;
    if (context.sender.empty() || !is_clean_text_within(context.sender, kMaxSenderChars)) return refuse;
    // An empty reply_to or message_id means that the source mail had none, so the form is checked
    // only when there is text.
    if (!context.reply_to.empty() && !is_valid_mail_address(context.reply_to)) return refuse;
    if (!context.message_id.empty() && !is_valid_message_id(context.message_id)) return refuse;
    if (context.references.size() > kMaxReferences) return refuse;
    // The count was limited above, which bounds this loop. The sum covers the ids themselves,
    // without separators.
    std::size_t reference_bytes = 0;
    for (const std::string& reference : context.references) {
        if (!is_valid_message_id(reference)) return refuse;
        reference_bytes += reference.size();
    }
    if (reference_bytes > kMaxReferenceBytes) return refuse;
    if (!is_clean_text_within(context.subject, kMaxContextSubjectChars)) return refuse;
    // The body may hold tabs and line breaks, which the single-line sender and subject may not.
    if (context.body.size() > kMaxContextBodyBytes || !has_only_line_controls(context.body)) return refuse;
    return {};
}

// The time connected_at is stored as given; the three texts are what is checked.
tl::expected<AccountData, OutgoingError> new_account_data(std::string_view id, std::string_view address,
                                                          std::uint64_t connected_at,
                                                          std::string_view generation) {
    if (!is_valid_operation_id(id) || !is_valid_mail_address(address) ||
        !is_lower_hex(generation, kHexDigest))
        return tl::make_unexpected(OutgoingError(kInvalidNativeAccount));
    return AccountData{std::string(id), std::string(address), connected_at, std::string(generation)};
}

tl::expected<ContextData, OutgoingError>
new_context_data(const AccountData& account, std::string_view provider_id, std::string_view thread_id,
                 std::string_view source_revision, std::string_view sender,
                 std::optional<std::string_view> reply_to, std::optional<std::string_view> message_id,
                 std::vector<std::string> references, std::string_view subject, std::string_view body) {
    // The values are matched to members by position, so they must follow the declared order of
    // ContextData. An absent reply_to or message_id becomes an empty string, the form
    // check_context_data takes for absence.
    ContextData context{account_fingerprint(account),
                        std::string(provider_id),
                        std::string(thread_id),
                        std::string(source_revision),
                        std::string(sender),
                        std::string(reply_to.value_or("")),
                        std::string(message_id.value_or("")),
                        std::move(references),
                        std::string(subject),
                        std::string(body)};
    if (auto checked = check_context_data(context); !checked) return tl::make_unexpected(checked.error());
    return context;
}

// Accepts tab, line feed and carriage return, alone or in combination, and refuses other control
// characters and malformed UTF-8. Empty text passes.
bool has_only_line_controls(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding also moves pos past the character, which is what lets the loop end and the
        // continue below skip nothing.
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) return false;
        if (*scalar == U'\t' || *scalar == U'\n' || *scalar == U'\r') continue;
        if (is_control_scalar(*scalar)) return false;
    }
    return true;
}

// The caller marks the first member of an object; for later ones a comma comes before the name, as
// in ,"subject": with the value still to be written.
void write_member_name(std::string_view name, std::string& out, bool first) {
    if (!first) out.push_back(',');
    write_text_json(name, out);
    out.push_back(':');
}

void write_text_json(std::string_view text, std::string& out) {
    append_json_string(out, text);
}

void write_unsigned_json(std::uint64_t number, std::string& out) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so the buffer holds every
    // value and the conversion cannot run out of room.
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// account_fingerprint hashes exactly this text. Reordering or renaming a member, or adding a
// space, would change the fingerprint of every account and break its match with stored contexts
// and blobs.
void write_account_data_json(const AccountData& value, std::string& out) {
    out.push_back('{');
    write_member_name("id", out, true);
    write_text_json(value.id, out);
    write_member_name("address", out);
    write_text_json(value.address, out);
    write_member_name("connected_at", out);
    write_unsigned_json(value.connected_at, out);
    write_member_name("generation", out);
    write_text_json(value.generation, out);
    out.push_back('}');
}

// context_fingerprint hashes this text, so its form is as fixed as the account's. Empty members
// are written as "" or [] and not left out, since the reader requires every name.
void write_context_data_json(const ContextData& value, std::string& out) {
    out.push_back('{');
    write_member_name("account_fingerprint", out, true);
    write_text_json(value.account_fingerprint, out);
    write_member_name("provider_id", out);
    write_text_json(value.provider_id, out);
    write_member_name("thread_id", out);
    write_text_json(value.thread_id, out);
    write_member_name("source_revision", out);
    write_text_json(value.source_revision, out);
    write_member_name("sender", out);
    write_text_json(value.sender, out);
    write_member_name("reply_to", out);
    write_text_json(value.reply_to, out);
    write_member_name("message_id", out);
    write_text_json(value.message_id, out);
    write_member_name("references", out);
    write_text_list(value.references, out);
    write_member_name("subject", out);
    write_text_json(value.subject, out);
    write_member_name("body", out);
    write_text_json(value.body, out);
    out.push_back('}');
}

void write_draft_input_json(const DraftInput& value, std::string& out) {
    out.push_back('{');
    write_member_name("kind", out, true);
    write_kind(value.kind, out);
    write_member_name("to", out);
    write_text_list(value.to, out);
    write_member_name("cc", out);
    write_text_list(value.cc, out);
    write_member_name("bcc", out);
    write_text_list(value.bcc, out);
    write_member_name("subject", out);
    write_text_json(value.subject, out);
    write_member_name("body", out);
    write_text_json(value.body, out);
    write_member_name("blob_ids", out);
    write_text_list(value.blob_ids, out);
    out.push_back('}');
}

void write_attachment_preview_json(const AttachmentPreview& value, std::string& out) {
    out.push_back('{');
    write_member_name("id", out, true);
    write_text_json(value.id, out);
    write_member_name("filename", out);
    write_text_json(value.filename, out);
    write_member_name("media_type", out);
    write_text_json(value.media_type, out);
    write_member_name("size", out);
    write_unsigned_json(value.size, out);
    write_member_name("sha256", out);
    write_text_json(value.sha256, out);
    out.push_back('}');
}

// Bcc recipients are part of this text. Members keep the declared order here, unlike the reply
// objects of preview_to_value, which are sorted by name.
void write_preview_json(const Preview& value, std::string& out) {
    out.push_back('{');
    write_member_name("kind", out, true);
    write_kind(value.kind, out);
    write_member_name("from", out);
    write_text_json(value.from, out);
    write_member_name("to", out);
    write_text_list(value.to, out);
    write_member_name("cc", out);
    write_text_list(value.cc, out);
    write_member_name("bcc", out);
    write_text_list(value.bcc, out);
    write_member_name("subject", out);
    write_text_json(value.subject, out);
    write_member_name("body", out);
    write_text_json(value.body, out);
    write_member_name("attachments", out);
    out.push_back('[');
    for (std::size_t i = 0; i < value.attachments.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_attachment_preview_json(value.attachments[i], out);
    }
    out.push_back(']');
    out.push_back('}');
}

void write_blob_data_json(const BlobData& value, std::string& out) {
    out.push_back('{');
    write_member_name("account_fingerprint", out, true);
    write_text_json(value.account_fingerprint, out);
    write_member_name("id", out);
    write_text_json(value.id, out);
    write_member_name("filename", out);
    write_text_json(value.filename, out);
    write_member_name("media_type", out);
    write_text_json(value.media_type, out);
    write_member_name("bytes", out);
    // The base64 alphabet holds no character that JSON must escape, so the text goes between plain
    // quotes without passing through write_text_json.
    out.push_back('"');
    out.append(base64_encode(value.bytes));
    out.push_back('"');
    write_member_name("sha256", out);
    write_text_json(value.sha256, out);
    out.push_back('}');
}

// Covers all four members, so an account connected again with another time or generation gets a
// new fingerprint, and contexts and blobs made earlier no longer match it.
std::string account_fingerprint(const AccountData& account) {
    std::string text;
    write_account_data_json(account, text);
    return sha256_hex(text);
}

// The hashed text includes the account fingerprint, so the same mail read under another account
// gives a different result.
std::string context_fingerprint(const ContextData& context) {
    std::string text;
    write_context_data_json(context, text);
    return sha256_hex(text);
}

// The name must be usable as it stands, for nothing is repaired: surrounding whitespace, a final
// dot, control characters and path separators each refuse it. The length limit counts bytes, so a
// name of 100 two-byte letters is too long.
bool is_valid_blob_filename(std::string_view name) {
    if (name.empty() || name.size() > kMaxFilenameBytes) return false;
    if (trim_unicode_whitespace(name).size() != name.size()) return false;
    if (name.back() == '.') return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto scalar = utf8_decode_at(name, pos);
        if (!scalar) return false;
        if (*scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F) || is_bidi_control(*scalar)) return false;
        // The range test must come before the cast, which keeps just the low byte: U+013A would
        // become 0x3A, a colon, and a harmless letter would be refused.
        if (*scalar < 0x80 && kFilenameForbidden.find(static_cast<char>(*scalar)) != std::string_view::npos)
            return false;
    }
    return !is_reserved_device_name(name);
}

// Takes a bare type and subtype. A parameter as in "text/plain; charset=utf-8" is refused because
// of the semicolon and space, and in "a/b/c" the second slash falls into the subtype, where it is
// not allowed.
bool is_valid_blob_media_type(std::string_view media_type) {
    if (media_type.size() > kMaxMediaTypeBytes) return false;
    const auto slash = media_type.find('/');
    if (slash == std::string_view::npos) return false;
    const auto token = [](std::string_view part) {
        if (part.empty()) return false;
        for (char c : part)
            if (!is_ascii_letter_or_digit(c) && kMediaTypeSymbols.find(c) == std::string_view::npos)
                return false;
        return true;
    };
    return token(media_type.substr(0, slash)) && token(media_type.substr(slash + 1));
}

// Proves that the blob agrees with itself, its digest with its bytes, but not that its fingerprint
// belongs to a particular account.
tl::expected<void, OutgoingError> check_blob_data(const BlobData& blob) {
    const auto refuse = tl::make_unexpected(OutgoingError(kInvalidNativeBlob));
    if (!is_lower_hex(blob.account_fingerprint, kHexDigest)) return refuse;
    if (!is_valid_operation_id(blob.id)) return refuse;
    if (!is_valid_blob_filename(blob.filename)) return refuse;
    if (!is_valid_blob_media_type(blob.media_type)) return refuse;
    if (blob.bytes.size() > kMaxBlobBytes) return refuse;
    if (!is_lower_hex(blob.sha256, kHexDigest)) return refuse;
    // Last: hashing up to 8 MiB is the only costly rule.
    const std::string_view bytes(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
    if (sha256_hex(bytes) != blob.sha256) return refuse;
    return {};
}

tl::expected<BlobData, OutgoingError> new_blob_data(const AccountData& account, std::string_view id,
                                                    std::string_view filename, std::string_view media_type,
                                                    std::string_view sha256,
                                                    std::vector<std::uint8_t> bytes) {
    // The digest is the one the caller states and is not computed here, so check_blob_data finds
    // bytes that differ from what the caller expected. The bytes are moved in, not copied.
    BlobData blob{account_fingerprint(account), std::string(id),  std::string(filename),
                  std::string(media_type),      std::move(bytes), std::string(sha256)};
    if (auto checked = check_blob_data(blob); !checked) return tl::make_unexpected(checked.error());
    return blob;
}

// The length is checked before decoding, so oversized text costs no decoding work and gets its own
// error, apart from the one for bad encoding. Empty text passes the length check and is left to
// the decoder.
tl::expected<std::vector<std::uint8_t>, OutgoingError> decode_native_blob_text(std::string_view text) {
    if (text.size() > kMaxBlobTextBytes) return tl::make_unexpected(OutgoingError(kBlobSizeLimit));
    auto bytes = base64_decode(text);
    if (!bytes) return tl::make_unexpected(OutgoingError(kBlobEncodingInvalid));
    return std::move(*bytes);
}

} // namespace selka::outgoing
