#pragma once

// The outgoing journal's file layer: the owner-only folder "outgoing-v1" of the mail
// folder, its exclusive lock file, and the bounded read, the listing and the
// compare-and-swap commit of its files. It knows names, bytes and digests only; what a
// record holds and when which file is written belongs to the journal engine.
//
// Every operation re-proves the folder (same device, inode and owner as at open) and
// the lock file (a plain, single-link, empty private file) before and after it touches
// anything. Reads, listings and commits take a held JournalLock: the caller keeps one
// lock for the whole of one engine operation. Errors are the upper-case codes below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "manor_client/private_commit.hpp"

namespace selka {

inline constexpr std::string_view kJournalDirName = "outgoing-v1";
inline constexpr std::string_view kJournalLockName = ".outgoing.lock";
inline constexpr std::string_view kJournalOwnerName = ".outgoing-owner-v1";
inline constexpr std::string_view kJournalSessionName = ".outgoing-session-v1";
inline constexpr std::string_view kJournalRecordSuffix = ".json";
inline constexpr std::string_view kJournalTempPrefix = ".tmp-";
inline constexpr std::size_t kOperationIdHexDigits = 32;

inline constexpr std::uint64_t kJournalFileLimitBytes = 67'108'864;
inline constexpr std::size_t kJournalListingEntryLimit = 4096;
inline constexpr std::size_t kJournalRecordLimit = 1024;
inline constexpr std::chrono::milliseconds kJournalLockWait{500};

inline constexpr std::string_view kPrivateRootCustody = "PRIVATE_ROOT_CUSTODY";
inline constexpr std::string_view kPrivateRootReplaced = "PRIVATE_ROOT_REPLACED";
inline constexpr std::string_view kJournalLockCustody = "JOURNAL_LOCK_CUSTODY";
inline constexpr std::string_view kJournalNameCustody = "JOURNAL_NAME_CUSTODY";
inline constexpr std::string_view kJournalReadCustody = "JOURNAL_READ_CUSTODY";
inline constexpr std::string_view kJournalReadFailed = "JOURNAL_READ_FAILED";
inline constexpr std::string_view kJournalListFailed = "JOURNAL_LIST_FAILED";
inline constexpr std::string_view kJournalOperationLimit = "JOURNAL_OPERATION_LIMIT";
inline constexpr std::string_view kJournalSizeLimit = "JOURNAL_SIZE_LIMIT";
inline constexpr std::string_view kJournalCasConflict = "JOURNAL_CAS_CONFLICT";
inline constexpr std::string_view kOwnerAuthorityWithdrawn = "OWNER_AUTHORITY_WITHDRAWN";
inline constexpr std::string_view kLiveAuthorityWithdrawn = "LIVE_AUTHORITY_WITHDRAWN";
inline constexpr std::string_view kJournalCommitFailed = "JOURNAL_COMMIT_FAILED";
inline constexpr std::string_view kJournalCommitRefused = "JOURNAL_COMMIT_REFUSED";
inline constexpr std::string_view kJournalPostverifyFailed = "JOURNAL_POSTVERIFY_FAILED";
inline constexpr std::string_view kJournalRemoveFailed = "JOURNAL_REMOVE_FAILED";

template <typename T>
using JournalResult = tl::expected<T, std::string>;

// The opened folder and the identity that later checks compare against.
struct JournalRoot {
    DirCustody custody;
    std::string path;
    PrivateDirIdentity identity;
};

// Held for one engine operation; released (unlocked and closed) on destruction.
struct JournalLock {
    const JournalRoot* root = nullptr;
    CustodyLock lock;
};

struct JournalEntry {
    std::vector<std::uint8_t> bytes;
    std::string digest; // lower-case hex SHA-256 of `bytes`
};

// None: the file must be absent; else the digest its current bytes must have.
using JournalExpectation = std::optional<std::string>;

// What a commit asks at its last moment besides the expectation. The owner and live
// kinds run the request's authority callable and report its refusal under their own code.
enum class JournalGuardKind { Plain, OwnerAuthority, LiveAuthority };
using JournalAuthority = std::function<tl::expected<void, std::string>()>;

// ".outgoing-owner-v1", ".outgoing-session-v1", or 32 lower-case hex digits + ".json".
bool is_journal_file_name(std::string_view name);
// 32 lower-case hex digits + ".json".
bool is_journal_record_name(std::string_view name);

JournalResult<JournalRoot> open_journal_root(std::string_view folder);
JournalResult<void> check_journal_root(const JournalRoot& root);
JournalResult<JournalLock> acquire_journal_lock(const JournalRoot& root);
// The custody check of a held lock: the folder is still the one opened and the lock file
// a plain, single-link, empty private file.
JournalResult<void> check_journal_lock_custody(const JournalLock& lock);

// Absent (nullopt) when no file has the name.
JournalResult<std::optional<JournalEntry>> read_journal_entry(const JournalLock& lock, std::string_view name);
// The record file names, ascending by bytes; fixed and temporary files are skipped.
JournalResult<std::vector<std::string>> list_journal_entries(const JournalLock& lock);

JournalResult<void> commit_journal_entry(const JournalLock& lock, std::string_view name,
                                         const JournalExpectation& expectation,
                                         std::span<const std::uint8_t> bytes, JournalGuardKind kind,
                                         const JournalAuthority& authority = {});

// Removes the record file `name` (a plain private file) and makes the removal durable
// (the folder is synced). Only the engine's room-making for new records calls it.
JournalResult<void> remove_journal_entry(const JournalLock& lock, std::string_view name);

// The guard the private commit calls under the lock: the expectation against the file
// as it is now, then the authority of `kind`. Its refusal reason is the code a commit
// answers.
JournalResult<void> compare_and_swap_journal_entry(const JournalLock& lock, std::string_view name,
                                                   const JournalExpectation& expectation,
                                                   JournalGuardKind kind, const JournalAuthority& authority);

// Lower-case hex SHA-256.
std::string journal_digest(std::span<const std::uint8_t> bytes);

} // namespace selka
