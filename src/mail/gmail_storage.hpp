#pragma once

// The mail folder's own files: the owner-only "gmail" folder under the application data
// directory, bounded snapshot reads of the files it holds with their later
// re-verification, and the accounts file ("accounts.json") with its strict reader, its
// compact writer and its guarded replace. Every custody or file-system failure reaches
// the caller as the one storage sentence, kGmailStorageNeedsReview; no code, path or
// system error number is passed on.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "manor_client/private_commit.hpp"
#include "manor_client/selected_source.hpp"
#include "platform/json.hpp"
#include "platform/secure_bytes.hpp"

namespace selka {

struct GoogleClientRegistration;

inline constexpr std::string_view kGmailDirName = "gmail";
inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::string_view kAccountsLockName = ".gmail-accounts.lock";
inline constexpr std::string_view kAccountsTempPrefix = ".accounts-";
inline constexpr std::string_view kAccountsSchema = "SELKA_GMAIL_ACCOUNTS_V1";

inline constexpr std::uint64_t kGmailSnapshotLimitMax = 65'536;
inline constexpr std::uint64_t kAccountsFileLimit = 65'536;
inline constexpr std::size_t kMaxSavedAccounts = 20;
inline constexpr std::size_t kAccountNameMaxBytes = 100;
inline constexpr std::chrono::seconds kGmailLockWait{5};

inline constexpr std::string_view kGmailStorageNeedsReview =
    "Windows Gmail storage needs review. Existing connections are preserved.";
inline constexpr std::string_view kAccountsNotChecked = "Saved Gmail connections could not be checked.";
inline constexpr std::string_view kAccountsNeedReview = "Saved Gmail connections need review.";
inline constexpr std::string_view kAccountsRegistrationMismatch =
    "Saved Gmail connections do not match this app registration. Review the setup.";
inline constexpr std::string_view kAccountsChanged = "Saved Gmail connections changed. Try again.";

using GmailCheck = std::function<tl::expected<void, std::string>()>;

// Any custody or file-system failure, as the caller sees it.
tl::unexpected<std::string> gmail_storage_review_error();

// Start-up's check: the folder opened owner-only (created when absent) and verified.
tl::expected<void, std::string> check_gmail_storage(std::string_view gmail_folder);
// The same for a folder that must exist already; never creates it.
tl::expected<void, std::string> open_gmail_storage_dir(std::string_view gmail_folder);

// A file of the mail folder as read once, held open with its folder so that a long
// operation can prove later that it is still the same file with the same content.
struct GmailFileSnapshot {
    SecureBytes bytes;
    std::string path;
    DirCustody folder;
    SelectedSource source;
    SelectedSourceSnapshot identity; // last_write_time in nanoseconds
    std::string folder_identity;     // "<device>:<inode>:<owner digest>" of the folder
    std::uint64_t limit = 0;
    std::array<std::uint8_t, 32> digest{};
};

// At most `limit` bytes (itself at most 65,536) of a plain file in a private folder.
tl::expected<GmailFileSnapshot, std::string> read_gmail_file_snapshot(std::string_view path,
                                                                      std::uint64_t limit);
// The same for a store file of the mail folder's subfolders, which may be larger than
// the small setup files: at most 4 MiB (the reply drafts' store bound).
inline constexpr std::uint64_t kGmailStoreSnapshotLimit = 4'194'304;
tl::expected<GmailFileSnapshot, std::string> read_gmail_store_snapshot(std::string_view path);
// The folder, the held file and the file at the path are still the ones read, with the
// same content.
tl::expected<void, std::string> verify_gmail_file_snapshot(const GmailFileSnapshot& snapshot);

// One saved account, fields in file order.
struct Account {
    std::string id;
    std::string address;
    std::string name;
    std::string category;
    std::uint64_t connected_at = 0;
    friend bool operator==(const Account&, const Account&) = default;
};

struct Accounts {
    std::string schema;
    std::string client_fingerprint;
    std::vector<Account> accounts;
    friend bool operator==(const Accounts&, const Accounts&) = default;
};

struct LoadedAccounts {
    Accounts accounts;
    std::optional<std::string> digest; // sha256_hex of the file as read; none when absent
};

// The members of a record of fixed shape, in the order of `names` (null: not given).
// An object may name only these members (each once: the reader refuses repeats); an
// array must hold exactly one value per name. Anything else is no record.
std::optional<std::vector<const Json*>> fixed_record_members(const Json& value,
                                                             std::span<const std::string_view> names);

// One `Account` from JSON: every member required, each of its kind, nothing else.
std::optional<Account> deserialize_gmail_account(const Json& value);

// The saved accounts tied to this registration, and the digest a writer hands back.
tl::expected<LoadedAccounts, std::string> load_gmail_accounts(std::string_view gmail_folder,
                                                              const GoogleClientRegistration& registration);
// Every account's address normalised, id derived from this registration, name and
// category allowed, ids unique.
bool check_saved_accounts(const std::vector<Account>& accounts, const GoogleClientRegistration& registration);
// An account name: 1..100 bytes of UTF-8 without a control character.
bool is_valid_account_name(std::string_view name);
// "WORK", "OTHER", "PRIVATE" or "PERSONAL", exactly.
bool is_gmail_category(std::string_view category);
// Compact JSON in field order.
tl::expected<std::string, std::string> encode_gmail_accounts(const Accounts& accounts);

// What a write that went through left behind. A rename that took place is never undone:
// when only the folder check after it failed, the new file is in place and the caller
// answers the storage sentence while counting the accounts as changed (so it must not
// roll back anything the new file already lists).
enum class AccountsWrite { Written, WrittenFolderUnverified };

// Replaces accounts.json under ".gmail-accounts.lock" while the file still has
// `expected_digest` (none: still absent) and `check` passes, through ".accounts-<token>".
// A rename failing with EBUSY or ETXTBSY is retried (10, 20, 40, 80, 160, 160 … ms) for
// 1.5 s; `seam` is the rename, the clock and the pause.
tl::expected<AccountsWrite, std::string>
write_gmail_accounts(std::string_view gmail_folder, std::string_view bytes,
                     const std::optional<std::string>& expected_digest, const GmailCheck& check,
                     const PrivateReplaceSeam& seam = system_replace_seam());

} // namespace selka
