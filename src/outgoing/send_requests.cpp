/*
 * Carries out the prepare and confirm steps of sending mail. The entry function checks the owner's
 * authority, opens the journal, ties its snapshot to the live request and derives the account and
 * window values, then hands over to one of the two steps. Prepare gathers draft, attachments and
 * source context, stores the operation and answers with a token that has already passed
 * verification; confirm rebuilds the context, verifies that token and sends. The journal helpers
 * each take the lock, check the stored record and let go on return, so the record is loaded and
 * checked anew at each step. Live checks are repeated between steps because the authority can end
 * while a step is running.
 */
#include "outgoing/send_requests.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "mail/authorized_account.hpp"
#include "mail/gmail_address.hpp"
#include "mail/mail_read_scope.hpp"
#include "outgoing/blob_import.hpp"
#include "outgoing/outgoing_readers.hpp"
#include "outgoing/outgoing_record.hpp"
#include "outgoing/outgoing_state.hpp"
#include "outgoing/reply_context.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/unix_time.hpp"

namespace selka::outgoing {
namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestHexDigits = 64;

// The journal's fixed files and the bound each is read with.
struct FixedFile {
    std::string_view name;
    std::uint64_t bound;
};
constexpr std::array<FixedFile, 3> kJournalFixedFiles{{
    {kJournalOwnerName, 64},
    {kJournalSessionName, 32},
    {kJournalLockName, 0},
}};

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// For codes that come bare from the journal side, such as INVALID_CONFIRMATION_FORMAT. Codes
// returned through fail by the prepare and confirm steps go out unprefixed, so using the wrong
// helper changes the text the page receives.
tl::unexpected<std::string> prefixed(std::string_view code) {
    return tl::make_unexpected(std::string(kOutgoingErrorPrefix) + std::string(code));
}

// The refusal must hold a value; callers test it first.
tl::unexpected<std::string> refused_text(std::optional<std::string> refusal) {
    return tl::make_unexpected(std::move(*refusal));
}

// The snapshots of the fixed files that exist; their bytes are not kept beyond it.
tl::expected<std::vector<GmailFileSnapshot>, std::string> journal_snapshot(const GmailService& service) {
    const std::filesystem::path folder = std::filesystem::path(service.gmail_folder) / kJournalDirName;
    std::vector<GmailFileSnapshot> snapshots;
    for (const FixedFile& file : kJournalFixedFiles) {
        const std::filesystem::path path = folder / file.name;
        std::error_code error;
        // symlink_status does not follow links, so a link with a missing target still counts as
        // present and goes to the reader. Only a definite not_found is skipped: any other status
        // failure gives a different type and also reaches the reader, so error itself need not be
        // read.
        if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found)
            continue;
        snapshots.push_back(TRY(read_gmail_file_snapshot(path.string(), file.bound)));
    }
    return snapshots;
}

// The first checks every journal-side step shares: the live request, the lock, the
// operation id's form, the record, the account it was prepared for, and PREPARED.
struct HeldPrepared {
    // The lock travels with the record, so what was loaded stays under the lock for as long as the
    // caller keeps this struct.
    JournalLock lock;
    LoadedRecord loaded;
};
tl::expected<HeldPrepared, OutgoingError> hold_prepared(const OutgoingJournal& journal,
                                                        std::string_view operation_id,
                                                        const AccountData& account, const LiveRequest& live) {
    if (!check_live_outgoing_request(live)) return fail(kLiveAuthorityWithdrawn);
    JournalLock lock = TRY(lock_outgoing_journal(journal));
    // The id's form is checked before it is made into a record file name, so only lower-case hex
    // of the fixed length can reach the file lookup.
    if (!is_lower_hex(operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), record_file_name(operation_id)));
    // The identity check comes before the state check, so a request for another account gets the
    // identity error whatever state the operation is in.
    TRY(check_account_identity(loaded.record.frozen.account, account));
    if (loaded.record.state != DeliveryState::PREPARED) return fail(kOperationNotPrepared);
    return HeldPrepared{std::move(lock), std::move(loaded)};
}

// Verifies the confirmation against the stored record under the lock.
tl::expected<void, OutgoingError> verify_under_lock(const OutgoingJournal& journal,
                                                    const ConfirmRequest& request,
                                                    const NativeContext& native, std::uint64_t now,
                                                    const LiveRequest& live) {
    if (!check_live_outgoing_request(live)) return fail(kLiveAuthorityWithdrawn);
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    if (!is_lower_hex(request.operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    const LoadedRecord loaded =
        TRY(load_outgoing_record(lock, journal.owner(), record_file_name(request.operation_id)));
    TRY(verify_confirmation(journal, loaded.record, request, native, now));
    // Checked again because waiting for the lock, loading and verifying take time, during which
    // the authority may have been withdrawn. The lock is released on return, so success describes
    // the record only up to that moment.
    if (!require_live_authority(live)) return fail(kLiveAuthorityWithdrawn);
    return {};
}

struct ReplySource {
    std::string provider_message_id;
    std::string source_revision;
};

// The message the page read in full, as the mail service's table still has it.
tl::expected<ReplySource, std::string> look_up_read_source(GmailService& service, const Json& source,
                                                           const LiveRequest& live) {
    auto state = TRY(lock_gmail_state(service));
    // The members are dereferenced without a null test; this relies on the dispatcher having
    // checked the request's form.
    const auto found = state->message_cache.find(*string_member(source, "id"));
    if (found == state->message_cache.end()) return fail(kOutgoingSourceUnavailable);
    const MessageCacheEntry& entry = *found->second;
    // An entry of another account, of another revision than the page names, or from an earlier
    // accounts generation all give the same answer: the source has changed.
    if (entry.account_id != live.account.id ||
        entry.source_revision != *string_member(source, "source_revision") ||
        entry.generation != state->accounts_generation)
        return fail(kOutgoingSourceChanged);
    // Returns copies, since the entry belongs to the locked state and may go once the lock is
    // released.
    return ReplySource{entry.provider_message_id, entry.source_revision};
}

// The draft's attachments in the order of its ids: a resumed one as it was, else the
// staged blob, which must be of this account, configuration and window binding and
// younger than five minutes.
tl::expected<std::vector<BlobData>, std::string>
collect_attachments(GmailService& service, const DraftInput& draft, const std::vector<BlobData>& resumed,
                    const AccountData& account, const LiveRequest& live) {
    auto state = TRY(outgoing_mail_state(service));
    // The staged blobs can only be reached through this guard. It stays held to the end of the
    // function, as the loop works with references into the store.
    auto delivery = state->delivery.lock();
    if (!delivery) return fail(kOutgoingBusy);
    const StagedBlobStore& store = (*delivery)->staged_blobs;
    const MonotonicInstant now = service.monotonic_now();
    std::vector<BlobData> blobs;
    for (const std::string& id : draft.blob_ids) {
        const auto earlier =
            std::find_if(resumed.begin(), resumed.end(), [&](const BlobData& blob) { return blob.id == id; });
        // A resumed attachment skips the staging checks below, including the age limit: its bytes
        // come from the journal record, so its staged copy may be long gone.
        if (earlier != resumed.end()) {
            blobs.push_back(*earlier);
            continue;
        }
        const auto staged = store.find(id);
        if (staged == store.end()) return fail(kOutgoingBlobUnavailable);
        const StagedBlob& blob = staged->second;
        // Age is cut down to whole seconds: 299.9 s counts as 299 and still passes, while 300.0 s
        // is refused. The clock is monotonic, so changes to the system time have no effect.
        const auto age = std::chrono::floor<std::chrono::seconds>(now - blob.created);
        if (blob.account_id != live.account.id || blob.source_fingerprint != live.source_fingerprint ||
            blob.window != live.authority->label || age >= kStagedBlobUsableFor)
            return fail(kOutgoingBlobChanged);
        auto made = new_blob_data(account, id, blob.filename, blob.mime_type, blob.sha256, blob.bytes);
        if (!made) return prefixed(made.error());
        blobs.push_back(std::move(*made));
    }
    return blobs;
}

// The order matters: everything that can refuse the draft comes before prepare_outgoing_operation.
// The request must have its draft and action members, which are dereferenced unchecked.
DeliveryAnswer outgoing_prepare(GmailService& service, OutgoingJournal& journal, const Json& request,
                                const LiveRequest& live, const AccountData& account,
                                const std::string& window) {
    auto draft = draft_input_from_value(Json(*find_member(request, "draft")));
    if (!draft) return held_request_error();
    std::vector<BlobData> resumed;
    std::optional<ReplySource> source;
    // Resuming takes precedence: when an operation id is given, a source named in the same request
    // is not looked at, and a resumed draft without a source stays without one.
    if (const std::string* resume = string_member(request, "resume_operation_id")) {
        auto summary = open_prepared_operation(journal, *resume, account, live);
        if (!summary) return prefixed(summary.error());
        // The stored source was taken for one kind of message, so a resumed draft may change its
        // text but not, say, turn from a reply into a forward.
        if (summary->authored.kind != draft->kind) return fail(kOutgoingKindChanged);
        // Takes the journal lock anew and repeats the record checks, so an operation that left
        // PREPARED since the summary was read is refused here.
        auto blobs = rebind_prepared_blobs(journal, *resume, account, live);
        if (!blobs) return prefixed(blobs.error());
        resumed = std::move(*blobs);
        // The revision is the one frozen earlier, not the current one, so build_reply_context
        // refuses when the message has changed since the first prepare.
        if (summary->source)
            source = ReplySource{summary->source->provider_message_id, summary->source->source_revision};
    } else if (const Json* named = find_member(request, "source")) {
        source = TRY(look_up_read_source(service, *named, live));
    }
    std::vector<BlobData> blobs = TRY(collect_attachments(service, *draft, resumed, account, live));
    TRY(check_live_outgoing_request(live));
    // Nothing is done with the account; the call is made for its failure, so that a draft is not
    // stored for an account that cannot be authorized.
    TRY(with_authorized_account<std::monostate>(service, live.account.id, recheck_live_request(live),
                                                no_operation()));
    std::optional<ContextData> context;
    if (source)
        context = TRY(build_reply_context(service, live, account, source->provider_message_id,
                                          source->source_revision, draft->kind));
    // Context is passed without a move because it is needed again for native below; draft and
    // blobs are given up here and must not be read afterwards.
    auto prepared = prepare_outgoing_operation(journal, account, context, std::move(*draft), std::move(blobs),
                                               kPrepareAttachmentLimits, window, unix_now_secs_or_zero(),
                                               kPrepareLifetimeSeconds, live);
    if (!prepared) return prefixed(prepared.error());
    const NativeContext native{account, window, std::move(context)};
    // Puts the new operation through the same verification that confirm uses, against the record
    // as stored. A token is therefore only handed out once it has matched the record under this
    // account, window and context.
    auto token = check_prepared_confirmation(journal, *prepared, native, unix_now_secs_or_zero(), live);
    if (!token) return prefixed(token.error());

    Json answer = postwell_outgoing_record(*find_member(request, "action"));
    answer["account_id"] = live.account.id;
    answer["generation"] = live.generation;
    answer["operation_id"] = prepared->operation_id;
    answer["preview_sha256"] = prepared->preview_sha256;
    answer["expires_at"] = prepared->expires_at;
    answer["preview"] = preview_to_value(prepared->preview);
    // The answer carries the token as plain text; outgoing_confirm turns the string from the
    // request back into a ConfirmToken.
    answer["confirm_token"] = std::string(token->view());
    answer["requires_confirmation"] = true;
    return answer;
}

DeliveryAnswer outgoing_confirm(GmailService& service, OutgoingJournal& journal, const Json& request,
                                const LiveRequest& live, const AccountData& account,
                                const std::string& window) {
    const std::string& operation_id = *string_member(request, "operation_id");
    // Opens only a PREPARED operation of this account, so a confirmation repeated after the state
    // has moved on stops here, before the provider is asked for anything.
    auto summary = open_prepared_operation(journal, operation_id, account, live);
    if (!summary) return prefixed(summary.error());
    std::optional<ContextData> context;
    // Reads the source again from the provider against the frozen revision; a message changed
    // since prepare ends the confirmation with kOutgoingSourceChanged.
    if (summary->source)
        context = TRY(build_reply_context(service, live, account, summary->source->provider_message_id,
                                          summary->source->source_revision, summary->authored.kind));
    const NativeContext native{account, window, std::move(context)};
    // Verified before an access token is fetched, so a wrong or expired confirmation costs no
    // token request.
    auto confirm = check_outgoing_confirmation(
        journal, operation_id, *string_member(request, "preview_sha256"),
        ConfirmToken(*string_member(request, "confirm_token")), native, unix_now_secs_or_zero(), live);
    if (!confirm) return prefixed(confirm.error());
    auto access = with_authorized_account<AccessTokenCopy>(service, live.account.id,
                                                           recheck_live_request(live), copy_access_token());
    // Returned without the prefix, unlike the journal errors around it.
    if (!access) return tl::make_unexpected(std::move(access.error()));
    const SendContext send{live,           service,        access->result.token,
                           native.context, native.account, summary->authored.kind};
    // The verified request is moved in, so it serves one send. The time is read again, because
    // fetching the access token may have taken a while.
    auto receipt =
        confirm_and_send_outgoing(journal, std::move(*confirm), native, unix_now_secs_or_zero(), live, send);
    if (!receipt) return prefixed(receipt.error());

    Json answer = postwell_outgoing_record(*find_member(request, "action"));
    answer["account_id"] = live.account.id;
    answer["receipt"] = delivery_receipt_to_value(*receipt);
    answer["retry_available"] = false;
    return answer;
}

} // namespace

// The same label and fingerprint give the same digest, so confirm can derive the value again
// instead of having it sent; a change in either gives a different value, and a token prepared
// under the old one no longer fits.
std::string outgoing_window_value(const LiveRequest& live) {
    return sha256_hex(std::string(kWindowValueTag) + live.authority->label + "|" + live.source_fingerprint);
}

tl::expected<DraftSummary, OutgoingError> open_prepared_operation(const OutgoingJournal& journal,
                                                                  std::string_view operation_id,
                                                                  const AccountData& account,
                                                                  const LiveRequest& live) {
    // The lock lasts until the function returns, after the summary has been copied out of the
    // record.
    const HeldPrepared held = TRY(hold_prepared(journal, operation_id, account, live));
    if (!require_live_authority(live)) return fail(kLiveAuthorityWithdrawn);
    return draft_summary_from_record(held.loaded.record);
}

tl::expected<std::vector<BlobData>, OutgoingError> rebind_prepared_blobs(const OutgoingJournal& journal,
                                                                         std::string_view operation_id,
                                                                         const AccountData& account,
                                                                         const LiveRequest& live) {
    // Not const, so the attachment bytes can be moved out of the loaded copy rather than
    // duplicated. Each blob is rebuilt through new_blob_data with the caller's account, and one
    // failure drops the whole list.
    HeldPrepared held = TRY(hold_prepared(journal, operation_id, account, live));
    std::vector<BlobData> blobs;
    for (BlobData& stored : held.loaded.record.frozen.blobs)
        blobs.push_back(TRY(new_blob_data(account, stored.id, stored.filename, stored.media_type,
                                          stored.sha256, std::move(stored.bytes))));
    if (!require_live_authority(live)) return fail(kLiveAuthorityWithdrawn);
    return blobs;
}

tl::expected<ConfirmToken, OutgoingError>
check_prepared_confirmation(const OutgoingJournal& journal, const PreparedOperation& prepared,
                            const NativeContext& native, std::uint64_t now, const LiveRequest& live) {
    // Builds the request a page would send back, with copies of the token, as prepared is const
    // and the caller receives a token of its own.
    const ConfirmRequest request{prepared.operation_id, prepared.preview_sha256,
                                 prepared.confirm_token.copy()};
    TRY(verify_under_lock(journal, request, native, now, live));
    return prepared.confirm_token.copy();
}

tl::expected<ConfirmRequest, OutgoingError>
check_outgoing_confirmation(const OutgoingJournal& journal, std::string_view operation_id,
                            std::string_view preview_sha256, ConfirmToken confirm_token,
                            const NativeContext& native, std::uint64_t now, const LiveRequest& live) {
    // Digest and token are checked for form before the lock is taken. The operation id is checked
    // later, in verify_under_lock, and has its own error code.
    if (!is_lower_hex(preview_sha256, kDigestHexDigits) ||
        !is_lower_hex(confirm_token.view(), kConfirmTokenHexDigits))
        return fail(kInvalidConfirmationFormat);
    ConfirmRequest request{std::string(operation_id), std::string(preview_sha256), std::move(confirm_token)};
    TRY(verify_under_lock(journal, request, native, now, live));
    return request;
}

DeliveryAnswer handle_outgoing_send_request(GmailService& service, const Json& request, LiveRequest& live) {
    const RequestAuthority& authority = *live.authority;
    if (auto refused = run_owner_authority_check(authority)) return refused_text(std::move(refused));
    auto journal = outgoing_journal_of(service);
    // Asked again because opening the journal can take time, and placed before the journal's own
    // error is reported, so a withdrawn authority is what the caller hears of first.
    if (auto refused = run_owner_authority_check(authority)) return refused_text(std::move(refused));
    if (!journal) return tl::make_unexpected(std::move(journal.error()));
    auto snapshots = TRY(journal_snapshot(service));
    // A live request takes one snapshot only; replacing it would let later checks compare against
    // a newer journal than the one this request started with.
    if (live.snapshots) return fail(kOutgoingJournalHeld);
    live.snapshots = std::move(snapshots);
    // The first live check made with the snapshot in place; it must follow the assignment to cover
    // the journal files.
    TRY(check_live_outgoing_request(live));
    auto account =
        new_account_data(live.account.id, live.account.address, live.account.connected_at, live.generation);
    if (!account) return prefixed(account.error());
    const std::string window = outgoing_window_value(live);
    // Any action other than outgoing_prepare goes to confirm, so the dispatcher must pass on only
    // these two.
    if (*string_member(request, "action") == "outgoing_prepare")
        return outgoing_prepare(service, **journal, request, live, *account, window);
    return outgoing_confirm(service, **journal, request, live, *account, window);
}

} // namespace selka::outgoing
