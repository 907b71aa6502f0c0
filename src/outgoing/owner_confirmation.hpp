#pragma once

// The gate no outgoing message passes without the owner: prepare freezes the draft into
// a PREPARED journal record and answers the preview with a confirmation token, an
// HMAC-SHA256 under the engine's in-memory key over everything the confirmation is bound
// to (owner, this process's session, a fresh nonce, the window value, the expiry, the
// operation and the preview digest). The token is never stored: it is recomputed and
// compared in constant time when the owner confirms. A restart draws a new session and
// key, so no token outlives the process. Abandon withdraws a PREPARED operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "outgoing/delivery_request.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_journal.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kConfirmMessageTag = "SELKA_OUTGOING_CONFIRM_V1";
inline constexpr std::size_t kConfirmTokenHexDigits = 64;
inline constexpr std::size_t kNonceRandomBytes = 16;
inline constexpr std::size_t kOperationIdRandomBytes = 16;
inline constexpr std::size_t kWindowValueMaxBytes = 128;
inline constexpr std::uint64_t kLifetimeMinSeconds = 1;
inline constexpr std::uint64_t kLifetimeMaxSeconds = kConfirmationWindowSeconds;

inline constexpr std::string_view kInvalidConfirmationScope = "INVALID_CONFIRMATION_SCOPE";
inline constexpr std::string_view kInvalidExpiry = "INVALID_EXPIRY";
inline constexpr std::string_view kOperationNotPrepared = "OPERATION_NOT_PREPARED";
inline constexpr std::string_view kConfirmationBindingOrExpiry = "CONFIRMATION_BINDING_OR_EXPIRY";
inline constexpr std::string_view kInvalidConfirmationToken = "INVALID_CONFIRMATION_TOKEN";

// A confirmation token's text, wiped when it goes.
class ConfirmToken {
public:
    ConfirmToken() = default;
    explicit ConfirmToken(std::string text) : text_(std::move(text)) {}
    ConfirmToken(ConfirmToken&& other) noexcept;
    ConfirmToken& operator=(ConfirmToken&& other) noexcept;
    ConfirmToken(const ConfirmToken&) = delete;
    ConfirmToken& operator=(const ConfirmToken&) = delete;
    ~ConfirmToken();
    std::string_view view() const { return text_; }
    ConfirmToken copy() const { return ConfirmToken(text_); }

private:
    std::string text_;
};

// The owner's confirmation as the request carried it.
struct ConfirmRequest {
    std::string operation_id;
    std::string preview_sha256;
    ConfirmToken confirm_token;
};

// What the request acts for now: the account, the window value and the reply or forward
// source as rebuilt for this request.
struct NativeContext {
    AccountData account;
    std::string window;
    std::optional<ContextData> context;
};

struct PreparedOperation {
    std::string operation_id;
    std::string preview_sha256;
    Preview preview;
    ConfirmToken confirm_token;
    std::uint64_t expires_at = 0;
};

tl::expected<PreparedOperation, OutgoingError> prepare_outgoing_operation(
    const OutgoingJournal& journal, const AccountData& account, const std::optional<ContextData>& context,
    DraftInput draft, std::vector<BlobData> blobs, const AttachmentLimits& limits, std::string_view window,
    std::uint64_t now, std::uint64_t lifetime, const LiveRequest& live);

// The compact eight-item array the token is the HMAC of.
std::string write_confirm_message(const Record& record);
tl::expected<ConfirmToken, OutgoingError> compute_confirm_token(const OutgoingJournal& journal,
                                                                const Record& record);

// Changes nothing; the caller holds the journal lock and loaded `record`.
tl::expected<void, OutgoingError> verify_confirmation(const OutgoingJournal& journal, const Record& record,
                                                      const ConfirmRequest& request,
                                                      const NativeContext& native, std::uint64_t now);

tl::expected<DeliveryReceipt, OutgoingError>
abandon_outgoing_operation(OutgoingJournal& journal, std::string_view operation_id,
                           const AccountData& account,
                           const std::shared_ptr<const RequestAuthority>& authority);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_window_value(std::string_view window);

} // namespace selka::outgoing
