#pragma once

// One outgoing operation as the journal keeps it: the frozen message, the binding the
// owner's confirmation must repeat (owner digest, session, nonce, window value, expiry)
// and the delivery outcome. The stored bytes are exactly what serialize_outgoing_record
// writes; every record passes bind_outgoing_record before it is written and after it is
// read, so no record is ever written that the reader would refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "outgoing/frozen_message.hpp"
#include "outgoing/journal_storage.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingJournalSchema = "SELKA_OUTGOING_JOURNAL_V1";
// The longest time between prepare and the confirmation deadline.
inline constexpr std::uint64_t kConfirmationWindowSeconds = 300;

inline constexpr std::string_view kOperationNotFound = "OPERATION_NOT_FOUND";
inline constexpr std::string_view kJournalRecordInvalid = "JOURNAL_RECORD_INVALID";
inline constexpr std::string_view kJournalRecordBinding = "JOURNAL_RECORD_BINDING";
inline constexpr std::string_view kInvalidOperationId = "INVALID_OPERATION_ID";
inline constexpr std::string_view kInvalidStoredReceipt = "INVALID_STORED_RECEIPT";
inline constexpr std::string_view kInvalidStoredState = "INVALID_STORED_STATE";
inline constexpr std::string_view kInvalidStoredThread = "INVALID_STORED_THREAD";

enum class DeliveryState { PREPARED, SENDING, SENT, UNKNOWN, ABANDONED };
enum class UnknownReason {
    TRANSPORT_AMBIGUOUS,
    TRANSPORT_PANIC,
    INTERRUPTED,
    AUTHORITY_WITHDRAWN,
    INVALID_PROVIDER_RECEIPT,
    PERSISTENCE_UNCERTAIN,
};

std::string_view delivery_state_word(DeliveryState state);
std::optional<DeliveryState> delivery_state_from_word(std::string_view word);
std::string_view unknown_reason_word(UnknownReason reason);
std::optional<UnknownReason> unknown_reason_from_word(std::string_view word);

struct Record {
    std::string schema{kOutgoingJournalSchema};
    std::string owner;
    FrozenData frozen;
    std::string session;
    std::string nonce;
    std::string window;
    std::uint64_t expires_at = 0;
    DeliveryState state = DeliveryState::PREPARED;
    std::optional<std::string> provider_message_id;
    std::optional<std::string> provider_thread_id;
    std::optional<UnknownReason> reason;
};

struct LoadedRecord {
    Record record;
    std::string digest; // of the bytes read: the expectation of the next commit
};

// The stored byte form: compact, members in declared order, all three optional members
// written (null when absent), no line end.
std::string serialize_outgoing_record(const Record& record);

// The record form of `bytes` (object in any member order, or the 11-element array),
// without the binding; JOURNAL_RECORD_INVALID on any parse or shape error.
tl::expected<Record, OutgoingError> parse_outgoing_record(std::string_view bytes);

// The consistency of a record with the journal's owner and its file name, its window
// and expiry, its frozen message and its outcome fields; the first failing check decides.
tl::expected<void, OutgoingError> bind_outgoing_record(const Record& record, std::string_view owner,
                                                       std::string_view file_name);

// Reads, parses and binds the file `file_name` under the held lock.
tl::expected<LoadedRecord, OutgoingError>
load_outgoing_record(const JournalLock& lock, std::string_view owner, std::string_view file_name);

// The one way a record is written: operation id, binding, serialisation, then the
// journal's compare-and-swap commit. Answers the digest of the bytes now on disk.
tl::expected<std::string, OutgoingError> write_outgoing_record(const JournalLock& lock,
                                                               std::string_view owner, const Record& record,
                                                               const JournalExpectation& expectation,
                                                               JournalGuardKind kind,
                                                               const JournalAuthority& authority = {});

// The record file of an operation id: the id followed by ".json".
std::string record_file_name(std::string_view operation_id);

} // namespace selka::outgoing
