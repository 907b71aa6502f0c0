#pragma once

// Each saved account's refresh record, sealed in the credential vault under a target name
// bound to the identity of the mail folder (so an entry written for one folder, or one
// user, is never found for another), and the keyring probe a connect runs first. Every
// vault read, write and delete holds ".gmail-credentials.lock" in the mail folder.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "mail/gmail_storage.hpp"
#include "manor_client/credential_vault.hpp"
#include "platform/poisonable_mutex.hpp"
#include "platform/secure_bytes.hpp"

namespace selka {

inline constexpr std::string_view kCredentialsLockName = ".gmail-credentials.lock";
inline constexpr std::string_view kAccountEntryPrefix = "gmail-oauth-v1-";
inline constexpr std::string_view kProbeEntryPrefix = "gmail-oauth-probe-";
inline constexpr std::string_view kVaultRootPrefix = "SELKA_GMAIL_ROOT_V1:";
inline constexpr std::string_view kVaultTargetPrefix = "ORMIN.SELKA/Gmail/v1/";
inline constexpr std::size_t kVaultTargetLength = 150;
inline constexpr std::size_t kGmailSecretMax = 16'384;
inline constexpr std::string_view kProbeText = "selka-gmail-keyring-check";
inline constexpr std::string_view kRefreshSchema = "SELKA_GMAIL_REFRESH_V2";
inline constexpr std::size_t kRefreshTokenMax = 8'192;

inline constexpr std::string_view kCredentialTooLarge =
    "Gmail account connection is too large for the Windows keyring. Existing credentials are preserved.";
inline constexpr std::string_view kKeyringNotConfirmed =
    "Your computer's keyring could not confirm account storage.";
inline constexpr std::string_view kRefreshNotPrepared =
    "Gmail connection could not be prepared for your keyring.";
inline constexpr std::string_view kReconnectAccount =
    "Reconnect this Gmail account to grant read and send access. Your saved connection and local mail have "
    "been "
    "preserved.";

// What the vault operations need of the mail backend: the folder, its custody opened on
// first use and kept for the process (behind a mutex of its own, held only while the
// handle is opened and checked), and the vault.
struct GmailVaultAccess {
    GmailVaultAccess(std::string folder, std::shared_ptr<CredentialVault> credential_vault)
        : gmail_folder(std::move(folder)), vault(std::move(credential_vault)) {}
    std::string gmail_folder;
    PoisonableMutex<std::shared_ptr<const DirCustody>> root_handle;
    std::shared_ptr<CredentialVault> vault;
};

struct VaultTarget {
    std::string name;                       // 150 characters
    std::array<std::uint8_t, 32> binding{}; // SHA-256 of the name
};

tl::expected<std::shared_ptr<const DirCustody>, std::string> open_gmail_root_handle(GmailVaultAccess& access);
tl::expected<VaultTarget, std::string> credential_target_name(GmailVaultAccess& access,
                                                              std::string_view entry);
// The record under exactly `target`, when it is one this vault writes.
tl::expected<std::optional<SecureBytes>, std::string> read_vault_credential(CredentialVault& vault,
                                                                            std::string_view target);

tl::expected<void, std::string> write_gmail_credential(GmailVaultAccess& access, std::string_view entry,
                                                       std::span<const std::uint8_t> secret);
// The secret (non-empty UTF-8); an absent entry is the storage sentence.
tl::expected<SecureBytes, std::string> read_gmail_credential(GmailVaultAccess& access,
                                                             std::string_view entry);
// Success also when there was no entry; an entry not sealed under its own binding stays.
tl::expected<void, std::string> delete_gmail_credential(GmailVaultAccess& access, std::string_view entry);
// Writes, reads back and always deletes the probe entry, running `check` between steps.
tl::expected<void, std::string> check_keyring_entry(GmailVaultAccess& access, std::string_view entry,
                                                    const GmailCheck& check);

// The refresh record: compact JSON of schema, scope, client_fingerprint, account_id,
// address and refresh_token, in that order.
tl::expected<SecureBytes, std::string> encode_refresh_record(std::string_view client_id,
                                                             std::string_view account_id,
                                                             std::string_view address,
                                                             std::string_view refresh_token);
// The refresh token, when the record is this client's record of this account.
tl::expected<std::string, std::string> decode_refresh_record(std::span<const std::uint8_t> bytes,
                                                             std::string_view client_id,
                                                             const Account& account);

} // namespace selka
