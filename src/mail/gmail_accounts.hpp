#pragma once

// The mail accounts' own work behind `selka_gmail`: the request worker, the owner-window
// check every account action runs, the state report, the pending connect flow, the
// accounts file's save and the disconnect.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "platform/json_full.hpp"
#include "postwell/owner_window.hpp"

namespace selka {

inline constexpr std::string_view kGmailRequestNotUnderstood = "Gmail request not understood.";
inline constexpr std::string_view kGmailMainWindowOnly =
    "Gmail setup is available only in the main Selka window.";
inline constexpr std::string_view kGmailFinishSetup =
    "Finish your local Selka setup before connecting Gmail.";
inline constexpr std::string_view kGmailNoLongerWaiting = "That account setup is no longer waiting.";
inline constexpr std::string_view kGmailSetupCanceled = "Account setup canceled.";
inline constexpr std::string_view kGmailNoLongerSaved = "That Gmail connection is no longer saved.";
inline constexpr std::string_view kGmailSettingsNotPrepared =
    "Gmail connection settings could not be prepared.";

// The one connect that may be pending. Only the state decides whether it is still
// active ("WAITING", "CONNECTING"); a passed deadline leaves it as it is until its worker
// moves it. Raising the cancel signal is final.
struct PendingConnectFlow {
    std::string id;
    std::string address;
    std::optional<std::string> message;
    std::chrono::steady_clock::time_point deadline;
    std::string state;
    std::shared_ptr<std::atomic<bool>> cancel_signal = std::make_shared<std::atomic<bool>>(false);
};

bool is_active_flow_state(std::string_view state);

// Nothing, or one of the owner codes: a label that is empty, over 128 bytes or holds a
// control character, and any text of the guard that is not one of the codes, are
// POSTWELL_OWNER_WINDOW_CHANGED.
tl::expected<void, std::string> check_gmail_owner_window(const OwnerWindowBinding& binding);

// The report's `secure_storage`: where the refresh records are kept. The keyring where
// one answers with an open default collection; otherwise the owner-only files, which
// protect no better than their permissions, and the report says so.
inline constexpr std::string_view kStorageKeyring = "SYSTEM_KEYRING";
inline constexpr std::string_view kStorageOwnerFiles = "OWNER_ONLY_FILES";

// The state report (sorted keys), read under the service lock from one moment.
tl::expected<Json, std::string> report_gmail_state(GmailService& service);

// Replaces the accounts file with `accounts` for this registration while it still has
// `digest` and `guard` passes. `replaced` is set once the new file is in place, also
// when the answer is a failure (only the folder check after the rename failed).
tl::expected<void, std::string> save_accounts_file(GmailService& service, std::string_view client_fingerprint,
                                                   std::vector<Account> accounts,
                                                   const std::optional<std::string>& digest,
                                                   const GmailCheck& guard, bool& replaced);

// Removes one saved account (its refresh record, then its line), then answers the report.
tl::expected<Json, std::string> disconnect_gmail_account(GmailService& service, std::string_view account_id,
                                                         std::shared_ptr<const OwnerWindowBinding> binding);

// The worker of `selka_gmail`: the request read, the owner checks around the action.
tl::expected<Json, std::string>
handle_gmail_request(const std::shared_ptr<GmailService>& service, std::string_view window_label,
                     const Json& request, bool setup_complete,
                     const std::shared_ptr<const OwnerWindowBinding>& binding);

} // namespace selka
