#pragma once
// Strict readers of the outgoing values and their object forms in replies.
//
// Stored values are read from a value `read_json` produced (repeated members refused at
// any depth, no byte order mark, non-negative integers of the unsigned kind). Each type is
// an object with exactly its members in any order, or an array of exactly its values in
// declared order; null is refused everywhere but for a whole absent context. They check
// shape, not meaning: the value rules run afterwards.

#include <optional>
#include <span>

#include "outgoing/outgoing_types.hpp"
#include "platform/json.hpp"

namespace selka::outgoing {

tl::expected<AccountData, OutgoingError> deserialize_account_data(const Json& value);
tl::expected<DraftInput, OutgoingError> deserialize_draft_input(const Json& value);
tl::expected<Preview, OutgoingError> deserialize_preview(const Json& value);
tl::expected<AttachmentPreview, OutgoingError> deserialize_attachment_preview(const Json& value);
tl::expected<BlobData, OutgoingError> deserialize_blob_data(const Json& value);
tl::expected<std::vector<BlobData>, OutgoingError> deserialize_blob_list(const Json& value);
// A context, or nothing for null.
tl::expected<std::optional<ContextData>, OutgoingError> deserialize_context_data(const Json& value);
// "COMPOSE", "REPLY" or "FORWARD", or the same word as {"WORD":null}.
tl::expected<Kind, OutgoingError> deserialize_draft_kind(const Json& value);
// The bytes member of a blob: a string of bounded, canonical base64.
tl::expected<std::vector<std::uint8_t>, OutgoingError> decode_native_blob(const Json& value);
// The draft of a request (the value is taken over).
tl::expected<DraftInput, OutgoingError> draft_input_from_value(Json value);

// Object forms for replies.
Json preview_to_value(const Preview& preview);
Json draft_input_to_value(const DraftInput& draft);
Json attachment_preview_to_value(const AttachmentPreview& attachment);
Json draft_kind_to_value(Kind kind);

// Shared by the frozen message's reader: one member of a record read by name or by
// position.
namespace detail {
tl::expected<std::uint64_t, OutgoingError> read_unsigned(const Json& value);
tl::expected<std::string, OutgoingError> read_text(const Json& value);
// The members of a record in declared order, from its object or array form; `type` names
// the record in messages ("struct AccountData"). A member missing from an object is
// nullptr when `optional_members` holds its position, else an error.
tl::expected<std::vector<const Json*>, OutgoingError>
record_members(const Json& value, std::string_view type, std::span<const std::string_view> names,
               std::span<const std::size_t> optional_members = {});
// The word of a unit enum value written as a string or as a one-member object
// {"WORD":null}; `type` names the enum in messages.
tl::expected<std::string, OutgoingError> read_unit_variant_word(const Json& value, std::string_view type);
} // namespace detail

} // namespace selka::outgoing
