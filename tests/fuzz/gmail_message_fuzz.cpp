// Full provider messages read as plain text, over any input. Read as a message (JSON):
// - parsing and collecting attachment parts answer the same twice, and every refusal is
//   one of the seven codes;
// - a parsed message has its twelve members; its text is UTF-8 of body characters within
//   the bound, its subject within 512 characters; it is reply-eligible only with a
//   recipient and a well-formed Message-ID; a recipient is already in normal form;
// - every attachment part has a path of its own, a name the file-name check accepts (or
//   the unnamed one), a type of two MIME tokens, and an attachment id or inline data that
//   decodes to exactly its declared size, never non-empty data beside an id.
// Read as text:
// - HTML conversion of the text without "<" equals a reference decoding of character
//   references written here (over HTML's table of named references), and so does that of the text with a
//   space after every "<" (a "<" that starts no tag is text);
// - an attachment body that decodes is exactly one canonical encoding of its bytes, and
//   one of the length the text implies always decodes to that length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_message.hpp"
#include "mail/html_references.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace {

using selka::Json;
using selka::fuzz::printable;

constexpr std::array<std::string_view, 7> kCodes = {selka::kGmailBodyUnsupported,  selka::kGmailBodyTooLarge,
                                                    selka::kAttachmentNameHeld,    selka::kAttachmentMimeHeld,
                                                    selka::kAttachmentSizeChanged, selka::kAttachmentHeld,
                                                    selka::kAttachmentTooLarge};
constexpr std::size_t kParsedMembers = 12;

bool is_code(std::string_view text) {
    for (std::string_view code : kCodes)
        if (text == code) return true;
    return false;
}

template <typename Expected>
std::string outcome_of(const Expected& result,
                       std::string (*describe)(const typename Expected::value_type&)) {
    return result ? describe(*result) : "!" + result.error();
}

std::string describe_message(const Json& parsed) {
    return selka::write_sorted_compact(parsed);
}

std::string describe_parts(const std::vector<selka::AttachmentPart>& parts) {
    std::string text;
    for (const auto& part : parts)
        text += part.part_path + "|" + part.filename + "|" + part.mime_type + "|" +
                part.attachment_id.value_or("-") + "|" + part.inline_data.value_or("-") + "|" +
                std::to_string(part.declared_size) + "\n";
    return text;
}

bool body_text_ok(std::string_view text) {
    if (text.size() > selka::kMostBodyTextBytes) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scalar = selka::utf8_decode_at(text, pos);
        if (!scalar) return false;
        if (selka::is_control_scalar(*scalar) && *scalar != U'\t' && *scalar != U'\n' && *scalar != U'\r')
            return false;
    }
    return true;
}

// "<", printable ASCII but "<" and ">" with at least one "@", ">".
bool message_id_ok(std::string_view id) {
    if (id.size() < 3 || id.size() > 998 || id.front() != '<' || id.back() != '>') return false;
    bool at = false;
    for (std::size_t i = 1; i + 1 < id.size(); ++i) {
        const char c = id[i];
        if (c < '!' || c > '~' || c == '<' || c == '>') return false;
        at = at || c == '@';
    }
    return at;
}

bool path_ok(std::string_view path) {
    if (path.substr(0, 1) != "0") return false;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '.') {
            if (i + 1 == path.size() || path[i + 1] == '.') return false;
        } else if (path[i] < '0' || path[i] > '9') {
            return false;
        }
    }
    return true;
}

bool token_ok(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token)
        if (!selka::is_ascii_letter_or_digit(c) &&
            std::string_view("!#$&^_.+-").find(c) == std::string_view::npos)
            return false;
    return true;
}

void check_parsed(const Json& parsed, const std::string& id) {
    const std::string shown = selka::write_sorted_compact(parsed);
    FUZZ_CHECK(parsed.is_object() && parsed.size() == kParsedMembers, shown);
    FUZZ_CHECK(parsed["provider_message_id"] == id, shown);
    FUZZ_CHECK(parsed["content_kind"] == "GMAIL_FULL_TEXT" && parsed["body_available"] == true, shown);
    const std::string& text = parsed["text"].get_ref<const std::string&>();
    FUZZ_CHECK(body_text_ok(text), printable(text));
    const auto subject = selka::utf8_scalar_count(parsed["subject"].get_ref<const std::string&>());
    FUZZ_CHECK(subject && *subject <= selka::kMostSubjectScalars, shown);
    const std::string& recipient = parsed["recipient"].get_ref<const std::string&>();
    if (!recipient.empty()) {
        const auto normal = selka::normalize_gmail_address(recipient);
        FUZZ_CHECK(normal && *normal == recipient, printable(recipient));
    }
    if (parsed["reply_eligible"] == true)
        FUZZ_CHECK(!recipient.empty() &&
                       message_id_ok(parsed["message_id_header"].get_ref<const std::string&>()),
                   shown);
}

void check_parts(const std::vector<selka::AttachmentPart>& parts) {
    FUZZ_CHECK(parts.size() <= selka::kMostAttachmentParts, describe_parts(parts));
    std::set<std::string> paths;
    for (const selka::AttachmentPart& part : parts) {
        const std::string shown = printable(describe_parts({part}));
        FUZZ_CHECK(path_ok(part.part_path) && paths.insert(part.part_path).second, shown);
        FUZZ_CHECK(part.filename == selka::kUnnamedAttachment ||
                       (!part.filename.empty() && selka::sanitize_attachment_filename(part.filename)),
                   shown);
        const std::size_t slash = part.mime_type.find('/');
        FUZZ_CHECK(slash != std::string::npos && part.mime_type == selka::ascii_lower(part.mime_type) &&
                       token_ok(std::string_view(part.mime_type).substr(0, slash)) &&
                       token_ok(std::string_view(part.mime_type).substr(slash + 1)),
                   shown);
        if (part.attachment_id) {
            FUZZ_CHECK(!part.inline_data || part.inline_data->empty(), shown);
            continue;
        }
        FUZZ_CHECK(part.inline_data.has_value(), shown);
        const auto bytes = selka::decode_attachment_body(*part.inline_data, part.declared_size);
        FUZZ_CHECK(bytes && bytes->size() == part.declared_size, shown);
    }
}

void check_message(const Json& message) {
    const std::string* held_id = selka::string_member(message, "id");
    const std::string id = held_id ? *held_id : std::string();

    const auto first = selka::parse_gmail_message(message, id);
    const auto second = selka::parse_gmail_message(message, id);
    const std::string once = outcome_of(first, describe_message);
    FUZZ_CHECK(once == outcome_of(second, describe_message), printable(once));
    if (first)
        check_parsed(*first, id);
    else
        FUZZ_CHECK(is_code(first.error()), printable(first.error()));

    const auto parts = selka::collect_attachment_parts(message);
    const auto again = selka::collect_attachment_parts(message);
    const std::string listed = outcome_of(parts, describe_parts);
    FUZZ_CHECK(listed == outcome_of(again, describe_parts), printable(listed));
    if (parts)
        check_parts(*parts);
    else
        FUZZ_CHECK(is_code(parts.error()), printable(parts.error()));
}

// ---- HTML without tags --------------------------------------------------------------------

// Character references decoded on their own terms: a numeric one is "#" and a decimal or
// "x" and a hexadecimal number, in up to 16 bytes closed by ";"; a named one is the
// longest name of HTML's table (looked through entry by entry) that the text begins
// with, "nbsp" giving a plain space.
std::optional<char32_t> numeric_reference_value(const std::string& name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::size_t at = 1;
    std::uint64_t radix = 10;
    if (name[1] == 'x' || name[1] == 'X') {
        radix = 16;
        at = 2;
    }
    if (at < name.size() && name[at] == '+') ++at;
    if (at == name.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; at < name.size(); ++at) {
        const char c = name[at];
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

const selka::NamedReference* named_reference_value(std::string_view text) {
    const selka::NamedReference* longest = nullptr;
    for (const selka::NamedReference& entry : selka::named_references())
        if (text.starts_with(entry.name) && (!longest || entry.name.size() > longest->name.size()))
            longest = &entry;
    return longest;
}

std::string reference_without_tags(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '#') {
            std::string name;
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != ';' && name.size() <= 16)
                name.push_back(text[j++]);
            if (j < text.size() && text[j] == ';' && name.size() <= 16) {
                if (const auto value = numeric_reference_value(name)) {
                    selka::append_utf8(out, *value);
                    i = j + 1;
                    continue;
                }
            }
        } else if (text[i] == '&') {
            if (const selka::NamedReference* named = named_reference_value(text.substr(i + 1))) {
                const bool nbsp = named->name == "nbsp" || named->name == "nbsp;";
                out += nbsp ? std::string_view(" ") : named->text;
                i += 1 + named->name.size();
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return std::string(selka::trim_unicode_whitespace(out));
}

void check_html_without_tags(std::string_view input) {
    std::string text;
    std::string spaced; // every "<" followed by a space, which opens no tag
    for (char c : input) {
        if (c != '<') text.push_back(c);
        spaced.push_back(c);
        if (c == '<') spaced.push_back(' ');
    }
    for (const std::string& html : {text, spaced}) {
        if (!selka::is_valid_utf8(html) || html.size() > selka::kMostBodyTextBytes) continue;
        const auto converted = selka::html_to_text(html);
        FUZZ_CHECK(converted.has_value(), printable(html));
        FUZZ_CHECK(*converted == reference_without_tags(html),
                   printable(html) + " gave " + printable(*converted));
    }
}

// ---- Attachment bodies ----------------------------------------------------------------------

void check_attachment_body(std::string_view text) {
    if (text.size() > selka::kMostAttachmentBase64Bytes) return;
    std::size_t unpadded = text.size();
    while (unpadded > 0 && text[unpadded - 1] == '=')
        --unpadded;
    const std::uint64_t implied = unpadded * 6 / 8;
    const auto bytes = selka::decode_attachment_body(text, implied);
    if (!bytes) {
        // Whatever decodes has the length its text implies.
        FUZZ_CHECK(bytes.error() == selka::kAttachmentHeld, bytes.error() + " for " + printable(text));
        return;
    }
    const std::string url = selka::base64url_encode(*bytes);
    std::string standard = selka::base64_encode(*bytes);
    std::string standard_unpadded = standard.substr(0, standard.find('='));
    std::string url_padded = url + std::string(standard.size() - standard_unpadded.size(), '=');
    const bool canonical = text == url || text == url_padded ||
                           (text.find_first_of("+/") != std::string_view::npos &&
                            (text == standard || text == standard_unpadded));
    FUZZ_CHECK(canonical, printable(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto message = selka::read_json(input)) check_message(*message);
    check_html_without_tags(input);
    check_attachment_body(input);
    return 0;
}
