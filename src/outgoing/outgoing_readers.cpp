/*
 * Converts parsed JSON into the outgoing structs and builds the JSON objects for replies. Each
 * record reader gives its name table to record_members, which returns one pointer per name in
 * table order for both the object and the array form, and then converts the entries by index. A
 * table's order, the indexes in its reader and the array form therefore have to change together.
 * The pointers lead into the value that was passed in, so that value must outlive them. TRY leaves
 * a reader at the first failure, so a half-filled struct is not handed out.
 */
#include "outgoing/outgoing_readers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

using Fail = tl::unexpected<OutgoingError>;

// This table and the five below keep the same order as the matching write_..._json functions in
// outgoing_types.cpp, so the written text and the array form list the values alike.
constexpr std::array<std::string_view, 4> kAccountMembers = {"id", "address", "connected_at", "generation"};
constexpr std::array<std::string_view, 10> kContextMembers = {
    "account_fingerprint", "provider_id", "thread_id", "source_revision", "sender", "reply_to", "message_id",
    "references",          "subject",     "body"};
constexpr std::array<std::string_view, 7> kDraftMembers = {"kind",    "to",   "cc",      "bcc",
                                                           "subject", "body", "blob_ids"};
constexpr std::array<std::string_view, 8> kPreviewMembers = {"kind", "from",    "to",   "cc",
                                                             "bcc",  "subject", "body", "attachments"};
constexpr std::array<std::string_view, 5> kAttachmentMembers = {"id", "filename", "media_type", "size",
                                                                "sha256"};
constexpr std::array<std::string_view, 6> kBlobMembers = {"account_fingerprint", "id",    "filename",
                                                          "media_type",          "bytes", "sha256"};

std::string_view type_name(const Json& value) {
    return value.type_name();
}

// Gives back the bare unexpected, which converts to the result of a reader of whatever value type.
// A null where a number belongs reads "invalid type: null, expected u64".
Fail wrong_type(const Json& value, std::string_view expected) {
    return Fail(fmt::format("invalid type: {}, expected {}", type_name(value), expected));
}

// One element that is not a string fails the whole list, and the texts read so far are dropped. An
// empty array gives an empty list.
tl::expected<std::vector<std::string>, OutgoingError> read_text_list(const Json& value) {
    if (!value.is_array()) return wrong_type(value, "a sequence of strings");
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const Json& element : value)
        texts.push_back(TRY(detail::read_text(element)));
    return texts;
}

// T has to be named by the caller because it cannot be deduced from the reader. The reader's own
// error is passed on unchanged, without the position of the element that caused it.
template <typename T, typename Reader>
tl::expected<std::vector<T>, OutgoingError> read_list(const Json& value, Reader reader) {
    if (!value.is_array()) return wrong_type(value, "a sequence");
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value)
        items.push_back(TRY(reader(element)));
    return items;
}

Json text_list_value(const std::vector<std::string>& items) {
    // Starting from an explicit array keeps an empty list as []; a default Json would stay null.
    Json list = Json::array();
    for (const std::string& item : items)
        list.push_back(item);
    return list;
}

std::string expected_names(std::span<const std::string_view> names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Only the last name is joined with "or": the names a, b and c give "a, b or c", a and b
        // give "a or b", and a single name stands alone, each name in backticks.
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

} // namespace

namespace detail {

// The test asks whether a number was found, not whether it is nonzero, so 0 is read as 0.
tl::expected<std::uint64_t, OutgoingError> read_unsigned(const Json& value) {
    if (auto number = non_negative_integer(value)) return *number;
    return wrong_type(value, "u64");
}

// Nothing is converted: a number or null is refused rather than turned into text. An empty string
// is accepted, since emptiness is a matter for the value rules.
tl::expected<std::string, OutgoingError> read_text(const Json& value) {
    if (!value.is_string()) return wrong_type(value, "a string");
    return value.get<std::string>();
}

// A member that is present but null yields a pointer to a JSON null, which the member's own reader
// then judges; nullptr stands for an absent optional member alone.
tl::expected<std::vector<const Json*>, OutgoingError>
record_members(const Json& value, std::string_view type, std::span<const std::string_view> names,
               std::span<const std::size_t> optional_members) {
    std::vector<const Json*> members(names.size(), nullptr);
    if (value.is_array()) {
        // The array form carries no names, so optional members cannot be left out of it. For an
        // account, three values give "invalid length 3, expected struct AccountData with 4
        // elements", and five give "trailing characters".
        if (value.size() < names.size())
            return Fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), type,
                                    names.size()));
        if (value.size() > names.size()) return Fail("trailing characters");
        for (std::size_t i = 0; i < names.size(); ++i)
            members[i] = &value[i];
        return members;
    }
    if (!value.is_object()) return wrong_type(value, type);
    // Repeated names were refused by the reader; every name read must be one of ours.
    for (const auto& [name, member] : value.items()) {
        // The search yields the declared position whatever the member's place in the object: for
        // an account, "generation" ends at 3 and fills members[3]. Reaching names.size() means the
        // name is foreign.
        std::size_t position = 0;
        while (position < names.size() && names[position] != name)
            ++position;
        if (position == names.size())
            return Fail(fmt::format("unknown field `{}`, expected {}", name, expected_names(names)));
        members[position] = &member;
    }
    // Runs once all members are placed, so an object with both a foreign and a missing name
    // reports the foreign one. Among missing names the first in declared order is reported.
    // Optional gaps stay nullptr, and the caller must test for them before use.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (members[i] == nullptr && std::ranges::find(optional_members, i) == optional_members.end())
            return Fail(fmt::format("missing field `{}`", names[i]));
    return members;
}

// The word is returned without being matched to an enum, so the caller has to do that. {"WORD":1}
// is refused because of the 1, while an empty object or one with two members is refused as not
// being the named type.
tl::expected<std::string, OutgoingError> read_unit_variant_word(const Json& value, std::string_view type) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1) {
        const auto only = value.begin();
        if (!only.value().is_null()) return wrong_type(only.value(), "unit variant");
        return only.key();
    }
    return wrong_type(value, type);
}

} // namespace detail

using detail::read_text;
using detail::read_unsigned;
using detail::record_members;

tl::expected<Kind, OutgoingError> deserialize_draft_kind(const Json& value) {
    constexpr std::string_view kVariants = "one of `COMPOSE`, `REPLY`, `FORWARD`";
    if (value.is_string()) {
        const auto& word = value.get_ref<const std::string&>();
        if (auto kind = kind_from_word(word)) return *kind;
        return Fail(fmt::format("unknown variant `{}`, expected {}", word, kVariants));
    }
    if (value.is_object() && value.size() == 1) {
        const auto only = value.begin();
        const std::string& word = only.key();
        const Json& unit = only.value();
        // The word is judged before its unit value, so {"OTHER":1} is reported as an unknown
        // variant, and {"REPLY":1} as a wrong type.
        auto kind = kind_from_word(word);
        if (!kind) return Fail(fmt::format("unknown variant `{}`, expected {}", word, kVariants));
        if (!unit.is_null()) return wrong_type(unit, "unit variant");
        return *kind;
    }
    return wrong_type(value, "enum Kind");
}

// No optional positions are passed, so after record_members succeeds every entry of m is set and
// can be dereferenced. The other record readers here rely on the same.
tl::expected<AccountData, OutgoingError> deserialize_account_data(const Json& value) {
    const auto m = TRY(record_members(value, "struct AccountData", kAccountMembers));
    AccountData account;
    account.id = TRY(read_text(*m[0]));
    account.address = TRY(read_text(*m[1]));
    account.connected_at = TRY(read_unsigned(*m[2]));
    account.generation = TRY(read_text(*m[3]));
    return account;
}

tl::expected<DraftInput, OutgoingError> deserialize_draft_input(const Json& value) {
    const auto m = TRY(record_members(value, "struct DraftInput", kDraftMembers));
    DraftInput draft;
    draft.kind = TRY(deserialize_draft_kind(*m[0]));
    draft.to = TRY(read_text_list(*m[1]));
    draft.cc = TRY(read_text_list(*m[2]));
    draft.bcc = TRY(read_text_list(*m[3]));
    draft.subject = TRY(read_text(*m[4]));
    draft.body = TRY(read_text(*m[5]));
    draft.blob_ids = TRY(read_text_list(*m[6]));
    return draft;
}

// The size and digest are taken as stated, because a preview holds no bytes to compare them with.
tl::expected<AttachmentPreview, OutgoingError> deserialize_attachment_preview(const Json& value) {
    const auto m = TRY(record_members(value, "struct AttachmentPreview", kAttachmentMembers));
    AttachmentPreview attachment;
    attachment.id = TRY(read_text(*m[0]));
    attachment.filename = TRY(read_text(*m[1]));
    attachment.media_type = TRY(read_text(*m[2]));
    attachment.size = TRY(read_unsigned(*m[3]));
    attachment.sha256 = TRY(read_text(*m[4]));
    return attachment;
}

tl::expected<Preview, OutgoingError> deserialize_preview(const Json& value) {
    const auto m = TRY(record_members(value, "struct Preview", kPreviewMembers));
    Preview preview;
    preview.kind = TRY(deserialize_draft_kind(*m[0]));
    preview.from = TRY(read_text(*m[1]));
    preview.to = TRY(read_text_list(*m[2]));
    preview.cc = TRY(read_text_list(*m[3]));
    preview.bcc = TRY(read_text_list(*m[4]));
    preview.subject = TRY(read_text(*m[5]));
    preview.body = TRY(read_text(*m[6]));
    // One bad attachment fails the whole preview; an empty array is accepted.
    preview.attachments = TRY(read_list<AttachmentPreview>(*m[7], deserialize_attachment_preview));
    return preview;
}

tl::expected<std::vector<std::uint8_t>, OutgoingError> decode_native_blob(const Json& value) {
    if (!value.is_string()) return wrong_type(value, "a string");
    // Borrows the string inside the value, so a long base64 text is not copied before its length
    // is checked.
    return decode_native_blob_text(value.get_ref<const std::string&>());
}

// The bytes come out decoded, but the digest is not compared with them here; check_blob_data does
// that.
tl::expected<BlobData, OutgoingError> deserialize_blob_data(const Json& value) {
    const auto m = TRY(record_members(value, "struct BlobData", kBlobMembers));
    BlobData blob;
    blob.account_fingerprint = TRY(read_text(*m[0]));
    blob.id = TRY(read_text(*m[1]));
    blob.filename = TRY(read_text(*m[2]));
    blob.media_type = TRY(read_text(*m[3]));
    blob.bytes = TRY(decode_native_blob(*m[4]));
    blob.sha256 = TRY(read_text(*m[5]));
    return blob;
}

tl::expected<std::vector<BlobData>, OutgoingError> deserialize_blob_list(const Json& value) {
    return read_list<BlobData>(value, deserialize_blob_data);
}

tl::expected<std::optional<ContextData>, OutgoingError> deserialize_context_data(const Json& value) {
    // Null is a success that holds nothing, so a caller must first test for an error and then for
    // a context. Inside a context, reply_to and message_id must still be strings, and an empty one
    // stands for absence.
    if (value.is_null()) return std::nullopt;
    const auto m = TRY(record_members(value, "struct ContextData", kContextMembers));
    ContextData context;
    context.account_fingerprint = TRY(read_text(*m[0]));
    context.provider_id = TRY(read_text(*m[1]));
    context.thread_id = TRY(read_text(*m[2]));
    context.source_revision = TRY(read_text(*m[3]));
    context.sender = TRY(read_text(*m[4]));
    context.reply_to = TRY(read_text(*m[5]));
    context.message_id = TRY(read_text(*m[6]));
    context.references = TRY(read_text_list(*m[7]));
    context.subject = TRY(read_text(*m[8]));
    context.body = TRY(read_text(*m[9]));
    return context;
}

tl::expected<DraftInput, OutgoingError> draft_input_from_value(Json value) {
    // Gives the same message that record_members would give for such a value.
    if (!value.is_object() && !value.is_array()) return wrong_type(value, "struct DraftInput");
    return deserialize_draft_input(value);
}

Json draft_kind_to_value(Kind kind) {
    return Json(std::string(kind_word(kind)));
}

Json attachment_preview_to_value(const AttachmentPreview& attachment) {
    // Each inner pair begins with a string, which makes the braces build an object and not an
    // array of arrays.
    return Json{{"id", attachment.id},
                {"filename", attachment.filename},
                {"media_type", attachment.media_type},
                {"size", attachment.size},
                {"sha256", attachment.sha256}};
}

Json preview_to_value(const Preview& preview) {
    Json attachments = Json::array();
    for (const AttachmentPreview& attachment : preview.attachments)
        attachments.push_back(attachment_preview_to_value(attachment));
    return Json{{"kind", draft_kind_to_value(preview.kind)},
                {"from", preview.from},
                {"to", text_list_value(preview.to)},
                {"cc", text_list_value(preview.cc)},
                {"bcc", text_list_value(preview.bcc)},
                {"subject", preview.subject},
                {"body", preview.body},
                {"attachments", std::move(attachments)}};
}

// Uses the names of kDraftMembers, so the result has the shape that deserialize_draft_input
// accepts.
Json draft_input_to_value(const DraftInput& draft) {
    return Json{{"kind", draft_kind_to_value(draft.kind)},
                {"to", text_list_value(draft.to)},
                {"cc", text_list_value(draft.cc)},
                {"bcc", text_list_value(draft.bcc)},
                {"subject", draft.subject},
                {"body", draft.body},
                {"blob_ids", text_list_value(draft.blob_ids)}};
}

} // namespace selka::outgoing
