#pragma once
// The fixed form of one outgoing message: its inputs and what follows from them alone
// (the preview, the MIME text and the preview digest). A stored one is rebuilt from its
// inputs and must give the same compact text byte for byte.

#include <optional>
#include <span>

#include "outgoing/outgoing_types.hpp"
#include "platform/json.hpp"

namespace selka::outgoing {

struct FrozenData {
    AccountData account;
    std::optional<ContextData> context;
    DraftInput draft;
    std::vector<BlobData> blobs;
    std::string operation_id;
    std::uint64_t created_at = 0;
    Preview preview;
    std::string mime;
    std::string preview_sha256;
};

struct AttachmentLimits {
    std::uint64_t max_count = 0;
    std::uint64_t max_item_bytes = 0;
    std::uint64_t max_total_bytes = 0;
};

// What prepare admits, and the looser limits of the re-check, so that every message
// prepare admitted passes it.
inline constexpr AttachmentLimits kPrepareAttachmentLimits{16, 5'242'880, 16'777'216};
inline constexpr AttachmentLimits kRecheckAttachmentLimits{16, 8'388'608, 16'777'216};

inline constexpr std::string_view kPreviewBindingTag = "SELKA_OUTGOING_PREVIEW_V1";
inline constexpr std::string_view kCorruptFrozenMessage = "CORRUPT_FROZEN_MESSAGE";
inline constexpr std::string_view kSerialize = "SERIALIZE";

// The last steps of the build: the preview digest over the binding text, and the value.
FrozenData complete_frozen_data(const AccountData& account, const std::optional<ContextData>& context,
                                DraftInput draft, std::vector<BlobData> blobs, std::string_view operation_id,
                                std::uint64_t created_at, Preview preview, std::string mime);
// The text whose SHA-256 is the preview digest.
std::string write_preview_binding(std::string_view operation_id, std::uint64_t created_at,
                                  const AccountData& account, const std::optional<ContextData>& context,
                                  const Preview& preview, std::string_view mime);

void write_frozen_data_json(const FrozenData& frozen, std::string& out);
// The member's position in the stored order, or an error naming the nine names.
tl::expected<std::size_t, OutgoingError> visit_frozen_data_field(std::string_view name);
tl::expected<FrozenData, OutgoingError> deserialize_frozen_data(const Json& value);
// The same from stored text, read strictly.
tl::expected<FrozenData, OutgoingError> deserialize_frozen_data_text(std::string_view text);

// Rebuilds a stored message from its inputs under the re-check limits; its code, or
// "CORRUPT_FROZEN_MESSAGE" when the rebuilt value's text differs from the stored one's.
tl::expected<void, OutgoingError> freeze_outgoing_message(const FrozenData& stored);

} // namespace selka::outgoing
