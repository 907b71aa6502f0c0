/*
 * Carries an outgoing operation from PREPARED to its confirmation check or to ABANDONED. Prepare
 * builds the frozen message, commits its record under the journal lock and only then derives a
 * token from that record. Verify derives the token again from the stored record, so both sides
 * must run through the same message writer and the same journal key. Abandon reloads the record
 * under the lock and commits it with its new state. Failures come back as upper-case codes or as
 * the error of the step that failed.
 */
#include "outgoing/owner_confirmation.hpp"

#include <array>
#include <limits>
#include <utility>

#include "mail/mail_read_scope.hpp"
#include "outgoing/outgoing_mime.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

constexpr std::size_t kHmacBlockBytes = 64;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

tl::unexpected<OutgoingError> fail(std::string_view code) {
    return tl::make_unexpected(OutgoingError(code));
}

// The view borrows the bytes, so the array behind it must outlive its use.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// HMAC-SHA256 (RFC 2104) of `message` under a key of at most one block; the padded key
// blocks and the inner digest are wiped before they go.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    std::array<std::uint8_t, kHmacBlockBytes> inner_pad{};
    std::array<std::uint8_t, kHmacBlockBytes> outer_pad{};
    // Key bytes past the end count as zero: with a 32-byte key, positions 32 to 63 of the inner
    // pad are plain 0x36 and those of the outer pad 0x5c.
    for (std::size_t i = 0; i < kHmacBlockBytes; ++i) {
        const std::uint8_t byte = i < key.size() ? key[i] : std::uint8_t{0};
        inner_pad[i] = static_cast<std::uint8_t>(byte ^ kInnerPad);
        outer_pad[i] = static_cast<std::uint8_t>(byte ^ kOuterPad);
    }
    Sha256Stream inner;
    inner.update(text_of(inner_pad));
    inner.update(message);
    Sha256Digest inner_digest = inner.finish();
    Sha256Stream outer;
    outer.update(text_of(outer_pad));
    outer.update(text_of(inner_digest));
    Sha256Digest result = outer.finish();
    secure_zero(inner_pad);
    secure_zero(outer_pad);
    secure_zero(inner_digest);
    return result;
}

// Gives two hex digits for each random byte, so 16 bytes become 32 digits; `out` stays untouched
// when the random source fails.
bool draw_hex(const OutgoingJournal& journal, std::size_t bytes, std::string& out) {
    std::vector<std::uint8_t> random(bytes);
    if (!journal.seams().random(random)) return false;
    out = hex_lower(random);
    return true;
}

// Two absent contexts match, as for a message with no source; one present without the other never
// does. Otherwise the fingerprints decide, so a change in any text the fingerprint covers breaks
// the match.
bool same_context(const std::optional<ContextData>& frozen,
                  const std::optional<std::string>& native_fingerprint) {
    if (!frozen && !native_fingerprint) return true;
    if (!frozen || !native_fingerprint) return false;
    return context_fingerprint(*frozen) == *native_fingerprint;
}

} // namespace

// A moved-from string may still hold its characters, notably when they were short enough to sit
// inside the object, so the source is wiped too.
ConfirmToken::ConfirmToken(ConfirmToken&& other) noexcept : text_(std::move(other.text_)) {
    wipe_text_storage(other.text_);
}

ConfirmToken& ConfirmToken::operator=(ConfirmToken&& other) noexcept {
    // Without this test a self-move would wipe the token it is meant to keep.
    if (this != &other) {
        // The old text is wiped before the assignment, which may release or replace its storage.
        wipe_text_storage(text_);
        text_ = std::move(other.text_);
        wipe_text_storage(other.text_);
    }
    return *this;
}

ConfirmToken::~ConfirmToken() {
    wipe_text_storage(text_);
}

bool is_valid_window_value(std::string_view window) {
    return window.size() <= kWindowValueMaxBytes && is_valid_operation_id(window);
}

tl::expected<PreparedOperation, OutgoingError> prepare_outgoing_operation(
    const OutgoingJournal& journal, const AccountData& account, const std::optional<ContextData>& context,
    DraftInput draft, std::vector<BlobData> blobs, const AttachmentLimits& limits, std::string_view window,
    std::uint64_t now, std::uint64_t lifetime, const LiveRequest& live) {
    // Authority is tested before any work, handed to the commit as a guard, and tested once more
    // after it, since it can be withdrawn while the message is built or the lock awaited.
    if (!check_live_outgoing_request(live)) return fail(kLiveAuthorityWithdrawn);
    if (!is_valid_window_value(window) || lifetime < kLifetimeMinSeconds || lifetime > kLifetimeMaxSeconds)
        return fail(kInvalidConfirmationScope);
    // Tested by subtraction because the sum itself could wrap: with `now` 10 below the maximum and
    // a lifetime of 60, the expiry would come out as 49, long past.
    if (now > std::numeric_limits<std::uint64_t>::max() - lifetime) return fail(kInvalidExpiry);
    const std::uint64_t expires_at = now + lifetime;
    std::string operation_id;
    // Drawn before the build, which takes the id as an input of the frozen message.
    if (!draw_hex(journal, kOperationIdRandomBytes, operation_id)) return fail(kRandomUnavailable);

    Record record;
    record.frozen =
        TRY(build_outgoing_mime(account, context, std::move(draft), blobs, limits, operation_id, now));
    // Owner, session, nonce, window and expiry all enter the token, so they must be final before
    // the commit; a later change would make the stored record yield another token.
    record.owner = journal.owner();
    record.session = journal.session();
    if (!draw_hex(journal, kNonceRandomBytes, record.nonce)) return fail(kRandomUnavailable);
    record.window = std::string(window);
    record.expires_at = expires_at;
    record.state = DeliveryState::PREPARED;

    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    // A full journal first gives up its abandoned and long-sent records (the commit's
    // growth rule); only when none can go is the prepare refused, with nothing written.
    TRY(commit_outgoing_record(journal, lock, record, std::nullopt, JournalGuardKind::LiveAuthority,
                               live_authority_shim(live)));
    // The record is already committed here, so a refusal withholds the token but leaves the
    // operation PREPARED in the journal.
    if (!require_live_authority(live)) return fail(kLiveAuthorityWithdrawn);
    ConfirmToken token = TRY(compute_confirm_token(journal, record));
    return PreparedOperation{record.frozen.operation_id, record.frozen.preview_sha256,
                             std::move(record.frozen.preview), std::move(token), expires_at};
}

// Item order and form are part of the token: changing either makes tokens already handed out fail.
// Texts are written as JSON strings, which keeps neighbours apart ("ab","c" differs from
// "a","bc"), while the expiry is a bare number.
std::string write_confirm_message(const Record& record) {
    std::string out = "[";
    write_text_json(kConfirmMessageTag, out);
    for (const std::string* item : {&record.owner, &record.session, &record.nonce, &record.window}) {
        out.push_back(',');
        write_text_json(*item, out);
    }
    out.push_back(',');
    write_unsigned_json(record.expires_at, out);
    out.push_back(',');
    write_text_json(record.frozen.operation_id, out);
    out.push_back(',');
    write_text_json(record.frozen.preview_sha256, out);
    out.push_back(']');
    return out;
}

tl::expected<ConfirmToken, OutgoingError> compute_confirm_token(const OutgoingJournal& journal,
                                                                const Record& record) {
    const std::string message = write_confirm_message(record);
    Sha256Digest mac = hmac_sha256(journal.key().view(), message);
    ConfirmToken token(hex_lower(mac));
    secure_zero(mac);
    return token;
}

// Checks run from state to native values to binding, and the token comes last.
tl::expected<void, OutgoingError> verify_confirmation(const OutgoingJournal& journal, const Record& record,
                                                      const ConfirmRequest& request,
                                                      const NativeContext& native, std::uint64_t now) {
    if (record.state != DeliveryState::PREPARED) return fail(kOperationNotPrepared);
    const AccountData& account = native.account;
    if (!is_valid_operation_id(account.id) || !is_valid_mail_address(account.address) ||
        !is_lower_hex(account.generation, 64))
        return fail(kInvalidNativeAccount);
    std::optional<std::string> native_fingerprint;
    // The rebuilt context must pass its own rules before its fingerprint is taken; an absent one
    // leaves the fingerprint unset for same_context.
    if (native.context) {
        if (!check_context_data(*native.context)) return fail(kInvalidNativeContext);
        native_fingerprint = context_fingerprint(*native.context);
    }
    const FrozenData& frozen = record.frozen;
    // Every mismatch gives the same code, so the caller can't tell which part differed. A record
    // from an earlier process fails on its session. The time range is half open: with created_at
    // 1000 and expires_at 1060, 1059 passes and 1060 is refused.
    const bool bound = record.session == journal.session() && record.window == native.window &&
                       frozen.account.id == account.id && frozen.account.address == account.address &&
                       frozen.account.generation == account.generation &&
                       frozen.account.connected_at == account.connected_at &&
                       same_context(frozen.context, native_fingerprint) &&
                       frozen.preview_sha256 == request.preview_sha256 && now >= frozen.created_at &&
                       now < record.expires_at;
    if (!bound) return fail(kConfirmationBindingOrExpiry);
    // Computed from the stored record, not from the request, which supplies only the text to
    // compare.
    const ConfirmToken expected = TRY(compute_confirm_token(journal, record));
    if (!equal_in_constant_time(expected.view(), request.confirm_token.view()))
        return fail(kInvalidConfirmationToken);
    return {};
}

tl::expected<DeliveryReceipt, OutgoingError>
abandon_outgoing_operation(OutgoingJournal& journal, std::string_view operation_id,
                           const AccountData& account,
                           const std::shared_ptr<const RequestAuthority>& authority) {
    // A set result means refusal here, the reverse of check_live_outgoing_request in prepare.
    if (run_owner_authority_check(*authority)) return fail(kOwnerAuthorityWithdrawn);
    const JournalLock lock = TRY(lock_outgoing_journal(journal));
    // Tested before the id is turned into a file name, so only lower-case hex digits of the fixed
    // length get that far.
    if (!is_lower_hex(operation_id, kOperationIdHexDigits)) return fail(kInvalidOperationId);
    LoadedRecord loaded = TRY(load_outgoing_record(lock, journal.owner(), record_file_name(operation_id)));
    TRY(check_account_identity(loaded.record.frozen.account, account));
    // Read under the lock that is held through the commit. A second abandon of the same operation
    // stops here, as its state is then ABANDONED. Session, window and expiry are not compared in
    // this function, unlike in verify_confirmation.
    if (loaded.record.state != DeliveryState::PREPARED) return fail(kOperationNotPrepared);
    loaded.record.state = DeliveryState::ABANDONED;
    // Passes the digest obtained with the loaded record, where prepare passes none because its
    // record is new.
    TRY(commit_outgoing_record(journal, lock, loaded.record, loaded.digest, JournalGuardKind::OwnerAuthority,
                               owner_authority_shim(authority)));
    return outgoing_operation_status(journal, loaded.record).receipt;
}

} // namespace selka::outgoing
