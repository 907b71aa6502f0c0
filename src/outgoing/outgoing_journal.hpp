#pragma once

// The journal engine: the one in-process owner of the outgoing journal. Opened once per
// process (the cell in the mail service's outgoing slot), it binds the folder to the
// native owner, settles operations an earlier run left in flight (SENDING becomes
// UNKNOWN/INTERRUPTED), claims the folder with a fresh session id and draws the key that
// signs confirmations. Every later operation takes the journal lock through it and first
// proves that this process still owns the journal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "outgoing/journal_record.hpp"
#include "outgoing/journal_storage.hpp"
#include "outgoing/record_views.hpp"
#include "platform/secure_bytes.hpp"

namespace selka {
struct GmailService;
}

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingOwnerTag = "SELKA_OUTGOING_OWNER_V1|";
inline constexpr std::size_t kNativeOwnerMaxChars = 512;
inline constexpr std::size_t kSessionRandomBytes = 16;
inline constexpr std::size_t kConfirmationKeyBytes = 32;
// A SENT record older than this may make room for a new one: the provider keeps the
// sent message, so the journal's copy is no longer the only one.
inline constexpr std::chrono::seconds kSentRecordKeptFor = std::chrono::hours(24 * 30);

inline constexpr std::string_view kOutgoingErrorPrefix = "POSTWELL_OUTGOING_";
inline constexpr std::string_view kNativeOwnerRequired = "POSTWELL_OUTGOING_NATIVE_OWNER_REQUIRED";
inline constexpr std::string_view kOutgoingStorageCustody = "POSTWELL_OUTGOING_STORAGE_CUSTODY";
inline constexpr std::string_view kInvalidNativeOwner = "INVALID_NATIVE_OWNER";
inline constexpr std::string_view kRandomUnavailable = "RANDOM_UNAVAILABLE";
inline constexpr std::string_view kJournalOwnerChanged = "JOURNAL_OWNER_CHANGED";
inline constexpr std::string_view kJournalSessionCustody = "JOURNAL_SESSION_CUSTODY";
inline constexpr std::string_view kEngineSessionReplaced = "ENGINE_SESSION_REPLACED";
inline constexpr std::string_view kAccountIdentityChanged = "ACCOUNT_IDENTITY_CHANGED";

// What the engine asks of the world: secure random bytes (false when the generator
// failed) and the wall clock in seconds since 1970. Tests give their own.
struct JournalSeams {
    std::function<bool(std::span<std::uint8_t>)> random;
    std::function<std::uint64_t()> now_seconds;
};
const JournalSeams& system_journal_seams();

class OutgoingJournal {
public:
    OutgoingJournal(JournalRoot root, std::string owner, std::string session, SecureBytes key,
                    JournalSeams seams)
        : root_(std::move(root)), owner_(std::move(owner)), session_(std::move(session)),
          key_(std::move(key)), seams_(std::move(seams)) {}
    OutgoingJournal(const OutgoingJournal&) = delete;
    OutgoingJournal& operator=(const OutgoingJournal&) = delete;

    const JournalRoot& root() const { return root_; }
    const std::string& owner() const { return owner_; }
    const std::string& session() const { return session_; }
    const SecureBytes& key() const { return key_; }
    const JournalSeams& seams() const { return seams_; }

private:
    friend void record_outgoing_outcome(OutgoingJournal& journal, const Record& record, bool durable);
    friend OperationStatus outgoing_operation_status(OutgoingJournal& journal, const Record& record);

    const JournalRoot root_;
    const std::string owner_;
    const std::string session_;
    const SecureBytes key_;
    const JournalSeams seams_;
    std::mutex status_mutex_;
    std::map<std::string, OperationStatus, std::less<>> status_;
};

// The owner digest of a native owner binding, or INVALID_NATIVE_OWNER for an empty one,
// one of more than 512 characters or one holding a control character.
tl::expected<std::string, OutgoingError> outgoing_owner_digest(std::string_view native_owner);

tl::expected<std::unique_ptr<OutgoingJournal>, OutgoingError>
open_outgoing_journal(std::string_view folder, std::string_view native_owner,
                      const JournalSeams& seams = system_journal_seams());

// The lock for one operation, after the session check.
tl::expected<JournalLock, OutgoingError> lock_outgoing_journal(const OutgoingJournal& journal);
tl::expected<void, OutgoingError> check_outgoing_session(const OutgoingJournal& journal,
                                                         const JournalLock& lock);

// The only way a record reaches the disk. A new record (expectation absent) that would
// make more than 1,024 first removes the oldest records kept elsewhere or given up
// (ABANDONED, and SENT older than 30 days), and is refused with JOURNAL_OPERATION_LIMIT
// when none can go. Answers the digest of the bytes written.
tl::expected<std::string, OutgoingError> commit_outgoing_record(const OutgoingJournal& journal,
                                                                const JournalLock& lock, const Record& record,
                                                                const JournalExpectation& expectation,
                                                                JournalGuardKind kind,
                                                                const JournalAuthority& authority = {});

tl::expected<void, OutgoingError> check_account_identity(const AccountData& bound, const AccountData& native);

void record_outgoing_outcome(OutgoingJournal& journal, const Record& record, bool durable);
OperationStatus outgoing_operation_status(OutgoingJournal& journal, const Record& record);

// Makes `folder` owner-only (mode 0700, this one level only) when nothing is at its path;
// false when its existence cannot be asked or it cannot be made. What is already there is
// left to the custody check that follows.
bool make_folder_if_absent(const std::string& folder);

// The process's journal: opened by the first caller, the engine or the first failure's
// text kept in the mail service's outgoing slot for the rest of the process.
tl::expected<std::shared_ptr<OutgoingJournal>, std::string>
outgoing_journal_of(GmailService& service, const JournalSeams& seams = system_journal_seams());

} // namespace selka::outgoing
