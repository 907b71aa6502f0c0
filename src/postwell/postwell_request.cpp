/*
 * Decides whether a mail request may be served. `parse_postwell_request` hands the value to
 * `check_request`, which finds the action's row in a table, refuses members outside that row and
 * then tests the forms of the rest. The table says which members an action may have; which ones it
 * must have is written out in `check_request`, so a new required member needs a change in both.
 * Each form is a small predicate over one value, many of them resting on the three text checks at
 * the end, which the draft record uses too.
 */
#include "postwell/postwell_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kAccountIdMaxChars = 128;
// The limit is itself a page start: 100,000 is 2,500 pages of 40, so it is the highest offset
// accepted.
constexpr std::uint64_t kOffsetMax = 100'000;
constexpr std::uint64_t kPageSize = 40;
constexpr std::size_t kQueryMaxChars = 2048;
constexpr std::size_t kSubjectMaxChars = 512;
constexpr std::size_t kTextMaxChars = 16'384;
constexpr std::size_t kDigestDigits = 64;
constexpr std::string_view kMessageIdPrefix = "mail-";
constexpr std::string_view kCursorPrefix = "cursor-";
constexpr std::string_view kAttachmentIdPrefix = "attachment-";

enum class Action { Inbox, Search, Drafts, Folders, Message, Attachment, DraftSave, DraftDiscard };

// `members` refers to an array it does not own. Those arrays live as long as `kActions` because
// the table is brace-initialised in place; a rule assembled inside a function and returned would
// refer to one that is gone.
struct ActionRule {
    std::string_view name;
    Action action;
    std::initializer_list<std::string_view> members;
};

// Lists permitted members, not required ones: `folders` may come without its `account_id`.
// `draft_save` lists no `account_id`, so a save that names one is refused.
const std::array<ActionRule, 8> kActions = {{
    {"inbox", Action::Inbox, {"action", "account_id", "offset", "folder", "cursor", "generation"}},
    {"search", Action::Search, {"action", "account_id", "q", "offset", "folder", "cursor", "generation"}},
    {"drafts", Action::Drafts, {"action"}},
    {"folders", Action::Folders, {"action", "account_id"}},
    {"message", Action::Message, {"action", "account_id", "id", "generation", "source_revision"}},
    {"attachment",
     Action::Attachment,
     {"action", "account_id", "id", "generation", "source_revision", "attachment_id", "attachment_revision"}},
    {"draft_save", Action::DraftSave, {"action", "id", "generation", "source_revision", "text", "subject"}},
    {"draft_discard", Action::DraftDiscard, {"action", "id"}},
}};

constexpr std::array<std::string_view, 9> kFolders = {
    "INBOX", "ALL", "SENT", "SPAM", "TRASH", "ARCHIVE", "STARRED", "IMPORTANT", "PROVIDER_DRAFTS"};

// Names match exactly, so `Inbox` is not `inbox`. An absent action, one that is not a string and
// an unknown one all give null.
const ActionRule* find_action(const Json& request) {
    const std::string* name = string_member(request, "action");
    if (name == nullptr) return nullptr;
    for (const auto& rule : kActions)
        if (rule.name.size() == name->size() && rule.name == *name) return &rule;
    return nullptr;
}

// Refuses a member the action does not know rather than ignoring it, such as `offset` in a
// `drafts` request.
bool members_belong(const Json& request, const ActionRule& rule) {
    for (const auto& member : request.items())
        if (std::find(rule.members.begin(), rule.members.end(), member.key()) == rule.members.end())
            return false;
    return true;
}

// A member that is absent passes an optional check and fails a required one.
template <typename Form>
bool optional_member(const Json& request, std::string_view key, Form form) {
    const Json* value = find_member(request, key);
    return value == nullptr || form(*value);
}

template <typename Form>
bool required_member(const Json& request, std::string_view key, Form form) {
    const Json* value = find_member(request, key);
    return value != nullptr && form(*value);
}

bool is_account_id(const Json& value) {
    return is_plain_text_member(value, kAccountIdMaxChars, false);
}

// With pages of 40, offsets 0, 40 and 80 pass; 50 falls inside a page and 100,040 lies beyond the
// limit.
bool is_offset(const Json& value) {
    auto offset = non_negative_integer(value);
    return offset && *offset <= kOffsetMax && *offset % kPageSize == 0;
}

bool is_folder(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(kFolders.begin(), kFolders.end(), text) != kFolders.end();
}

// The first check lets an empty text through, and the trim then refuses it together with blank
// ones. Control characters are refused before the trim, so a tab or line break refuses the query
// even at its ends.
bool is_query(const Json& value) {
    if (!is_plain_text_member(value, kQueryMaxChars, true)) return false;
    return !trim_unicode_whitespace(value.get_ref<const std::string&>()).empty();
}

bool is_message_id(const Json& value) {
    return is_prefixed_hex_member(value, kMessageIdPrefix, kDigestDigits);
}

bool is_digest(const Json& value) {
    return is_prefixed_hex_member(value, "", kDigestDigits);
}

bool is_cursor(const Json& value) {
    return is_prefixed_hex_member(value, kCursorPrefix, kDigestDigits);
}

bool is_attachment_id(const Json& value) {
    return is_prefixed_hex_member(value, kAttachmentIdPrefix, kDigestDigits);
}

bool is_subject(const Json& value) {
    return is_plain_text_member(value, kSubjectMaxChars, true);
}

bool is_text(const Json& value) {
    return is_body_text_member(value, kTextMaxChars);
}

// True for an empty text; the length comparison in `is_prefixed_hex_member` is what demands the
// digits.
bool is_any_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c).has_value(); });
}

bool check_request(const Json& request) {
    if (!request.is_object()) return false;
    const ActionRule* rule = find_action(request);
    // Comes before the form checks, so from here on a member that is present is one the action
    // permits. That is why the `folder` check below can run for every action though only inbox and
    // search may carry one.
    if (rule == nullptr || !members_belong(request, *rule)) return false;
    const Action action = rule->action;
    if (!optional_member(request, "account_id", is_account_id)) return false;
    if (!optional_member(request, "offset", is_offset)) return false;
    if (action == Action::Search && !required_member(request, "q", is_query)) return false;
    if ((action == Action::Message || action == Action::DraftSave || action == Action::DraftDiscard) &&
        !required_member(request, "id", is_message_id))
        return false;
    // The subject may be empty, but the text may not be blank. Only forms are tested here; whether
    // generation and revision belong to the current read is decided in `save_draft`.
    if (action == Action::DraftSave &&
        !(required_member(request, "generation", is_digest) &&
          required_member(request, "source_revision", is_digest) &&
          required_member(request, "subject", is_subject) && required_member(request, "text", is_text)))
        return false;
    // `account_id` passed above even when absent; opening a message makes it required.
    if (action == Action::Message && !(required_member(request, "account_id", is_account_id) &&
                                       required_member(request, "generation", is_digest) &&
                                       required_member(request, "source_revision", is_digest)))
        return false;
    if (!optional_member(request, "folder", is_folder)) return false;
    if (action == Action::Inbox || action == Action::Search) {
        const bool has_cursor = find_member(request, "cursor") != nullptr;
        const bool has_generation = find_member(request, "generation") != nullptr;
        // Cursor and generation come together or not at all, and a cursor takes the place of an
        // offset. `offset` 40 alone passes and so does a cursor with its generation; adding an
        // `offset` to that pair is refused, even 0.
        if (has_cursor != has_generation) return false;
        if (has_cursor &&
            !(required_member(request, "cursor", is_cursor) &&
              required_member(request, "generation", is_digest) && find_member(request, "offset") == nullptr))
            return false;
    }
    if (action == Action::Attachment && !(required_member(request, "account_id", is_account_id) &&
                                          required_member(request, "id", is_message_id) &&
                                          required_member(request, "generation", is_digest) &&
                                          required_member(request, "source_revision", is_digest) &&
                                          required_member(request, "attachment_revision", is_digest) &&
                                          required_member(request, "attachment_id", is_attachment_id)))
        return false;
    return true;
}

} // namespace

bool is_plain_text_member(const Json& value, std::size_t max_chars, bool may_be_empty) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Holds no value when the text is not valid UTF-8, which refuses it. Counting scalars rather
    // than bytes lets 128 two-byte letters, 256 bytes in all, pass a limit of 128.
    auto chars = utf8_scalar_count(text);
    return chars && *chars <= max_chars && (may_be_empty || *chars > 0) && !has_control_char(text);
}

bool is_body_text_member(const Json& value, std::size_t max_chars) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    auto chars = utf8_scalar_count(text);
    if (!chars || *chars > max_chars) return false;
    // `utf8_decode_at` moves `pos` past the scalar it reads, which is what ends the loop. Decoding
    // is needed because C1 controls take two bytes in UTF-8 and cannot be recognised from one byte
    // alone.
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto scalar = utf8_decode_at(text, pos);
        if (!scalar) return false;
        if (is_control_scalar(*scalar) && *scalar != U'\t' && *scalar != U'\n' && *scalar != U'\r')
            return false;
    }
    // Also refuses the empty text, for which the loop above does not run.
    return !trim_unicode_whitespace(text).empty();
}

bool is_prefixed_hex_member(const Json& value, std::string_view prefix, std::size_t digits) {
    if (!value.is_string()) return false;
    std::string_view text = value.get_ref<const std::string&>();
    // The length must fit exactly: `mail-` with 64 digits is 69 bytes, so a text of 68 or 70 is
    // refused before its digits are looked at.
    return text.size() == prefix.size() + digits && text.starts_with(prefix) &&
           is_any_hex(text.substr(prefix.size()));
}

tl::expected<void, std::string> parse_postwell_request(const Json& request) {
    if (!check_request(request)) return tl::make_unexpected(std::string(kPostwellRequestHeld));
    return {};
}

} // namespace selka
