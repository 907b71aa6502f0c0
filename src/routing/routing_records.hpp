#pragma once

// The records of the three routing store files: the owner's standing consents, the
// thread consents, and the turn ledger. Reading is strict (exact members, the right
// JSON kinds; a repeated member is already refused by the JSON reader), and writing
// gives the declared members, which the sorted compact writer puts in key order.
//
// A reader's refusal carries a reason for tests and debugging only: the stores report
// their own hold, never the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kOwnerConsentSchema = "VIREO_OWNER_CONSENT_V1";
inline constexpr std::string_view kThreadConsentSchema = "VIREO_THREAD_CONSENT_V1";
inline constexpr std::string_view kRoutingTurnsSchema = "VIREO_ROUTING_TURNS_V1";

inline constexpr std::string_view kOwnerFileName = "routing_owner_v1.json";
inline constexpr std::string_view kThreadFileName = "routing_threads_v1.json";
inline constexpr std::string_view kTurnFileName = "routing_turns_v1.json";

// Consent statuses a proof may carry.
inline constexpr std::string_view kStatusActive = "ACTIVE";
inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusRevoked = "REVOKED";
inline constexpr std::string_view kStatusRevokePending = "REVOKE_PENDING";

template <typename T>
using RecordRead = tl::expected<T, std::string>;

// One consent: the consent record (`decisionContext`) as read, and its status.
struct Proof {
    JsonBox context;
    std::string status;
};

struct ThreadGrant {
    std::string thread_id;
    Proof proof;
};

// Standing (FOREVER) consents.
struct OwnerFile {
    std::string schema;
    std::string binding;
    std::uint64_t generation = 0;
    std::vector<Proof> grants;
};

// THIS_THREAD consents.
struct ThreadFile {
    std::string schema;
    std::string binding;
    std::vector<ThreadGrant> grants;
};

// A turn this client committed to send, fixed under its client message id.
struct Frozen {
    std::string client_message_id;
    std::string turn_id;
    std::string thread_id;
    std::string payload_sha256;
    JsonBox context;
    // Absent only for an entry read without the member (no known lease); present and
    // null for a lease without an id.
    std::optional<JsonBox> expected_lease_id;
};

// An attempt that spent a one-time consent.
struct ClosedOnceAttempt {
    std::string client_message_id;
    std::string thread_id;
    std::string payload_sha256;
};

struct TurnFile {
    std::string schema;
    std::string binding;
    std::vector<Frozen> turns;
    std::vector<ClosedOnceAttempt> closed_once_attempts;
};

// Field-name readers: the member a name stands for, nothing for a name the record does
// not declare.
enum class OwnerFileField { Schema, Binding, Generation, Grants };
enum class TurnFileField { Schema, Binding, Turns, ClosedOnceAttempts };
enum class FrozenField { ClientMessageId, TurnId, ThreadId, PayloadSha256, Context, ExpectedLeaseId };
std::optional<OwnerFileField> visit_owner_file_field(std::string_view name);
std::optional<TurnFileField> visit_turn_file_field(std::string_view name);
std::optional<FrozenField> visit_frozen_field(std::string_view name);

// The consent records: an object with exactly the declared members, or an array of the
// member values in declared order.
RecordRead<OwnerFile> deserialize_owner_file(const Json& value);
RecordRead<ThreadFile> deserialize_thread_file(const Json& value);
RecordRead<ThreadGrant> deserialize_thread_grant(const Json& value);
RecordRead<Proof> deserialize_proof(const Json& value);

// The ledger records: objects only. A turn file may leave out `closed_once_attempts`
// (an empty list), a frozen turn `expected_lease_id`.
RecordRead<TurnFile> deserialize_turn_file(const Json& value);
RecordRead<Frozen> deserialize_frozen_turn(const Json& value);
RecordRead<ClosedOnceAttempt> deserialize_closed_once_attempt(const Json& value);

Json serialize_owner_file(const OwnerFile& file);
Json serialize_thread_file(const ThreadFile& file);
Json serialize_thread_grant(const ThreadGrant& grant);
Json serialize_proof(const Proof& proof);
Json serialize_frozen(const Frozen& turn);
Json serialize_closed_once_attempt(const ClosedOnceAttempt& attempt);

} // namespace selka
