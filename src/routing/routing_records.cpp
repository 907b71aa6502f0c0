/*
 * Converts the consent records and the turn ledger's records between JSON and their structs. Each
 * reader passes its field table to members_of, gets the members back by position, and checks and
 * copies them one by one; the first failure ends the read with a reason, and no partial record is
 * returned. Larger records are built from the smaller readers, such as a thread file from thread
 * grants and those from proofs. The writers produce objects under the same member names, so what
 * they write can be read back.
 */
#include "routing/routing_records.hpp"

#include <array>
#include <span>

#include "core_setup/record_fields.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using core_fields::FieldSpec;

// The order in these tables carries meaning: the readers index members by it, the visit functions
// cast it to enum values, and it is the order of values in the array form. Reordering a table
// means changing its enum and reader as well.
constexpr std::array<FieldSpec, 4> kOwnerFields = {{{"schema"}, {"binding"}, {"generation"}, {"grants"}}};
constexpr std::array<FieldSpec, 3> kThreadFileFields = {{{"schema"}, {"binding"}, {"grants"}}};
constexpr std::array<FieldSpec, 2> kThreadGrantFields = {{{"thread_id"}, {"proof"}}};
constexpr std::array<FieldSpec, 2> kProofFields = {{{"context"}, {"status"}}};
// closed_once_attempts may be missing, so it has to stay last: members_of knows optional members
// only as a tail.
constexpr std::array<FieldSpec, 4> kTurnFileFields = {
    {{"schema"}, {"binding"}, {"turns"}, {"closed_once_attempts"}}};
// expected_lease_id is the optional tail here, for the same reason.
constexpr std::array<FieldSpec, 6> kFrozenFields = {{{"client_message_id"},
                                                     {"turn_id"},
                                                     {"thread_id"},
                                                     {"payload_sha256"},
                                                     {"context"},
                                                     {"expected_lease_id"}}};
constexpr std::array<FieldSpec, 3> kClosedAttemptFields = {
    {{"client_message_id"}, {"thread_id"}, {"payload_sha256"}}};

// Takes the reason by value so that a text built for the occasion is moved into the error.
tl::unexpected<std::string> refuse(std::string reason) {
    return tl::make_unexpected(std::move(reason));
}

// The position in the table becomes the enum value, so the enum must list its fields in table
// order, counting from 0. An unknown name gives nullopt.
template <typename Field, std::size_t N>
std::optional<Field> field_named(const std::array<FieldSpec, N>& fields, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].name == name) return static_cast<Field>(i);
    return std::nullopt;
}

// The members of a record in declared order, every one required. The ledger's records
// come as objects only; the consent records also as an array of their values.
enum class Forms { ObjectOnly, ObjectOrArray };

// optional_from is the first position that may be missing. With 3 for the turn file, schema,
// binding and turns are required and position 3 may come back as nullptr, which the caller must
// test before use. Passing the table's size makes every member required.
RecordRead<std::vector<const Json*>> members_of(const Json& value, std::span<const FieldSpec> fields,
                                                Forms forms, std::size_t optional_from) {
    // Needed only for the ledger's records, since record_fields would otherwise be handed an array
    // as well.
    if (forms == Forms::ObjectOnly && !value.is_object()) return refuse("an object is required");
    auto found = core_fields::record_fields(value, fields);
    if (!found) return refuse(found.error().reason);
    for (std::size_t i = 0; i < optional_from && i < found->size(); ++i)
        if ((*found)[i] == nullptr) return refuse("missing member " + std::string(fields[i].name));
    return std::move(*found);
}

// Only the type is checked: an empty text passes, and the name serves just for the reason.
// Comparing a schema or binding with an expected value is left to the caller.
RecordRead<std::string> text_of(const Json* value, std::string_view name) {
    if (value == nullptr || !value->is_string()) return refuse(std::string(name) + " must be a text");
    return value->get<std::string>();
}

// One bad element fails the whole list, so a damaged record cannot drop out unnoticed. An empty
// array gives an empty vector; order and duplicates are kept.
template <typename Record, typename Reader>
RecordRead<std::vector<Record>> list_of(const Json* value, std::string_view name, Reader read) {
    if (value == nullptr || !value->is_array()) return refuse(std::string(name) + " must be an array");
    std::vector<Record> records;
    records.reserve(value->size());
    for (const Json& element : *value)
        records.push_back(TRY(read(element)));
    return records;
}

} // namespace

// These lookups compare names exactly and use the same tables as the readers, so a field added to
// a table is known to both.
std::optional<OwnerFileField> visit_owner_file_field(std::string_view name) {
    return field_named<OwnerFileField>(kOwnerFields, name);
}

std::optional<TurnFileField> visit_turn_file_field(std::string_view name) {
    return field_named<TurnFileField>(kTurnFileFields, name);
}

std::optional<FrozenField> visit_frozen_field(std::string_view name) {
    return field_named<FrozenField>(kFrozenFields, name);
}

// The context is copied as it stands, whatever JSON type it has, and the status may be any text;
// neither is compared with the known scopes or statuses here.
RecordRead<Proof> deserialize_proof(const Json& value) {
    auto m = TRY(members_of(value, kProofFields, Forms::ObjectOrArray, kProofFields.size()));
    Proof proof;
    proof.context = *m[0];
    proof.status = TRY(text_of(m[1], "status"));
    return proof;
}

// The proof is read by its own rules, so a grant in object form may hold a proof in array form and
// the other way round.
RecordRead<ThreadGrant> deserialize_thread_grant(const Json& value) {
    auto m = TRY(members_of(value, kThreadGrantFields, Forms::ObjectOrArray, kThreadGrantFields.size()));
    ThreadGrant grant;
    grant.thread_id = TRY(text_of(m[0], "thread_id"));
    // members_of has already refused a missing proof, so the pointer can be dereferenced.
    grant.proof = TRY(deserialize_proof(*m[1]));
    return grant;
}

RecordRead<OwnerFile> deserialize_owner_file(const Json& value) {
    auto m = TRY(members_of(value, kOwnerFields, Forms::ObjectOrArray, kOwnerFields.size()));
    OwnerFile file;
    file.schema = TRY(text_of(m[0], "schema"));
    file.binding = TRY(text_of(m[1], "binding"));
    // Read as an integer and not through text_of, so a generation written as the text "7" is
    // refused.
    auto generation = non_negative_integer(*m[2]);
    if (!generation) return refuse("generation must be an unsigned 64-bit integer");
    file.generation = *generation;
    file.grants = TRY(list_of<Proof>(m[3], "grants", deserialize_proof));
    return file;
}

// Has the shape of the owner file without a generation, so grants sits at position 2 here and at 3
// there.
RecordRead<ThreadFile> deserialize_thread_file(const Json& value) {
    auto m = TRY(members_of(value, kThreadFileFields, Forms::ObjectOrArray, kThreadFileFields.size()));
    ThreadFile file;
    file.schema = TRY(text_of(m[0], "schema"));
    file.binding = TRY(text_of(m[1], "binding"));
    file.grants = TRY(list_of<ThreadGrant>(m[2], "grants", deserialize_thread_grant));
    return file;
}

// Comes in object form only and has no optional member: an attempt lacking any of its three texts
// is refused, and the turn file holding it with it.
RecordRead<ClosedOnceAttempt> deserialize_closed_once_attempt(const Json& value) {
    auto m = TRY(members_of(value, kClosedAttemptFields, Forms::ObjectOnly, kClosedAttemptFields.size()));
    ClosedOnceAttempt attempt;
    attempt.client_message_id = TRY(text_of(m[0], "client_message_id"));
    attempt.thread_id = TRY(text_of(m[1], "thread_id"));
    attempt.payload_sha256 = TRY(text_of(m[2], "payload_sha256"));
    return attempt;
}

RecordRead<Frozen> deserialize_frozen_turn(const Json& value) {
    // Serves both as the first optional position and as the index of the lease, so it must equal
    // 5, the lease's place in kFrozenFields.
    constexpr auto kLease = static_cast<std::size_t>(FrozenField::ExpectedLeaseId);
    auto m = TRY(members_of(value, kFrozenFields, Forms::ObjectOnly, kLease));
    Frozen turn;
    turn.client_message_id = TRY(text_of(m[0], "client_message_id"));
    turn.turn_id = TRY(text_of(m[1], "turn_id"));
    turn.thread_id = TRY(text_of(m[2], "thread_id"));
    turn.payload_sha256 = TRY(text_of(m[3], "payload_sha256"));
    turn.context = *m[4];
    // Kept as JSON without a type check. When the member is missing the optional stays empty,
    // which serialize_frozen relies on.
    if (m[kLease] != nullptr) turn.expected_lease_id = JsonBox(*m[kLease]);
    return turn;
}

RecordRead<TurnFile> deserialize_turn_file(const Json& value) {
    // Must equal 3, the place of closed_once_attempts in its table.
    constexpr auto kClosed = static_cast<std::size_t>(TurnFileField::ClosedOnceAttempts);
    auto m = TRY(members_of(value, kTurnFileFields, Forms::ObjectOnly, kClosed));
    TurnFile file;
    file.schema = TRY(text_of(m[0], "schema"));
    file.binding = TRY(text_of(m[1], "binding"));
    file.turns = TRY(list_of<Frozen>(m[2], "turns", deserialize_frozen_turn));
    // A turn file without this member is accepted and leaves the list as the struct initialises
    // it; one that has the member must hold an array of complete attempts.
    if (m[kClosed] != nullptr)
        file.closed_once_attempts = TRY(
            list_of<ClosedOnceAttempt>(m[kClosed], "closed_once_attempts", deserialize_closed_once_attempt));
    return file;
}

// The object form is written even for a proof that was read from an array, so saving a record
// settles it on one form.
Json serialize_proof(const Proof& proof) {
    return Json::object({{"context", proof.context.get()}, {"status", proof.status}});
}

Json serialize_thread_grant(const ThreadGrant& grant) {
    return Json::object({{"proof", serialize_proof(grant.proof)}, {"thread_id", grant.thread_id}});
}

// Grants are written in their stored order, which matters because pending_change reports the first
// unsettled one it meets.
Json serialize_owner_file(const OwnerFile& file) {
    Json grants = Json::array();
    for (const Proof& proof : file.grants)
        grants.push_back(serialize_proof(proof));
    return Json::object({{"binding", file.binding},
                         {"generation", file.generation},
                         {"grants", std::move(grants)},
                         {"schema", file.schema}});
}

Json serialize_thread_file(const ThreadFile& file) {
    Json grants = Json::array();
    for (const ThreadGrant& grant : file.grants)
        grants.push_back(serialize_thread_grant(grant));
    return Json::object({{"binding", file.binding}, {"grants", std::move(grants)}, {"schema", file.schema}});
}

Json serialize_frozen(const Frozen& turn) {
    Json out = Json::object({{"client_message_id", turn.client_message_id},
                             {"context", turn.context.get()},
                             {"payload_sha256", turn.payload_sha256},
                             {"thread_id", turn.thread_id},
                             {"turn_id", turn.turn_id}});
    // Written only when present, so a turn without a lease reads back without one and does not
    // gain a null member.
    if (turn.expected_lease_id) out["expected_lease_id"] = turn.expected_lease_id->get();
    return out;
}

// Writes all three members, each of which deserialize_closed_once_attempt requires.
Json serialize_closed_once_attempt(const ClosedOnceAttempt& attempt) {
    return Json::object({{"client_message_id", attempt.client_message_id},
                         {"payload_sha256", attempt.payload_sha256},
                         {"thread_id", attempt.thread_id}});
}

} // namespace selka
