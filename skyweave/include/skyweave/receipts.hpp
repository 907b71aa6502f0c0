#pragma once

// The lifecycle receipt journal. Every change in the life of an installed module is one
// receipt appended to `receipts.jsonl` in the registry root, each carrying the digest of
// the line before it, so the file is a hash chain from its first line. The head record
// names the last receipt and the identity record ties the chain to the catalogue digest
// of the open that created it. Every receipt is held to the event rules both when it is
// appended and on every load, so the journal only ever holds histories the rules allow.
//
// Everything here runs under the registry lock (registry.hpp): there is one writer of
// the journal at a time across processes.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"
#include "platform/json.hpp"
#include "platform/unique_fd.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kJournalInvalid = "JOURNAL_INVALID";
inline constexpr std::string_view kJournalWriteFailed = "JOURNAL_WRITE_FAILED";
inline constexpr std::string_view kClockInvalid = "CLOCK_INVALID";
inline constexpr std::string_view kModuleUnknown = "MODULE_UNKNOWN";
inline constexpr std::string_view kModuleNotInstalled = "MODULE_NOT_INSTALLED";

inline constexpr std::string_view kReceiptSchema = "SELKA_MODULE_LIFECYCLE_RECEIPT_V1";
inline constexpr std::string_view kHeadSchema = "SELKA_MODULE_RECEIPT_HEAD_V1";
inline constexpr std::string_view kIdentitySchema = "SELKA_SKYWEAVE_STATE_V1";

// Names in the registry root.
inline constexpr std::string_view kJournalFileName = "receipts.jsonl";
inline constexpr std::string_view kHeadFileName = "receipt-head.json";
inline constexpr std::string_view kIdentityFileName = "registry.identity";

// The journal is read whole on every load; beyond this it can no longer be loaded.
inline constexpr std::uint64_t kMaxJournalBytes = 67'108'864;
// The head and the identity are read whole, up to this size.
inline constexpr std::uint64_t kMaxRegistryRecordBytes = 1'048'576;

// The digest that stands before the first receipt, and in the head of an empty journal.
inline const std::string kZeroDigest(64, '0');

// One line of the journal. The caller of append_lifecycle_receipt fills module_id to
// removed; the append sets the first five members.
struct Receipt {
    std::string schema;
    std::uint64_t sequence = 0;
    std::string previous_sha256;
    std::string receipt_sha256;
    std::string timestamp_ns; // decimal nanoseconds since 1970, no sign
    std::string module_id;
    std::string module_version;
    std::string module_sha256;
    std::uint64_t instance = 0;
    std::string event;
    std::string state;
    std::vector<std::string> permissions;
    std::string health;
    bool removed = false;

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// registry.identity: written once, when the journal is created, and never again.
struct Identity {
    std::string schema;
    std::string catalogue_sha256;
};

// receipt-head.json: the last receipt of the journal (sequence 0 and kZeroDigest when empty).
struct Head {
    std::string schema;
    std::string catalogue_sha256;
    std::uint64_t sequence = 0;
    std::string receipt_sha256;
};

// The loaded journal, kept by its caller for one operation under the registry lock.
struct ReceiptJournal {
    std::string catalogue_sha256; // the identity's
    std::vector<Receipt> receipts;
    std::map<std::string, Receipt> latest; // each module's last receipt
};

// The open journal file with the custody of the root it lies in.
struct JournalFile {
    DirCustody directory;
    UniqueFd file;
};

// All 14 members as a JSON object.
Json receipt_to_value(const Receipt& receipt);

// SHA-256 of the canonical text of the receipt without its receipt_sha256 member.
RegistryResult<std::string> receipt_digest(const Receipt& receipt);

// Whether a module may move from one lifecycle state to the other: the seven steps of
// the lifecycle, AVAILABLE → VERIFIED → … → DISCONNECTED, and nothing else.
bool allowed_state_transition(std::string_view from, std::string_view to);

// READY, ACTIVE or QUIET: the states in which a module is started and may be relied on.
bool is_started_state(std::string_view state);

// Holds the receipt to the value rules and to the event rule of its event, given the
// module's previous receipt (nullptr for none). JOURNAL_INVALID otherwise.
RegistryResult<void> check_receipt_step(const Receipt* previous, const Receipt& receipt);

// The decimal text of a wall-clock time in nanoseconds since 1970 (wide enough for any
// time_t); CLOCK_INVALID before 1970.
RegistryResult<std::string> nanosecond_timestamp_text(const timespec& now);

// Opens `receipts.jsonl` at `path` (created empty, owner-only and flushed when missing)
// for reading and writing, appending when asked. JOURNAL_INVALID for anything that is
// not this user's plain single-link file.
RegistryResult<JournalFile> open_journal_file(std::string_view path, bool append);

// A record file of the registry root, read whole up to `limit` bytes. JOURNAL_INVALID
// when missing, refused by custody or too large.
RegistryResult<std::string> read_registry_file(std::string_view path, std::uint64_t limit);

// Replaces `name` in the root with the canonical text of `value` (no final line feed) by
// an atomic replace, file and directory flushed. JOURNAL_WRITE_FAILED.
RegistryResult<void> write_registry_file(std::string_view root, std::string_view name, const Json& value);

RegistryResult<void> write_receipt_head(std::string_view root, std::string_view catalogue_sha256,
                                        std::uint64_t sequence, std::string_view receipt_sha256);

// Reads and verifies the journal, the identity and the head in `root`, creating the
// three on a fresh root with `catalogue_sha256`. Rolls a lagging head forward, and cuts
// off a torn final line that no head ever acknowledged. The registry lock must be held.
RegistryResult<ReceiptJournal> load_receipt_journal(std::string_view root, std::string_view catalogue_sha256);

// Completes the receipt (schema, sequence, chain, time, digest), checks it against the
// module's latest receipt, writes and flushes its line, moves the head and only then adds
// it to the journal in memory. The registry lock must be held.
RegistryResult<Receipt> append_lifecycle_receipt(std::string_view root, ReceiptJournal& journal,
                                                 Receipt receipt);

} // namespace selka::skyweave
