/*
 * Takes attachment bytes from an upload or from a mailbox message and puts them into a bounded
 * in-memory store. The two entry points settle the bytes, name and media type in their own way,
 * then hand over to one staging function, the only place that inserts. The live request is checked
 * again and again because provider calls and lock waits lie between the steps. The store is
 * reached through the service's outgoing state and is touched only while the delivery lock is
 * held.
 */
#include "outgoing/blob_import.hpp"

#include <limits>
#include <utility>

#include "mail/authorization_request.hpp"
#include "mail/authorized_account.hpp"
#include "mail/full_message.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_message.hpp"
#include "mail/mail_read_scope.hpp"
#include "outgoing/outgoing_record.hpp"
#include "outgoing/outgoing_types.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

// Counted in bytes, so a name with multi-byte characters reaches the limit before 180 characters.
constexpr std::size_t kAttachmentNameMaxBytes = 180;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// The test subtracts instead of adding, so it cannot wrap itself. With a at the maximum less 1 and
// b = 3, the room left is 1, so the result is the maximum. A wrapped sum would look small and slip
// under the size limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// The total is summed afresh on each call, so no counter has to be kept in step with pruning and
// erasing. The caller must hold the delivery lock.
std::uint64_t staged_bytes(const StagedBlobStore& store) {
    std::uint64_t total = 0;
    for (const auto& [id, blob] : store)
        total = saturating_add(total, blob.bytes.size());
    return total;
}

// A name the mail reads may show and the blob rule admits: the read's rule alone lets
// through the bidirectional controls a blob refuses, which would make a staged blob
// that is echoed back spoofable and can never be prepared.
bool is_stageable_name(std::string_view name) {
    return !name.empty() && name.size() <= kAttachmentNameMaxBytes && sanitize_attachment_filename(name) &&
           is_valid_blob_filename(name);
}

// Step 2 of the import: the record is the one the request names, read under this
// request's account and configuration, within the size and name rules.
bool record_matches(const AttachmentCacheEntry& record, const Json& request, const LiveRequest& live) {
    // The request members are dereferenced without a null test, so the request must already be
    // known to carry them as strings. The size compared is the one the message declares; 5,242,880
    // still passes.
    return record.account_id == live.account.id && record.local_message_id == *string_member(request, "id") &&
           record.message_revision == *string_member(request, "source_revision") &&
           record.attachment_revision == *string_member(request, "attachment_revision") &&
           record.configuration_digest == live.source_fingerprint &&
           record.part.declared_size <= kStagedBlobMaxBytes && is_stageable_name(record.part.filename) &&
           is_valid_blob_media_type(record.part.mime_type);
}

// Size and digest are taken from the stored blob, not from the request. The blob is passed by
// reference into the store, so the delivery lock must still be held.
Json blob_answer(const Json& request, const LiveRequest& live, const std::string& blob_id,
                 const StagedBlob& blob) {
    Json answer = postwell_outgoing_record(request.at("action"));
    answer["account_id"] = live.account.id;
    answer["generation"] = live.generation;
    answer["blob"] = Json{{"blob_id", blob_id},
                          {"filename", blob.filename},
                          {"mime_type", blob.mime_type},
                          {"size", static_cast<std::uint64_t>(blob.bytes.size())},
                          {"sha256", blob.sha256}};
    return answer;
}

} // namespace

DeliveryAnswer stage_uploaded_blob(GmailService& service, const Json& request, const LiveRequest& live) {
    const std::string& text = *string_member(request, "data_base64");
    // The size limit applies to the decoded bytes: 5,242,880 of them take 6,990,508 characters of
    // base64. Encoding them again exposes other spellings: the byte "A" is "QQ==", so a text
    // "QR==" that decoded to the same byte would still be refused.
    auto bytes = base64_decode(text);
    if (!bytes) return held_request_error();
    if (bytes->size() > kStagedBlobMaxBytes) return held_request_error();
    // Only the one canonical spelling of the bytes is taken.
    if (base64_encode(std::span<const std::uint8_t>(*bytes)) != text) return held_request_error();
    // No operation is passed along, as only the proof of the account is wanted here.
    TRY(with_authorized_account(service, live.account.id, recheck_live_request(live), no_operation()));
    const std::string& filename = *string_member(request, "filename");
    if (!is_stageable_name(filename)) return held_request_error();
    return stage_blob(service, live, request, filename, *string_member(request, "mime_type"),
                      std::move(*bytes));
}

DeliveryAnswer import_read_attachment(GmailService& service, const Json& request, const LiveRequest& live) {
    const std::string& attachment_id = *string_member(request, "attachment_id");
    // Keeps the record as it stood before the message is read again, for comparison with the one
    // found afterwards.
    const AttachmentCacheEntry first = TRY(find_attachment_record(service, attachment_id));
    // Every mismatch gets the same code, so the answer does not tell which condition failed.
    if (!record_matches(first, request, live)) return fail(kAttachmentHeld);
    TRY(check_live_outgoing_request(live));

    const MailSourceCheck recheck = recheck_live_request(live);
    const Json message = TRY(read_full_message(service, live.account.id, first.provider_message_id, recheck));
    // A message without a revision counts as changed, since nothing then proves it is the one the
    // record describes.
    const std::string* revision = string_member(message, "source_revision");
    if (revision == nullptr || *revision != first.message_revision) return fail(kSourceChanged);
    // Reading a message leaves attachment records behind, so the entry is looked up again. Bytes,
    // name and type all come from this later record, once its revision has proved equal.
    const AttachmentCacheEntry record = TRY(find_attachment_record(service, attachment_id));
    if (record.attachment_revision != first.attachment_revision) return fail(kSourceChanged);

    std::vector<std::uint8_t> bytes = TRY(recorded_attachment_bytes(service, record, recheck));
    return stage_blob(service, live, request, record.part.filename, record.part.mime_type, std::move(bytes));
}

DeliveryAnswer stage_blob(GmailService& service, const LiveRequest& live, const Json& request,
                          std::string_view filename, std::string_view mime_type,
                          std::vector<std::uint8_t> bytes) {
    TRY(check_live_outgoing_request(live));
    // Hashing up to 5 MiB is done before the locks are taken, so other users of the store do not
    // wait for it.
    const std::string_view byte_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string digest = sha256_hex(byte_text);
    const std::string token = TRY(new_random_token());
    // The id derives from a random token and not from the content, so staging the same file twice
    // gives two separate blobs.
    const std::string blob_id = std::string(kBlobIdPrefix) + sha256_hex(token);

    // The delivery lock is reached through the outgoing state, so the order is fixed. Failing to
    // get either one answers busy with nothing inserted.
    auto state = outgoing_mail_state(service);
    if (!state) return fail(kOutgoingBusy);
    auto delivery = (*state)->delivery.lock();
    if (!delivery) return fail(kOutgoingBusy);
    StagedBlobStore& store = (*delivery)->staged_blobs;
    const MonotonicInstant now = service.monotonic_now();
    // Expired blobs go first, so they do not count against the limits below.
    prune_expired_entries(store, now, [](const StagedBlob& blob) { return blob.created; });
    // A 17th blob is refused whatever its size. With three blobs of 5 MiB held, 15,728,640 bytes
    // are taken and 1,048,576 are left, so a further one of 2 MiB is refused.
    if (store.size() >= kStagedBlobsMaxEntries ||
        saturating_add(staged_bytes(store), bytes.size()) > kStagedBlobsMaxTotalBytes)
        return fail(kOutgoingBlobLimit);
    // The request may have lost its standing while this call waited for the locks.
    TRY(check_live_outgoing_request(live));

    // The bytes are moved into the store here, so their digest has to be computed earlier.
    const auto entry = store
                           .insert_or_assign(blob_id, StagedBlob{live.account.id, live.source_fingerprint,
                                                                 live.authority->label, std::string(filename),
                                                                 std::string(mime_type), std::move(bytes),
                                                                 std::move(digest), now})
                           .first;
    // A request withdrawn during the insertion must leave no blob behind, so the new entry is
    // erased before the error is returned.
    if (auto checked = check_live_outgoing_request(live); !checked) {
        store.erase(entry);
        return tl::make_unexpected(std::move(checked.error()));
    }
    // The answer reads the entry in place and is therefore built before the locks are released on
    // return.
    return blob_answer(request, live, blob_id, entry->second);
}

} // namespace selka::outgoing
