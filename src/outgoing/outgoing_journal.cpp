/*
 * Opens the outgoing journal for this process and guards each later use of it. The path starts at
 * outgoing_journal_of, which opens under one mutex and keeps the result; the open takes the
 * journal lock, pins the owner digest, settles leftover records and writes the new session id
 * last. From then on lock_outgoing_journal compares the owner and session files with the values in
 * memory, so a process whose session id was overwritten by a later open is turned away. New
 * records pass through a pruning step before they are written. Statuses kept in memory have a
 * mutex of their own, apart from the journal lock.
 */
#include "outgoing/outgoing_journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "outgoing/outgoing_state.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka::outgoing {
namespace {

// Serves two kinds of caller: engine functions return bare codes, while those whose error is a
// plain string pass constants that already carry the POSTWELL_OUTGOING_ prefix.
tl::unexpected<OutgoingError> fail(std::string_view code) {
    return tl::make_unexpected(OutgoingError(code));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A missing entry counts as a mismatch, and the comparison is byte for byte, so even a trailing
// newline in the file fails it.
bool holds_exactly(const std::optional<JournalEntry>& entry, std::string_view text) {
    return entry && std::ranges::equal(entry->bytes, bytes_of(text));
}

// Brings every record an earlier run left to a settled state: SENDING becomes
// UNKNOWN/INTERRUPTED, the final states are written back as loaded (so a record whose
// stored text merely differs in form is made canonical), PREPARED stays untouched.
tl::expected<void, OutgoingError> settle_records(const OutgoingJournal& journal, const JournalLock& lock) {
    const auto names = TRY(list_journal_entries(lock));
    for (const std::string& name : names) {
        // One record that fails to load ends the whole pass, and with it the open that called it.
        LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), name));
        Record& record = loaded.record;
        if (record.state == DeliveryState::PREPARED) continue;
        if (record.state == DeliveryState::SENDING) {
            record.state = DeliveryState::UNKNOWN;
            record.reason = UnknownReason::INTERRUPTED;
        }
        // The digest just loaded is the expectation. Because one is given, commit_outgoing_record
        // skips its pruning, so settling never removes a record.
        TRY(commit_outgoing_record(journal, lock, record, loaded.digest, JournalGuardKind::Plain));
    }
    return {};
}

// Replaces the session id of an earlier open with this one's. An existing entry must look like an
// id this code writes, or the claim is refused and the file stays as it was.
tl::expected<void, OutgoingError> claim_session(const OutgoingJournal& journal, const JournalLock& lock) {
    auto current = TRY(read_journal_entry(lock, kJournalSessionName));
    JournalExpectation expectation;
    if (current) {
        const std::string_view text(reinterpret_cast<const char*>(current->bytes.data()),
                                    current->bytes.size());
        // 16 random bytes are written as 32 lowercase hex digits, so any other length or character
        // is refused.
        if (!is_lower_hex(text, 2 * kSessionRandomBytes)) return fail(kJournalSessionCustody);
        expectation = current->digest;
    }
    // Once this is written, a process still holding the former id fails check_outgoing_session on
    // its next operation.
    TRY(commit_journal_entry(lock, kJournalSessionName, expectation, bytes_of(journal.session()),
                             JournalGuardKind::Plain));
    return {};
}

// Removes, oldest first, records whose content is kept elsewhere or given up, until one
// more record fits. PREPARED (maybe the owner's kept draft), SENDING and UNKNOWN stay.
tl::expected<void, OutgoingError> make_room_for_new_record(const OutgoingJournal& journal,
                                                           const JournalLock& lock) {
    const auto names = TRY(list_journal_entries(lock));
    if (names.size() < kJournalRecordLimit) return {};
    const std::uint64_t now = journal.seams().now_seconds();
    const auto kept_for = static_cast<std::uint64_t>(kSentRecordKeptFor.count());
    struct Candidate {
        std::uint64_t created_at;
        std::string name;
    };
    std::vector<Candidate> candidates;
    for (const std::string& name : names) {
        const LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), name));
        const Record& record = loaded.record;
        // The first comparison protects the unsigned subtraction: if the clock stands before
        // created_at, the difference would wrap to a huge number and a fresh record would look
        // old. A record aged exactly 30 days is still kept.
        const bool old_sent = record.state == DeliveryState::SENT && now >= record.frozen.created_at &&
                              now - record.frozen.created_at > kept_for;
        if (record.state == DeliveryState::ABANDONED || old_sent)
            candidates.push_back({record.frozen.created_at, name});
    }
    // Room is made for one more than the limit allows now: at a limit of 1,024, a journal of 1,024
    // records needs one removal and one of 1,030 needs seven.
    const std::size_t needed = names.size() - kJournalRecordLimit + 1;
    // Counted before the first removal, so a refusal leaves the journal as it was.
    if (candidates.size() < needed) return fail(kJournalOperationLimit);
    // The name breaks ties between records created in the same second, which keeps the choice of
    // victims repeatable.
    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
        return std::tie(a.created_at, a.name) < std::tie(b.created_at, b.name);
    });
    for (std::size_t i = 0; i < needed; ++i)
        TRY(remove_journal_entry(lock, candidates[i].name));
    return {};
}

// The random seam reports failure by its return value, so an exception from the generator is
// turned into false here.
bool system_random(std::span<std::uint8_t> out) {
    try {
        fill_random(out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::uint64_t system_now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

tl::expected<std::shared_ptr<OutgoingJournal>, std::string> first_outgoing_open(const GmailService& service,
                                                                                const JournalSeams& seams) {
    if (!service.owner_binding) return fail(kNativeOwnerRequired);
    const std::string folder = service.gmail_folder + "/" + std::string(kJournalDirName);
    if (!make_folder_if_absent(folder)) return fail(kOutgoingStorageCustody);
    // Only the check matters here, not the opened directory. It runs after the folder may have
    // been made and before the journal engine touches it.
    TRY(open_gmail_storage_dir(folder));
    auto opened = open_outgoing_journal(folder, *service.owner_binding, seams);
    // Engine errors are bare codes; the prefix is added at this border, where they become the text
    // that callers of the service see.
    if (!opened) return tl::make_unexpected(std::string(kOutgoingErrorPrefix) + opened.error());
    return std::shared_ptr<OutgoingJournal>(std::move(*opened));
}

} // namespace

bool make_folder_if_absent(const std::string& folder) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link, even a dangling one, counts as present and
    // is left for the later check to judge.
    if (::lstat(folder.c_str(), &info) == 0) return true;
    if (errno != ENOENT) return false;
    // EEXIST means that someone else made the folder between the two calls, which serves just as
    // well.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// The slot holds a shared_ptr<void>, filled on first use while its lock is held. The cast back is
// valid only as long as nothing else puts another type into it.
tl::expected<std::shared_ptr<OutgoingMailState>, std::string> outgoing_mail_state(GmailService& service) {
    auto slot = service.outgoing_mail.lock();
    if (!slot) return fail(kOutgoingStorageCustody);
    std::shared_ptr<void>& value = **slot;
    if (!value) value = std::make_shared<OutgoingMailState>();
    return std::static_pointer_cast<OutgoingMailState>(value);
}

const JournalSeams& system_journal_seams() {
    static const JournalSeams seams{system_random, system_now_seconds};
    return seams;
}

// The limit counts characters, not bytes: 512 two-byte characters, 1,024 bytes in all, still pass.
// The tag is hashed in front of the owner, so the digest differs from that of the bare owner text.
tl::expected<std::string, OutgoingError> outgoing_owner_digest(std::string_view native_owner) {
    const auto chars = utf8_scalar_count(native_owner);
    if (!chars || *chars == 0 || *chars > kNativeOwnerMaxChars || has_control_char(native_owner))
        return fail(kInvalidNativeOwner);
    return journal_digest(bytes_of(std::string(kOutgoingOwnerTag) + std::string(native_owner)));
}

tl::expected<std::unique_ptr<OutgoingJournal>, OutgoingError>
open_outgoing_journal(std::string_view folder, std::string_view native_owner, const JournalSeams& seams) {
    JournalRoot root = TRY(open_journal_root(folder));
    std::string owner = TRY(outgoing_owner_digest(native_owner));
    std::array<std::uint8_t, kSessionRandomBytes> session{};
    std::vector<std::uint8_t> key(kConfirmationKeyBytes);
    // Both draws come before the lock and before any write, so a failing generator leaves the
    // journal untouched. The key buffer may be partly filled by then and is wiped.
    if (!seams.random(session) || !seams.random(key)) {
        secure_zero(key);
        return fail(kRandomUnavailable);
    }
    auto journal = std::make_unique<OutgoingJournal>(std::move(root), std::move(owner), hex_lower(session),
                                                     SecureBytes(std::move(key)), seams);
    // Held until the function returns, so the owner check, the settling and the claim form one
    // step to other processes. Being declared after the journal, it is destroyed first on a
    // failing return.
    const JournalLock lock = TRY(acquire_journal_lock(journal->root()));

    // The first open writes the owner digest; each later one must find the same bytes, so a folder
    // made for one owner cannot be opened for another.
    auto owner_file = TRY(read_journal_entry(lock, kJournalOwnerName));
    if (!owner_file)
        TRY(commit_journal_entry(lock, kJournalOwnerName, std::nullopt, bytes_of(journal->owner()),
                                 JournalGuardKind::Plain));
    else if (!holds_exactly(owner_file, journal->owner()))
        return fail(kJournalOwnerChanged);

    // Settling comes before the claim: if a record stops it, the session file still holds the
    // earlier id.
    TRY(settle_records(*journal, lock));
    TRY(claim_session(*journal, lock));
    return journal;
}

tl::expected<JournalLock, OutgoingError> lock_outgoing_journal(const OutgoingJournal& journal) {
    JournalLock lock = TRY(acquire_journal_lock(journal.root()));
    // The check must follow the lock. A session compared earlier could be replaced by another open
    // before the lock was won.
    TRY(check_outgoing_session(journal, lock));
    return lock;
}

tl::expected<void, OutgoingError> check_outgoing_session(const OutgoingJournal& journal,
                                                         const JournalLock& lock) {
    // Each read proves the folder and the lock file before and after it.
    const auto owner = TRY(read_journal_entry(lock, kJournalOwnerName));
    if (!holds_exactly(owner, journal.owner())) return fail(kEngineSessionReplaced);
    const auto session = TRY(read_journal_entry(lock, kJournalSessionName));
    if (!holds_exactly(session, journal.session())) return fail(kEngineSessionReplaced);
    return {};
}

tl::expected<std::string, OutgoingError> commit_outgoing_record(const OutgoingJournal& journal,
                                                                const JournalLock& lock, const Record& record,
                                                                const JournalExpectation& expectation,
                                                                JournalGuardKind kind,
                                                                const JournalAuthority& authority) {
    // A missing expectation marks a new record. A present one means the record replaces one that
    // is already counted, so no room is needed.
    if (!expectation) {
        // Nothing is removed for a record the binding would refuse anyway.
        if (!is_lower_hex(record.frozen.operation_id, kOperationIdHexDigits))
            return fail(kInvalidOperationId);
        TRY(bind_outgoing_record(record, journal.owner(), record_file_name(record.frozen.operation_id)));
        TRY(make_room_for_new_record(journal, lock));
    }
    return write_outgoing_record(lock, journal.owner(), record, expectation, kind, authority);
}

tl::expected<void, OutgoingError> check_account_identity(const AccountData& bound,
                                                         const AccountData& native) {
    // The generation is tested only for its form, 64 lowercase hex digits, and is not compared
    // with the bound one; id, address and connection time must match exactly.
    if (!is_valid_operation_id(native.id) || !is_valid_mail_address(native.address) ||
        !is_lower_hex(native.generation, 64))
        return fail(kInvalidNativeAccount);
    if (native.id != bound.id || native.address != bound.address || native.connected_at != bound.connected_at)
        return fail(kAccountIdentityChanged);
    return {};
}

// A later outcome for the same operation replaces the earlier one. It keeps the durable flag,
// which outgoing_operation_status could not learn from the record itself.
void record_outgoing_outcome(OutgoingJournal& journal, const Record& record, bool durable) {
    std::lock_guard held(journal.status_mutex_);
    journal.status_.insert_or_assign(record.frozen.operation_id,
                                     operation_status_from_record(record, durable));
}

// An outcome remembered by this process wins over the record passed in. Without one the record is
// reported as durable. The status is copied out while the mutex is held.
OperationStatus outgoing_operation_status(OutgoingJournal& journal, const Record& record) {
    {
        std::lock_guard held(journal.status_mutex_);
        if (auto found = journal.status_.find(record.frozen.operation_id); found != journal.status_.end())
            return found->second;
    }
    return operation_status_from_record(record, true);
}

tl::expected<std::shared_ptr<OutgoingJournal>, std::string> outgoing_journal_of(GmailService& service,
                                                                                const JournalSeams& seams) {
    auto state = TRY(outgoing_mail_state(service));
    // Held during the open itself, so callers arriving together wait and share one journal. Only
    // the call that opens uses its seams; those of later calls are ignored.
    std::lock_guard held(state->open_mutex);
    if (!state->journal) state->journal = first_outgoing_open(service, seams);
    return *state->journal;
}

} // namespace selka::outgoing
