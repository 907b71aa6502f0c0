#pragma once
// The checked build of an outgoing message and its exact text: an Internet message with
// MIME, CR LF line ends, every part in base64. The Message-ID, Date and boundary follow
// from the operation id and the creation time alone, so the same inputs always give the
// same bytes.

#include "outgoing/frozen_message.hpp"

namespace selka::outgoing {

// Fixed for good: every stored message's Message-ID holds it, and the re-check rebuilds it.
inline constexpr std::string_view kMessageIdDomain = "outgoing.selka.invalid";
inline constexpr std::uint64_t kCreatedAtLimit = 253'402'300'800; // 10000-01-01T00:00:00Z
inline constexpr std::size_t kMaxCandidateBlobs = 16;

tl::expected<FrozenData, OutgoingError>
build_outgoing_mime(const AccountData& account, const std::optional<ContextData>& context, DraftInput draft,
                    std::span<const BlobData> candidates, const AttachmentLimits& limits,
                    std::string_view operation_id, std::uint64_t created_at);

std::string write_mime_message(const Preview& preview, const std::optional<ContextData>& context,
                               std::span<const BlobData> blobs, std::string_view operation_id,
                               std::uint64_t created_at);
std::string write_list_header(std::string_view name, std::span<const std::string> items,
                              std::string_view separator);
std::string write_base64_lines(std::span<const std::uint8_t> bytes);

// "Thu, 01 Jan 1970 00:00:00 +0000" for 0, by day arithmetic (always UTC).
std::string mime_date_text(std::uint64_t created_at);
// The Subject line: RFC 2047 B words of at most 42 bytes of whole characters.
std::string write_subject_header(std::string_view subject);
// filename="…" for ASCII names, else the RFC 2231 form filename*=UTF-8''….
std::string filename_parameter(std::string_view filename);
// The forwarded body: the owner's text, then the forwarded block.
std::string forward_body(std::string_view own_text, const ContextData& context);

} // namespace selka::outgoing
