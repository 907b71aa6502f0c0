#pragma once

// The step every operation on a saved account's mailbox runs inside. Each time it proves
// from scratch that the account is still connected (saved, its refresh record opens, the
// provider gives a fresh access token, that token opens the saved address's mailbox),
// runs the one operation with that token, then proves under the service lock that the
// configuration did not move meanwhile before it stores a renewed refresh token and
// counts the account as connected. The caller's source check runs between the stages,
// never under the lock (it takes the lock itself). Also the configuration digest, the
// one text that names the whole mail configuration as it is now.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_rest.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_registration.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kConnectAccountFirst =
    "Connect this Gmail account before reading its inbox.";
inline constexpr std::string_view kSavedConnectionOtherAccount =
    "This saved Gmail connection belongs to a different account. Disconnect it and reconnect the account you "
    "want.";
inline constexpr std::string_view kGmailConnectionChanged =
    "The Gmail connection changed while reading. Try again.";
inline constexpr std::string_view kMailConfigHeld = "POSTWELL_LOCAL_GMAIL_CONFIG_HELD";

// The first saved account with exactly this id, or none.
const Account* find_saved_account(const std::vector<Account>& accounts, std::string_view account_id);
// Some saved account has exactly this id.
bool account_id_present(const std::vector<Account>& accounts, std::string_view account_id);

// An operation run with the fresh access token: its result or its failure text. The
// token is the step's; an operation that keeps it makes its own copy.
template <typename T>
using AuthorizedOperation = std::function<tl::expected<T, std::string>(std::string_view access_token)>;

// What a successful step gives: the account as the first load found it, and the
// operation's result.
template <typename T>
struct AuthorizedResult {
    Account account;
    T result;
};

// The step without its result type: runs `operation` at its place and says whether it
// succeeded (the operation keeps its result itself).
tl::expected<Account, std::string> run_authorized_account(
    GmailService& service, std::string_view account_id, const MailSourceCheck& source_check,
    const std::function<tl::expected<void, std::string>(std::string_view access_token)>& operation);

template <typename T>
tl::expected<AuthorizedResult<T>, std::string>
with_authorized_account(GmailService& service, std::string_view account_id,
                        const MailSourceCheck& source_check, const AuthorizedOperation<T>& operation) {
    std::optional<T> result;
    auto account =
        run_authorized_account(service, account_id, source_check,
                               [&](std::string_view access_token) -> tl::expected<void, std::string> {
                                   auto outcome = operation(access_token);
                                   if (!outcome) return tl::make_unexpected(std::move(outcome.error()));
                                   result.emplace(std::move(*outcome));
                                   return {};
                               });
    if (!account) return tl::make_unexpected(std::move(account.error()));
    return AuthorizedResult<T>{std::move(*account), std::move(*result)};
}

// The operations of the step's uses. The folder page, the labels and the attachment run
// the backend's call with the same source check between their own requests.
AuthorizedOperation<FolderPage> list_folder_page_with_token(GmailService& service, std::string search_text,
                                                            std::string folder,
                                                            std::optional<std::string> page_token,
                                                            MailSourceCheck source_check);
AuthorizedOperation<Json> list_labels_with_token(GmailService& service, MailSourceCheck source_check);
AuthorizedOperation<Json> fetch_attachment_with_token(GmailService& service, std::string message_id,
                                                      std::string attachment_id,
                                                      MailSourceCheck source_check);

// A copy of the access token for a caller that sends with it later; the copy is the
// caller's to wipe.
struct AccessTokenCopy {
    std::string token;
    AccessTokenCopy() = default;
    explicit AccessTokenCopy(std::string_view text);
    AccessTokenCopy(AccessTokenCopy&& other) noexcept;
    AccessTokenCopy& operator=(AccessTokenCopy&& other) noexcept;
    AccessTokenCopy(const AccessTokenCopy&) = delete;
    AccessTokenCopy& operator=(const AccessTokenCopy&) = delete;
    ~AccessTokenCopy();
};
AuthorizedOperation<AccessTokenCopy> copy_access_token();
// The check use: proves the account and does nothing with the token.
AuthorizedOperation<std::monostate> no_operation();

// The mail configuration as one holder of the service lock reads it: the registration
// file's snapshot (at most 32,768 bytes), the registration made from it (text that is
// not JSON: kMailConfigHeld) and the saved accounts tied to it. The caller holds the
// lock; the snapshot's bytes and the registration's secret are wiped when dropped.
struct LoadedMailConfiguration {
    GmailFileSnapshot registration_file;
    GoogleClientRegistration registration;
    LoadedAccounts accounts;
};
tl::expected<LoadedMailConfiguration, std::string> read_mail_configuration(const GmailService& service);

// The configuration digest: 64 lower-case hex digits formed from the registration file
// as read now (its identity, folder and bytes), the client it names, the accounts file's
// digest and the accounts generation, by the same rule as a read's request scope digest.
// Runs wholly under the service lock and caches nothing.
tl::expected<std::string, std::string> check_mail_configuration(GmailService& service);

} // namespace selka
