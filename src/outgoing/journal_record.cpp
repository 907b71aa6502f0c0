/*
 * Turns an outgoing record into its stored JSON text and back, and decides whether its fields
 * agree with each other and with the place it is kept. Loading reads the entry under the caller's
 * lock, parses it, then binds it to the owner and the file name; writing binds first, then
 * serialises and hands the bytes to the guarded commit. Parsing looks at shape alone, so a parsed
 * record proves little until binding has accepted it. The digest that a load or a write returns
 * serves as the expectation of the next write.
 */
#include "outgoing/journal_record.hpp"

#include <array>

#include "outgoing/outgoing_readers.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

// Positions matter: record_from_value takes members by index into this list, so moving a name
// means changing m[0] to m[10] there and the optional indices below.
constexpr std::array<std::string_view, 11> kRecordMembers = {"schema",
                                                             "owner",
                                                             "frozen",
                                                             "session",
                                                             "nonce",
                                                             "window",
                                                             "expires_at",
                                                             "state",
                                                             "provider_message_id",
                                                             "provider_thread_id",
                                                             "reason"};
// Indices into kRecordMembers: 8 is provider_message_id, 9 provider_thread_id, 10 reason. The
// reader tests these three slots for a null pointer and dereferences the other eight directly.
constexpr std::array<std::size_t, 3> kOptionalRecordMembers = {8, 9, 10};
constexpr std::size_t kOwnerDigestHexDigits = 64;

// The enum's numeric value is the index, so the words must follow the declaration order of
// DeliveryState: UNKNOWN is 3 and finds the fourth word. The words are stored on disk, so after a
// rename the records holding the old word no longer parse.
constexpr std::array<std::string_view, 5> kStateWords = {"PREPARED", "SENDING", "SENT", "UNKNOWN",
                                                         "ABANDONED"};
constexpr std::array<std::string_view, 6> kReasonWords = {
    "TRANSPORT_AMBIGUOUS", "TRANSPORT_PANIC",          "INTERRUPTED",
    "AUTHORITY_WITHDRAWN", "INVALID_PROVIDER_RECEIPT", "PERSISTENCE_UNCERTAIN"};

// Matches the whole word, case included. An unfamiliar word gives nullopt rather than a default,
// so the caller has to refuse it.
template <typename E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

tl::unexpected<OutgoingError> fail(std::string_view code) {
    return tl::make_unexpected(OutgoingError(code));
}

void write_optional_text(const std::optional<std::string>& text, std::string& out) {
    if (text)
        write_text_json(*text, out);
    else
        out += "null";
}

// The outer optional says whether the value was acceptable, the inner one whether there is text. A
// missing or null member gives an engaged outer with an empty inner; a number gives an empty
// outer.
std::optional<std::optional<std::string>> read_optional_text(const Json* value) {
    // The inner type is spelled out because a bare {} would make the outer optional empty, which
    // the caller reads as a failure.
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::nullopt;
    return std::optional<std::string>{value->get<std::string>()};
}

bool is_session_hex(std::string_view text) {
    return is_lower_hex(text, kOperationIdHexDigits);
}

// Accepts these combinations: without provider ids, PREPARED, SENDING or ABANDONED with no reason,
// or UNKNOWN with one; with both ids, SENT with no reason, or UNKNOWN with one. One id without the
// other is refused in any state.
tl::expected<void, OutgoingError> bind_outcome(const Record& record) {
    const bool plain_state = record.state == DeliveryState::PREPARED ||
                             record.state == DeliveryState::SENDING ||
                             record.state == DeliveryState::ABANDONED;
    if (!record.provider_message_id) {
        if (record.provider_thread_id) return fail(kInvalidStoredReceipt);
        if (plain_state)
            return record.reason ? fail(kInvalidStoredState) : tl::expected<void, OutgoingError>{};
        if (record.state == DeliveryState::SENT) return fail(kInvalidStoredState);
        // UNKNOWN is the state left at this point, and it must say why the outcome is unknown.
        return record.reason ? tl::expected<void, OutgoingError>{} : fail(kInvalidStoredState);
    }
    // The ids are checked before the state, so a malformed pair answers kInvalidStoredReceipt even
    // in a state that may hold none.
    if (!record.provider_thread_id || !is_valid_operation_id(*record.provider_message_id) ||
        !is_valid_operation_id(*record.provider_thread_id))
        return fail(kInvalidStoredReceipt);
    switch (record.state) {
    case DeliveryState::SENT:
        if (record.reason) return fail(kInvalidStoredState);
        // A sent reply must have landed in the thread it was frozen against. A reply without a
        // context is refused too, and that test comes first because the next one dereferences the
        // context.
        if (record.frozen.draft.kind == Kind::REPLY &&
            (!record.frozen.context || record.frozen.context->thread_id != *record.provider_thread_id))
            return fail(kInvalidStoredThread);
        return {};
    case DeliveryState::UNKNOWN:
        return record.reason ? tl::expected<void, OutgoingError>{} : fail(kInvalidStoredState);
    default:
        return fail(kInvalidStoredState);
    }
}

tl::expected<Record, OutgoingError> record_from_value(const Json& value) {
    const auto m =
        TRY(detail::record_members(value, "struct Record", kRecordMembers, kOptionalRecordMembers));
    Record record;
    // The schema is taken as free text here; its value is compared when the record is bound.
    record.schema = TRY(detail::read_text(*m[0]));
    record.owner = TRY(detail::read_text(*m[1]));
    record.frozen = TRY(deserialize_frozen_data(*m[2]));
    record.session = TRY(detail::read_text(*m[3]));
    record.nonce = TRY(detail::read_text(*m[4]));
    record.window = TRY(detail::read_text(*m[5]));
    record.expires_at = TRY(detail::read_unsigned(*m[6]));
    auto state = delivery_state_from_word(TRY(detail::read_unit_variant_word(*m[7], "enum DeliveryState")));
    if (!state) return fail("unknown DeliveryState");
    record.state = *state;
    auto message_id = read_optional_text(m[8]);
    auto thread_id = read_optional_text(m[9]);
    // Must precede the moves below, which dereference both outer optionals.
    if (!message_id || !thread_id) return fail("provider id is not a string");
    record.provider_message_id = std::move(*message_id);
    record.provider_thread_id = std::move(*thread_id);
    if (m[10] != nullptr && !m[10]->is_null()) {
        auto reason =
            unknown_reason_from_word(TRY(detail::read_unit_variant_word(*m[10], "enum UnknownReason")));
        if (!reason) return fail("unknown UnknownReason");
        record.reason = *reason;
    }
    return record;
}

} // namespace

// There is no range check, so the state must be a declared enumerator; any other value would index
// past the table.
std::string_view delivery_state_word(DeliveryState state) {
    return kStateWords[static_cast<std::size_t>(state)];
}
std::optional<DeliveryState> delivery_state_from_word(std::string_view word) {
    return from_word<DeliveryState>(kStateWords, word);
}
std::string_view unknown_reason_word(UnknownReason reason) {
    return kReasonWords[static_cast<std::size_t>(reason)];
}
std::optional<UnknownReason> unknown_reason_from_word(std::string_view word) {
    return from_word<UnknownReason>(kReasonWords, word);
}

// Joins without checking the id, so callers that need a valid name test the id first.
std::string record_file_name(std::string_view operation_id) {
    return std::string(operation_id) + std::string(kJournalRecordSuffix);
}

std::string serialize_outgoing_record(const Record& record) {
    std::string out = "{";
    write_member_name("schema", out, true);
    write_text_json(record.schema, out);
    write_member_name("owner", out);
    write_text_json(record.owner, out);
    write_member_name("frozen", out);
    write_frozen_data_json(record.frozen, out);
    write_member_name("session", out);
    write_text_json(record.session, out);
    write_member_name("nonce", out);
    write_text_json(record.nonce, out);
    write_member_name("window", out);
    write_text_json(record.window, out);
    write_member_name("expires_at", out);
    write_unsigned_json(record.expires_at, out);
    write_member_name("state", out);
    write_text_json(delivery_state_word(record.state), out);
    write_member_name("provider_message_id", out);
    write_optional_text(record.provider_message_id, out);
    write_member_name("provider_thread_id", out);
    write_optional_text(record.provider_thread_id, out);
    write_member_name("reason", out);
    if (record.reason)
        write_text_json(unknown_reason_word(*record.reason), out);
    else
        out += "null";
    out += '}';
    return out;
}

// The more exact inner errors, such as "unknown DeliveryState", are dropped here in favour of the
// one code.
tl::expected<Record, OutgoingError> parse_outgoing_record(std::string_view bytes) {
    auto value = read_json(bytes);
    if (!value) return fail(kJournalRecordInvalid);
    auto record = record_from_value(*value);
    if (!record) return fail(kJournalRecordInvalid);
    return std::move(*record);
}

tl::expected<void, OutgoingError> bind_outgoing_record(const Record& record, std::string_view owner,
                                                       std::string_view file_name) {
    if (record.schema != kOutgoingJournalSchema || record.owner != owner) return fail(kJournalRecordBinding);
    if (!is_lower_hex(record.frozen.operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    // The name is rebuilt from the id inside the record, so a record copied under another
    // operation's name is refused.
    if (file_name != record_file_name(record.frozen.operation_id)) return fail(kJournalRecordBinding);
    if (!is_session_hex(record.session) || !is_session_hex(record.nonce) ||
        !is_valid_operation_id(record.window))
        return fail(kJournalRecordBinding);
    const std::uint64_t created_at = record.frozen.created_at;
    // The less-than test comes first so that the unsigned subtraction cannot wrap. With created_at
    // 1000, expiries 1001 to 1300 pass, while 1000 and 1301 are refused.
    if (!(created_at < record.expires_at) || record.expires_at - created_at > kConfirmationWindowSeconds)
        return fail(kJournalRecordBinding);
    // Run for its verdict: the returned value is dropped and just a failure is passed on.
    TRY(freeze_outgoing_message(record.frozen));
    return bind_outcome(record);
}

tl::expected<LoadedRecord, OutgoingError>
load_outgoing_record(const JournalLock& lock, std::string_view owner, std::string_view file_name) {
    auto entry = TRY(read_journal_entry(lock, file_name));
    if (!entry) return fail(kOperationNotFound);
    const std::string_view text(reinterpret_cast<const char*>(entry->bytes.data()), entry->bytes.size());
    Record record = TRY(parse_outgoing_record(text));
    TRY(bind_outgoing_record(record, owner, file_name));
    // The digest is that of the bytes as read. Serialising the record again could give another
    // one, since members stored in a different order parse to the same record.
    return LoadedRecord{std::move(record), std::move(entry->digest)};
}

tl::expected<std::string, OutgoingError> write_outgoing_record(const JournalLock& lock,
                                                               std::string_view owner, const Record& record,
                                                               const JournalExpectation& expectation,
                                                               JournalGuardKind kind,
                                                               const JournalAuthority& authority) {
    if (!is_lower_hex(record.frozen.operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    const std::string name = record_file_name(record.frozen.operation_id);
    TRY(bind_outgoing_record(record, owner, name));
    const std::string bytes = serialize_outgoing_record(record);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    TRY(commit_journal_entry(lock, name, expectation, payload, kind, authority));
    // The commit has read the file back and compared it with payload, so hashing the local bytes
    // gives the digest of the stored ones.
    return journal_digest(payload);
}

} // namespace selka::outgoing
