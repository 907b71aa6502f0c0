/*
 * Builds, stores, reads back and re-checks the frozen form of an outgoing message.
 * complete_frozen_data adds the preview digest, a SHA-256 over the text from
 * write_preview_binding. The JSON writer and the reader share one member order, and
 * freeze_outgoing_message uses the writer to compare a stored message with one rebuilt from its
 * inputs. Reading checks form alone, so a message that was read still has to go through
 * freeze_outgoing_message before its digest means anything.
 */
#include "outgoing/frozen_message.hpp"

#include <array>

#include <fmt/format.h>

#include "mail/gmail_address.hpp"
#include "outgoing/outgoing_mime.hpp"
#include "outgoing/outgoing_readers.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

using Fail = tl::unexpected<OutgoingError>;

// The order is part of the reader: deserialize_frozen_data takes members by these positions, from
// 0 for account to 8 for preview_sha256. Moving a name means changing those indexes too.
constexpr std::array<std::string_view, 9> kFrozenMembers = {"account", "context",      "draft",
                                                            "blobs",   "operation_id", "created_at",
                                                            "preview", "mime",         "preview_sha256"};
// Position 1 is context, the one member the reader tests for null before use.
constexpr std::array<std::size_t, 1> kContextMember{1};

} // namespace

// Gives a compact array of seven places: tag, operation id, time, account, context fingerprint,
// preview and MIME digest. Order and spacing feed the hash, so a change to either gives stored
// messages a different digest on rebuild and they fail the re-check.
std::string write_preview_binding(std::string_view operation_id, std::uint64_t created_at,
                                  const AccountData& account, const std::optional<ContextData>& context,
                                  const Preview& preview, std::string_view mime) {
    std::string text = "[";
    write_text_json(kPreviewBindingTag, text);
    text.push_back(',');
    write_text_json(operation_id, text);
    text.push_back(',');
    write_unsigned_json(created_at, text);
    text.push_back(',');
    write_account_data_json(account, text);
    text.push_back(',');
    // Without a context the place is filled with a bare null, so the later elements keep their
    // positions and the value differs from any quoted fingerprint.
    if (context)
        write_text_json(context_fingerprint(*context), text);
    else
        text += "null";
    text.push_back(',');
    write_preview_json(preview, text);
    text.push_back(',');
    write_text_json(sha256_hex(mime), text);
    text.push_back(']');
    return text;
}

FrozenData complete_frozen_data(const AccountData& account, const std::optional<ContextData>& context,
                                DraftInput draft, std::vector<BlobData> blobs, std::string_view operation_id,
                                std::uint64_t created_at, Preview preview, std::string mime) {
    // The binding must be computed before the return below, which moves preview and mime away.
    const std::string binding =
        write_preview_binding(operation_id, created_at, account, context, preview, mime);
    return FrozenData{account,
                      context,
                      std::move(draft),
                      std::move(blobs),
                      std::string(operation_id),
                      created_at,
                      std::move(preview),
                      std::move(mime),
                      sha256_hex(binding)};
}

// Appends to the text and does not clear it, so a caller that wants the message alone passes an
// empty string. Both sides of the re-check are written here, which makes the exact output part of
// the comparison.
void write_frozen_data_json(const FrozenData& frozen, std::string& out) {
    out.push_back('{');
    write_member_name("account", out, true);
    write_account_data_json(frozen.account, out);
    write_member_name("context", out);
    if (frozen.context)
        write_context_data_json(*frozen.context, out);
    else
        out += "null";
    write_member_name("draft", out);
    write_draft_input_json(frozen.draft, out);
    write_member_name("blobs", out);
    out.push_back('[');
    for (std::size_t i = 0; i < frozen.blobs.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_blob_data_json(frozen.blobs[i], out);
    }
    out.push_back(']');
    write_member_name("operation_id", out);
    write_text_json(frozen.operation_id, out);
    write_member_name("created_at", out);
    write_unsigned_json(frozen.created_at, out);
    write_member_name("preview", out);
    write_preview_json(frozen.preview, out);
    write_member_name("mime", out);
    write_text_json(frozen.mime, out);
    write_member_name("preview_sha256", out);
    write_text_json(frozen.preview_sha256, out);
    out.push_back('}');
}

tl::expected<std::size_t, OutgoingError> visit_frozen_data_field(std::string_view name) {
    for (std::size_t i = 0; i < kFrozenMembers.size(); ++i)
        if (kFrozenMembers[i] == name) return i;
    std::string expected;
    for (std::size_t i = 0; i < kFrozenMembers.size(); ++i) {
        // The separator goes before a name: none at index 0, a comma for 1 to 7, and the word "or"
        // before index 8, the last.
        if (i > 0) expected += i + 1 == kFrozenMembers.size() ? " or " : ", ";
        expected += fmt::format("`{}`", kFrozenMembers[i]);
    }
    return Fail(fmt::format("unknown field `{}`, expected {}", name, expected));
}

tl::expected<FrozenData, OutgoingError> deserialize_frozen_data(const Json& value) {
    if (value.is_object())
        for (const auto& [name, unused] : value.items())
            TRY(visit_frozen_data_field(name));
    const auto m = TRY(detail::record_members(value, "struct FrozenData", kFrozenMembers, kContextMember));
    FrozenData frozen;
    frozen.account = TRY(deserialize_account_data(*m[0]));
    if (m[1] != nullptr) frozen.context = TRY(deserialize_context_data(*m[1]));
    frozen.draft = TRY(deserialize_draft_input(*m[2]));
    frozen.blobs = TRY(deserialize_blob_list(*m[3]));
    frozen.operation_id = TRY(detail::read_text(*m[4]));
    frozen.created_at = TRY(detail::read_unsigned(*m[5]));
    frozen.preview = TRY(deserialize_preview(*m[6]));
    frozen.mime = TRY(detail::read_text(*m[7]));
    frozen.preview_sha256 = TRY(detail::read_text(*m[8]));
    return frozen;
}

tl::expected<FrozenData, OutgoingError> deserialize_frozen_data_text(std::string_view text) {
    auto value = read_json(text);
    if (!value) return Fail(value.error().message);
    return deserialize_frozen_data(*value);
}

tl::expected<void, OutgoingError> freeze_outgoing_message(const FrozenData& stored) {
    const FrozenData rebuilt =
        TRY(build_outgoing_mime(stored.account, stored.context, stored.draft, stored.blobs,
                                kRecheckAttachmentLimits, stored.operation_id, stored.created_at));
    // Comparing the written texts covers all nine members at once, including the digest. A stored
    // MIME text with one altered byte no longer matches the rebuilt one and ends as corrupt.
    std::string stored_text;
    write_frozen_data_json(stored, stored_text);
    std::string rebuilt_text;
    write_frozen_data_json(rebuilt, rebuilt_text);
    if (stored_text != rebuilt_text) return Fail(OutgoingError(kCorruptFrozenMessage));
    return {};
}

} // namespace selka::outgoing
