#pragma once

// One local read of the saved Gmail accounts for one request of the mail area: the
// caller's standing and the request checked in a fixed order, the configuration loaded
// under the service lock into a read context, then the action's work account by account
// with the source checked before each account and once more at the end. Reads write no
// file; the only state they change is the read cache. The inbox and search pages hand
// out cursors that are honoured only for the same request and configuration within
// 300 s (the provider's page tokens never leave the process); the folder list offers
// each account's system folders and two fixed read categories.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/mail_read_scope.hpp"
#include "platform/json.hpp"
#include "postwell/owner_window.hpp"

namespace selka {

inline constexpr std::string_view kNativeOwnerAuthorityRequired = "POSTWELL_NATIVE_OWNER_AUTHORITY_REQUIRED";
inline constexpr std::string_view kOwnerWindowTokenHeld = "POSTWELL_OUTGOING_WINDOW_HELD";
inline constexpr std::string_view kMainWindowRequired = "POSTWELL_MAIN_WINDOW_REQUIRED";
inline constexpr std::string_view kPostwellSetupRequired = "POSTWELL_SETUP_REQUIRED";
inline constexpr std::string_view kMailActionUnavailable = "POSTWELL_LOCAL_GMAIL_DRAFTS_UNAVAILABLE";
inline constexpr std::string_view kAccountUnavailable = "POSTWELL_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kCursorOffsetAmbiguous = "POSTWELL_CURSOR_OFFSET_AMBIGUOUS";
inline constexpr std::string_view kPageAccountSelectionRequired = "POSTWELL_PAGE_ACCOUNT_SELECTION_REQUIRED";
inline constexpr std::string_view kPageSourceChanged = "POSTWELL_SOURCE_CHANGED";
inline constexpr std::string_view kStoredDraftBinding = "POSTWELL_STORED_DRAFT_BINDING";
inline constexpr std::size_t kStoredDraftsMax = 50;

inline constexpr std::size_t kPageAccountsMax = 2;
inline constexpr std::size_t kPagePreviewsMax = 40;
inline constexpr std::size_t kOwnerWindowTokenMaxBytes = 128;
inline constexpr std::size_t kLabelsMax = 10'000;
inline constexpr std::size_t kFolderNameMaxBytes = 128;
inline constexpr std::size_t kPreviewIdMaxBytes = 128;
inline constexpr std::size_t kPreviewSubjectMaxScalars = 998;
inline constexpr std::size_t kPreviewFromMaxScalars = 254;
inline constexpr std::size_t kPreviewDateMaxScalars = 128;
inline constexpr std::size_t kPreviewSnippetMaxScalars = 4000;
inline constexpr std::size_t kMessageSubjectScalars = 512;
inline constexpr std::string_view kMessageKeyPrefix = "ORMIN.SELKA/LOCAL_GMAIL/message/v1|";

// An owner-window token: 1..128 bytes without a control character.
bool is_owner_window_token(std::string_view token);
// No saved account has exactly this id.
bool account_id_unknown(const std::vector<Account>& accounts, std::string_view account_id);
// At most `max_scalars` scalar values and no control character (with `line_breaks`, tab,
// line feed and carriage return pass).
bool is_bounded_text(std::string_view text, std::size_t max_scalars, bool line_breaks);
// Holds a character other than A-Z, a-z, 0-9, "_" and "-".
bool contains_non_token_char(std::string_view text);
// At most 128 bytes without a control character.
bool is_short_plain_text(std::string_view text);
// The object has a member named none of `names`.
bool match_draft_key(const Json& object, std::span<const std::string_view> names);
// The saved account a stored draft names by its `account_id` text, or none.
const Account* find_by_account_id(const std::vector<Account>& accounts, const Json& draft);
// The saved account with exactly this id, or none.
const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view account_id);
// One of the messages has the request's `id` (JSON equality, missing as null).
bool find_preview_by_id(const std::vector<Json>& messages, const Json& request);
// Lower-case hex SHA-256 of "ORMIN.SELKA/LOCAL_GMAIL/message/v1|<account id>|<message id>".
std::string mail_message_key(std::string_view account_id, std::string_view message_id);

// The read: `owner` is null when the request carries no owner-window token. The context
// is the bridge's to hand over (check_mail_request_scope).
tl::expected<std::unique_ptr<MailReadContext>, std::string>
handle_mail_read_request(const std::shared_ptr<GmailService>& service, std::string_view window_label,
                         const Json& request, bool setup_complete,
                         std::shared_ptr<const OwnerWindowBinding> owner);

// The blocking task of a read: the main window's read, with the task's hold on the
// service let go before the result goes back.
tl::expected<std::unique_ptr<MailReadContext>, std::string>
mail_read_command(Json request, std::shared_ptr<GmailService> service, bool setup_complete,
                  std::shared_ptr<const OwnerWindowBinding> owner);

} // namespace selka
