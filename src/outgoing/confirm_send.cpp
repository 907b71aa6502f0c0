/*
 * Turns a confirmed record into at most one send call at the provider and journals its state on
 * both sides of that call. The record is committed as SENDING first, then becomes SENT or UNKNOWN
 * depending on the outcome. The journal lock is held from loading to the receipt, and each commit
 * is given the digest of the text expected on disk. Failures up to the SENDING commit return an
 * error, later ones a receipt. When the final commit fails, the record falls back to UNKNOWN and a
 * repair write is tried.
 */
#include "outgoing/confirm_send.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "mail/gmail_address.hpp"
#include "outgoing/reply_context.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

// Guards the hook below, which is shared by the whole process; setting and copying it both take
// this mutex.
std::mutex hook_mutex;
SendStepHook send_step_hook;

// The hook is copied under the mutex and called after its release, so it may set another hook
// without a deadlock. No hook counts as false. True matters at two steps only: after the
// provider's answer it skips the final commit, and after that commit it makes it count as failed.
bool run_send_step_hook(SendStep step, const std::string& operation_id) {
    SendStepHook hook;
    {
        std::lock_guard held(hook_mutex);
        hook = send_step_hook;
    }
    return hook && hook(step, operation_id);
}

tl::unexpected<OutgoingError> fail(std::string_view code) {
    return tl::make_unexpected(OutgoingError(code));
}

struct ProviderIds {
    std::string message_id;
    std::string thread_id;
};
using SendOutcome = std::variant<UnknownReason, ProviderIds>;

// Null stands for an answer that is no object, a missing member or an id that fails the format
// test. The pointer refers into the answer, which must outlive it.
const std::string* id_text(const Json& answer, std::string_view name) {
    const std::string* text = answer.is_object() ? string_member(answer, name) : nullptr;
    return text != nullptr && is_valid_operation_id(*text) ? text : nullptr;
}

// Every re-check before the provider call proves the request, the signed-in account and
// the source once more; any failure sends nothing. Works on a copy of the frozen message.
SendOutcome guarded_send(const FrozenData& frozen, const SendContext& send) {
    constexpr UnknownReason kWithdrawn = UnknownReason::AUTHORITY_WITHDRAWN;
    if (!check_live_outgoing_request(send.live)) return kWithdrawn;
    // Asks the provider whose token this is, so that the address compared below belongs to the
    // credential actually used for sending.
    auto profile = send.service.backend->fetch_profile(send.access_token);
    if (!profile) return kWithdrawn;
    // The request is checked again after each provider exchange, because its authority can be
    // withdrawn while the call is under way.
    if (!check_live_outgoing_request(send.live)) return kWithdrawn;
    auto address = normalize_gmail_address(*profile);
    if (!address || *address != send.live.account.address) return kWithdrawn;
    // The source message is looked up again and compared by fingerprint, so a source that changed
    // since the context was built stops the send. Without a reference context there is nothing to
    // compare.
    if (const auto& reference = send.reference_context) {
        auto rebuilt = build_reply_context(send.service, send.live, send.account, reference->provider_id,
                                           reference->source_revision, send.kind);
        if (!rebuilt || context_fingerprint(*rebuilt) != context_fingerprint(*reference)) return kWithdrawn;
    }
    if (!check_live_outgoing_request(send.live)) return kWithdrawn;
    // Only a reply that has a context names a thread; any other kind is sent without one, even if
    // a context exists.
    std::optional<std::string> thread;
    if (frozen.draft.kind == Kind::REPLY && frozen.context) thread = frozen.context->thread_id;
    run_send_step_hook(SendStep::InsideSend, frozen.operation_id);
    auto answer = send.service.backend->send_message(send.access_token, frozen.mime, thread);
    // A failed call does not prove that the message stayed unsent, so the outcome is ambiguous and
    // no second attempt is made here.
    if (!answer) return UnknownReason::TRANSPORT_AMBIGUOUS;
    const std::string* id = id_text(*answer, "id");
    const std::string* thread_id = id_text(*answer, "threadId");
    // Without both ids there is no usable proof of sending, although the provider may have
    // accepted the message.
    if (id == nullptr || thread_id == nullptr) return UnknownReason::INVALID_PROVIDER_RECEIPT;
    return ProviderIds{*id, *thread_id};
}

// SENT only for valid ids and, for a reply, the context's own thread.
void apply_outcome(Record& record, SendOutcome outcome) {
    if (auto* ids = std::get_if<ProviderIds>(&outcome)) {
        const FrozenData& frozen = record.frozen;
        // For a reply in thread "t1", a receipt naming "t2" does not count as sent and ends as
        // UNKNOWN. Other kinds accept whichever thread the provider reports.
        const bool thread_holds = frozen.draft.kind != Kind::REPLY ||
                                  (frozen.context && frozen.context->thread_id == ids->thread_id);
        if (thread_holds) {
            record.state = DeliveryState::SENT;
            record.provider_message_id = std::move(ids->message_id);
            record.provider_thread_id = std::move(ids->thread_id);
            return;
        }
        // This assignment destroys the ids that the pointer refers to, so they must not be used
        // past here. It also ensures that the variant holds a reason when it is read below.
        outcome = UnknownReason::INVALID_PROVIDER_RECEIPT;
    }
    record.state = DeliveryState::UNKNOWN;
    record.reason = std::get<UnknownReason>(outcome);
}

// Digests the serialised text, so that a record in memory can be compared with what the journal
// file holds.
std::string record_digest(const Record& record) {
    const std::string text = serialize_outgoing_record(record);
    return journal_digest({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// After a failed final commit: the file is rewritten as the record now is (UNKNOWN /
// PERSISTENCE_UNCERTAIN) only when it still holds the SENDING text or the final text;
// anything else is left untouched. True when the file holds the record.
bool repair_after_failed_commit(const OutgoingJournal& journal, const JournalLock& lock, const Record& record,
                                std::string_view name, const std::string& sending_digest,
                                const std::optional<std::string>& final_digest) {
    auto current = read_journal_entry(lock, name);
    if (!current || !*current) return false;
    const std::string& digest = (*current)->digest;
    // The final text is accepted as well, since a commit can be reported as failed after its text
    // has reached the file.
    if (digest != sending_digest && digest != final_digest) return false;
    // The digest just read is handed on, so the commit expects exactly the text that was
    // recognised here.
    return commit_outgoing_record(journal, lock, record, digest, JournalGuardKind::Plain).has_value();
}

} // namespace

void set_send_step_hook(SendStepHook hook) {
    std::lock_guard held(hook_mutex);
    send_step_hook = std::move(hook);
}

tl::expected<DeliveryReceipt, OutgoingError>
confirm_and_send_outgoing(OutgoingJournal& journal, ConfirmRequest request, const NativeContext& native,
                          std::uint64_t now, const LiveRequest& live, const SendContext& send) {
    // The checks that need no journal come before the lock, so a withdrawn or malformed request
    // never waits for it.
    if (!check_live_outgoing_request(live)) return fail(kLiveAuthorityWithdrawn);
    if (!is_lower_hex(request.operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    const std::string name = record_file_name(request.operation_id);
    // Held until return, so that loading, sending and both commits form one unbroken sequence for
    // other holders of this lock.
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), name));
    TRY(verify_confirmation(journal, loaded.record, request, native, now));

    Record record = std::move(loaded.record);
    record.state = DeliveryState::SENDING;
    // SENDING must be on disk before the provider is called. If the process dies during the send,
    // the record then shows that the message may have gone out.
    TRY(commit_outgoing_record(journal, lock, record, loaded.digest, JournalGuardKind::LiveAuthority,
                               live_authority_shim(live)));
    // From here on the record on disk is SENDING: every outcome is a receipt.
    const std::string sending_digest = record_digest(record);
    run_send_step_hook(SendStep::AfterSending, record.frozen.operation_id);

    // Replaced on each path below. A withdrawn authority or a failed session check sets its reason
    // without calling the provider.
    SendOutcome outcome = UnknownReason::TRANSPORT_PANIC;
    if (!require_live_authority(live)) {
        outcome = UnknownReason::AUTHORITY_WITHDRAWN;
    } else if (!check_outgoing_session(journal, lock)) {
        outcome = UnknownReason::PERSISTENCE_UNCERTAIN;
    } else {
        try {
            const FrozenData frozen = record.frozen;
            outcome = guarded_send(frozen, send);
        } catch (...) {
            // Whatever failed inside the send step, the lock and the record stay ours.
            outcome = UnknownReason::TRANSPORT_PANIC;
        }
    }
    apply_outcome(record, std::move(outcome));

    // Taken before the fallback below changes state and reason, because the repair needs it to
    // recognise the final text on disk.
    const std::optional<std::string> final_digest = record_digest(record);
    // Starts as a failure, so a hook that skips the commit leads into the same repair path as a
    // commit that failed.
    tl::expected<std::string, OutgoingError> committed = fail(kJournalCommitFailed);
    if (!run_send_step_hook(SendStep::AfterProviderAnswer, record.frozen.operation_id)) {
        committed = commit_outgoing_record(journal, lock, record, sending_digest, JournalGuardKind::Plain);
        if (committed && run_send_step_hook(SendStep::AfterFinalCommit, record.frozen.operation_id))
            committed = fail(kJournalCommitFailed);
    }
    if (committed) return receipt_from_record(record, true);

    // Even a record that was SENT becomes UNKNOWN here, since its final state could not be
    // confirmed on disk.
    record.state = DeliveryState::UNKNOWN;
    record.reason = UnknownReason::PERSISTENCE_UNCERTAIN;
    // The outcome is reported as not durable before the repair starts, then once more with the
    // repair's result, which the receipt carries too.
    record_outgoing_outcome(journal, record, false);
    const bool durable =
        repair_after_failed_commit(journal, lock, record, name, sending_digest, final_digest);
    record_outgoing_outcome(journal, record, durable);
    return receipt_from_record(record, durable);
}

} // namespace selka::outgoing
