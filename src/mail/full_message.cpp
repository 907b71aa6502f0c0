/*
 * Reads one mailbox message through a saved account, shapes it into a JSON projection and keeps a
 * cache record for each attachment, from which later calls get the bytes. The configuration digest
 * is taken before the fetch and compared again afterwards, so a projection is cached and returned
 * only when both agree. Parsing and hashing run outside the service lock, which is taken just to
 * swap the cache records. Attachment ids and revisions are digests of compact JSON, so the order
 * in which members are added to the projection decides what a revision covers.
 */
#include "mail/full_message.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "mail/authorized_account.hpp"
#include "mail/gmail_address.hpp"
#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// Tied to the decoding limit, so the `read_available` flag follows whenever that limit changes.
constexpr std::uint64_t kMostReadableAttachmentBytes = kMostDecodedAttachmentBytes;

// Copies the text into an owned string, so the error does not depend on the lifetime of the view.
tl::unexpected<std::string> fail(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

// The check's answer is inverted against `expected`: a returned value is the failure text, no
// value is a pass.
tl::expected<void, std::string> run_check(const MailSourceCheck& source_check) {
    if (!source_check) return {};
    if (auto failure = source_check()) return tl::make_unexpected(std::move(*failure));
    return {};
}

Json attachment_object(std::string_view account_id, std::string_view provider_message_id,
                       const AttachmentPart& part) {
    // This object is hashed into both the message revision and the attachment revision, so a new
    // member here changes both. `read_available` looks at the declared size alone, and a part of
    // exactly the limit still counts as readable.
    return Json{{"id", attachment_object_id(account_id, provider_message_id, part)},
                {"filename", part.filename},
                {"mime_type", part.mime_type},
                {"size", part.declared_size},
                {"read_available", part.declared_size <= kMostReadableAttachmentBytes}};
}

// Steps 4 to 8: the parsed message with its identity, attachments and revision.
tl::expected<Json, std::string> project_message(const Account& account, std::string_view provider_message_id,
                                                const Json& message, std::vector<AttachmentPart>& parts) {
    Json projection = TRY(parse_gmail_message(message, provider_message_id));
    // The key is derived from the account id and message id without the content, so an edited
    // message keeps its `id`; changes show in `source_revision` instead.
    const std::string key = mail_message_key(account.id, provider_message_id);
    projection["id"] = "mail-" + key;
    projection["projection_sha256"] = key;
    projection["account_id"] = account.id;
    projection["account_address"] = account.address;
    projection["connected_at"] = account.connected_at;
    projection["source_ref"] = "local-gmail-message:" + account.id + ":" + std::string(provider_message_id);
    const std::string* text = string_member(projection, "text");
    // A message without text gets the digest of the empty string, so `body_sha256` is present
    // either way.
    projection["body_sha256"] = sha256_hex(text != nullptr ? *text : std::string());

    // The order matters beyond this function: `attachments[i]` is built from `parts[i]`, and
    // write_attachment_records pairs the two by index.
    parts = TRY(collect_attachment_parts(message));
    Json attachments = Json::array();
    for (const AttachmentPart& part : parts)
        attachments.push_back(attachment_object(account.id, provider_message_id, part));
    // Counted before the array is moved away on the next line.
    projection["body_omitted_attachment_count"] = attachments.size();
    projection["attachments"] = std::move(attachments);
    projection["attachments_available"] = true;

    // Hashed before the two revision members exist, so the digest does not cover itself. The
    // attachment objects have no `source_revision` yet either. A member added below this line
    // would not be part of the revision.
    const std::string revision = compact_json_digest(projection);
    projection["source_revision"] = revision;
    projection["message_revision"] = revision;
    return projection;
}

// Step 10: the message's earlier records replaced by this read's, in one hold of the
// lock; each attachment object gets its revision here.
tl::expected<void, std::string> write_attachment_records(GmailService& service, const Account& account,
                                                         std::string_view provider_message_id,
                                                         std::string_view configuration_digest,
                                                         const std::vector<AttachmentPart>& parts,
                                                         Json& projection) {
    // Both members must already be strings, as project_message leaves them; the pointers are used
    // without a null test.
    const std::string local_id = *string_member(projection, "id");
    const std::string revision = *string_member(projection, "source_revision");
    auto state = TRY(lock_gmail_state(service));
    // Has to come before the inserts, because the new records belong to the same message as the
    // ones being removed.
    prune_entries_with_id(state->attachment_cache, projection);
    // Read in the same hold of the lock as the inserts, so the records carry the account
    // generation that is current when they enter the cache.
    const std::uint64_t generation = state->accounts_generation;
    Json& attachments = projection["attachments"];
    for (std::size_t index = 0; index < parts.size(); ++index) {
        Json& object = attachments[index];
        // The digest takes the message revision together with the object as it stands before its
        // own `source_revision` is set. A change elsewhere in the message, such as its text,
        // therefore gives every attachment a new revision even if the attachment itself is the
        // same.
        const std::string attachment_revision = compact_json_digest(Json::array({revision, object}));
        object["source_revision"] = attachment_revision;
        insert_bounded(state->attachment_cache, *string_member(object, "id"),
                       std::make_shared<AttachmentCacheEntry>(
                           AttachmentCacheEntry{.account_id = account.id,
                                                .local_message_id = local_id,
                                                .provider_message_id = std::string(provider_message_id),
                                                .message_revision = revision,
                                                .attachment_revision = attachment_revision,
                                                .configuration_digest = std::string(configuration_digest),
                                                .part = parts[index],
                                                .generation = generation}),
                       kAttachmentCacheBound);
    }
    return {};
}

} // namespace

std::string attachment_object_id(std::string_view account_id, std::string_view provider_message_id,
                                 const AttachmentPart& part) {
    // Array framing keeps neighbouring values apart: "ab","c" and "a","bc" give different ids.
    // Null also differs from empty, since inline data of zero length contributes a digest while
    // absent data contributes null. Reordering or adding elements changes the ids, and records
    // kept under the old ones are no longer found.
    const Json identity = Json::array({account_id, provider_message_id, part.part_path,
                                       part.attachment_id ? Json(*part.attachment_id) : Json(nullptr),
                                       part.inline_data ? Json(sha256_hex(*part.inline_data)) : Json(nullptr),
                                       part.filename, part.mime_type, part.declared_size});
    return "attachment-" + compact_json_digest(identity);
}

std::string compact_json_digest(const Json& value) {
    return sha256_hex(write_sorted_compact(value));
}

// Designated initializers leave an unlisted member at its default without an error, so a field
// added to the record must be added here too.
AttachmentCacheEntry clone_message_record(const AttachmentCacheEntry& record) {
    return AttachmentCacheEntry{.account_id = record.account_id,
                                .local_message_id = record.local_message_id,
                                .provider_message_id = record.provider_message_id,
                                .message_revision = record.message_revision,
                                .attachment_revision = record.attachment_revision,
                                .configuration_digest = record.configuration_digest,
                                .part = record.part,
                                .generation = record.generation};
}

tl::expected<AttachmentCacheEntry, std::string> find_attachment_record(GmailService& service,
                                                                       std::string_view attachment_id) {
    auto state = TRY(lock_gmail_state(service));
    auto found = state->attachment_cache.find(attachment_id);
    // An id that was never recorded and one whose record was removed since get the same answer.
    if (found == state->attachment_cache.end()) return fail(kAttachmentHeld);
    return clone_message_record(*found->second);
}

tl::expected<std::vector<std::uint8_t>, std::string>
recorded_attachment_bytes(GmailService& service, const AttachmentCacheEntry& record,
                          const MailSourceCheck& source_check) {
    const AttachmentPart& part = record.part;
    // The provider's id wins when a part has both an id and inline data.
    if (part.attachment_id) {
        auto fetched =
            TRY(with_authorized_account(service, record.account_id, source_check,
                                        fetch_attachment_with_token(service, record.provider_message_id,
                                                                    *part.attachment_id, source_check)));
        const Json& answer = fetched.result;
        const Json* size = find_member(answer, "size");
        const auto stated = size != nullptr ? non_negative_integer(*size) : std::nullopt;
        // A missing or unreadable size is treated like a different one, and the answer is refused
        // before its data is decoded. With a declared size of 2048, an answer stating 2050 and an
        // answer stating nothing both end here.
        if (!stated || *stated != part.declared_size) return fail(kAttachmentSizeChanged);
        const std::string* data = string_member(answer, "data");
        if (data == nullptr) return fail(kAttachmentHeld);
        return decode_attachment_body(*data, part.declared_size);
    }
    if (part.inline_data) return decode_attachment_body(*part.inline_data, part.declared_size);
    return fail(kAttachmentHeld);
}

tl::expected<Json, std::string> read_full_message(GmailService& service, std::string_view account_id,
                                                  std::string_view provider_message_id,
                                                  const MailSourceCheck& source_check) {
    // Before any lock, file, vault or network access.
    if (!is_gmail_id_text(provider_message_id, kMessageIdMaxBytes)) return fail(kMessageHeld);
    // Taken before the fetch as the baseline for the comparison made after it.
    const std::string configuration_digest = TRY(check_mail_configuration(service));

    // The answer carries the account used along with the message, and the projection is built from
    // that account rather than from the `account_id` argument.
    auto fetched = TRY(with_authorized_account(
        service, account_id, source_check,
        AuthorizedOperation<Json>([&service, provider_message_id](std::string_view access_token) {
            return service.backend->get_full_message(access_token, provider_message_id);
        })));

    std::vector<AttachmentPart> parts;
    Json projection = TRY(project_message(fetched.account, provider_message_id, fetched.result, parts));

    // Runs after the network read and before the cache is touched, so a source that was withdrawn
    // meanwhile leaves the message's earlier records in place.
    TRY(run_check(source_check));
    if (TRY(check_mail_configuration(service)) != configuration_digest) return fail(kMailSourceChanged);

    // Comes last because it also completes the projection with the attachment revisions. If the
    // lock cannot be had, the caller gets the failure and no projection.
    TRY(write_attachment_records(service, fetched.account, provider_message_id, configuration_digest, parts,
                                 projection));
    return projection;
}

} // namespace selka
