/*
 * Reads, checks and replaces the mail folder's files through a held folder handle. A load takes a
 * snapshot, parses it into fixed-shape records, checks them against the registration and returns
 * them with a digest of the bytes. The caller changes the accounts, encodes them and hands the
 * digest back to the writer. The writer takes the lock file, compares the digest with the file on
 * disk, writes a temporary file and renames it into place, comparing again before each attempt.
 * When the file has changed in between, the write is refused and the caller has to start from a
 * new load.
 */
#include "mail/gmail_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "mail/authorization_request.hpp"
#include "mail/gmail_address.hpp"
#include "mail/google_registration.hpp"
#include "platform/crypto.hpp"
#include "platform/file_info.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// The order is part of the format: the reader takes members by index (0 schema, 1 fingerprint, 2
// list), and a record written as a JSON array is matched by position.
constexpr std::array<std::string_view, 3> kAccountsFields{"schema", "client_fingerprint", "accounts"};
// The first four fields are strings and the last is a number. deserialize_gmail_account depends on
// that split, so a new field also means changing its loop bound and its indices.
constexpr std::array<std::string_view, 5> kAccountFields{"id", "address", "name", "category", "connected_at"};
constexpr std::array<std::string_view, 4> kCategories{"WORK", "OTHER", "PRIVATE", "PERSONAL"};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The parent directory and the final component of an absolute path.
std::optional<std::pair<std::string, std::string>> split_gmail_path(std::string_view path) {
    // "/a/b.json" gives "/a" and "b.json". For "/b.json" the parent comes out empty and becomes
    // "/". A path without a slash, or one that ends in a slash, is refused.
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string parent(path.substr(0, slash));
    if (parent.empty()) parent = "/";
    std::string name(path.substr(slash + 1));
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return std::pair{std::move(parent), std::move(name)};
}

std::string folder_identity_text(const PrivateDirIdentity& identity) {
    return std::to_string(identity.volume_serial) + ":" + std::to_string(identity.file_index) + ":" +
           identity.owner_sid_sha256;
}

// A failed lookup counts as not listed, so callers treat an unreadable folder like a missing name.
bool file_listed(const DirCustody& folder, std::string_view name) {
    auto exists = custody_file_exists(folder, name);
    return exists && *exists;
}

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes) {
    return sha256(bytes);
}

// The changed-since-read guard, run before the temporary file exists and before every
// rename attempt.
tl::expected<void, std::string> check_accounts_unchanged(const DirCustody& folder,
                                                         const std::optional<std::string>& expected,
                                                         const GmailCheck& check) {
    // The caller's check comes first, so its own failure text is passed on before the folder is
    // touched.
    if (auto checked = check(); !checked) return checked;
    if (!verify_custody_dir(folder)) return gmail_storage_review_error();
    auto current = read_custody_file(folder, kAccountsFileName, kAccountsFileLimit);
    if (!current) return gmail_storage_review_error();
    // An absent file matches only an absent digest. If the load saw a file and it is gone now,
    // that is a change as well.
    if (!*current) {
        if (expected) return tl::make_unexpected(std::string(kAccountsChanged));
        return {};
    }
    SecureBytes bytes(std::move(**current));
    // Without an expected digest the load found no file, so a file that exists now was created by
    // someone else and must not be overwritten.
    if (!expected || *expected != sha256_hex(text_of(bytes.view())))
        return tl::make_unexpected(std::string(kAccountsChanged));
    return {};
}

// A rename changes the directory, so the directory itself is synced to make the new entry last
// through a crash. Opening "." relative to the held descriptor reaches the held folder even if its
// path now leads elsewhere.
bool fsync_folder(const DirCustody& folder) {
    auto dir = open_path_no_follow(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
    return dir && ::fsync(dir->get()) == 0;
}

// Only these two errors are worth waiting for; any other ends the replace at once.
bool is_retryable_rename_error(int error) {
    return error == EBUSY || error == ETXTBSY;
}

// Each round repeats the full comparison, because the accounts file can change during a pause. On
// an error the temporary file is left for the caller to remove.
tl::expected<AccountsWrite, std::string>
rename_accounts_with_retry(const DirCustody& folder, const std::string& temp_name,
                           const std::optional<std::string>& expected, const GmailCheck& check,
                           const PrivateReplaceSeam& seam) {
    // Set once for all rounds. It is looked at only after a failed rename, so at least one attempt
    // is made however slow the checks were.
    const auto deadline = seam.now() + kPrivateReplaceDeadline;
    auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPrivateReplaceFirstPause);
    for (;;) {
        if (auto unchanged = check_accounts_unchanged(folder, expected, check); !unchanged)
            return tl::make_unexpected(unchanged.error());
        // The temporary file may have been removed during a pause, and then there is nothing left
        // to rename.
        if (!file_listed(folder, temp_name)) return gmail_storage_review_error();
        // Asked once more directly before the rename, since reading and hashing the file above
        // took time in which the answer may have changed.
        if (auto checked = check(); !checked) return tl::make_unexpected(checked.error());
        int error = seam.rename(folder.fd(), temp_name, std::string(kAccountsFileName));
        if (error == 0) {
            // The new file is already in place here, so trouble with the folder is returned as a
            // value and not as an error. An error would tell the caller that the old accounts
            // still stand.
            if (!fsync_folder(folder) || !verify_custody_dir(folder))
                return AccountsWrite::WrittenFolderUnverified;
            return AccountsWrite::Written;
        }
        const auto now = seam.now();
        if (!is_retryable_rename_error(error) || now >= deadline) return gmail_storage_review_error();
        // The last pause is cut to the time left, and one more attempt follows it. If the attempts
        // themselves took no time, the pauses of 10, 20, 40 and 80 ms make 150, eight of 160 bring
        // that to 1430, and the next is cut to 70 to end at 1500.
        seam.pause(std::min(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        kPrivateReplaceLongestPause));
    }
}

} // namespace

tl::unexpected<std::string> gmail_storage_review_error() {
    return tl::make_unexpected(std::string(kGmailStorageNeedsReview));
}

tl::expected<void, std::string> check_gmail_storage(std::string_view gmail_folder) {
    auto folder = open_custody_dir(gmail_folder, true, CustodyMode::Private);
    if (!folder || !verify_custody_dir(*folder)) return gmail_storage_review_error();
    return {};
}

tl::expected<void, std::string> open_gmail_storage_dir(std::string_view gmail_folder) {
    auto folder = open_custody_dir(gmail_folder, false, CustodyMode::Private);
    if (!folder || !verify_custody_dir(*folder)) return gmail_storage_review_error();
    return {};
}

namespace {

// Shared by both public readers, which differ only in how they set the limit. The limit is stored
// in the snapshot because each later verification reads the file again with it.
tl::expected<GmailFileSnapshot, std::string> take_gmail_file_snapshot(std::string_view path,
                                                                      std::uint64_t limit) {
    auto parts = split_gmail_path(path);
    if (!parts) return gmail_storage_review_error();
    auto folder = open_custody_dir(parts->first, false, CustodyMode::Private);
    if (!folder || !file_listed(*folder, parts->second)) return gmail_storage_review_error();
    auto private_dir = require_private_directory(*folder);
    if (!private_dir) return gmail_storage_review_error();
    auto source = open_selected_source(path);
    if (!source) return gmail_storage_review_error();
    // Taken before the read, so the closing verification compares against the file as it stood
    // before its bytes were fetched.
    auto identity = snapshot_selected_source(*source);
    if (!identity || identity->is_directory) return gmail_storage_review_error();
    auto read = read_selected_source(*source, limit);
    if (!read) return gmail_storage_review_error();
    // The folder and the source move into the snapshot and stay open as long as it lives. The
    // digest is left empty here and filled from the bytes once they are in their final place.
    GmailFileSnapshot snapshot{SecureBytes(std::move(*read)),
                               std::string(path),
                               std::move(*folder),
                               std::move(*source),
                               std::move(*identity),
                               folder_identity_text(*private_dir),
                               limit,
                               {}};
    snapshot.digest = sha256_of(snapshot.bytes.view());
    // Reads the file a second time through its path, so a snapshot is returned only if it has
    // passed the same verification callers run later.
    if (auto verified = verify_gmail_file_snapshot(snapshot); !verified)
        return tl::make_unexpected(verified.error());
    return snapshot;
}

} // namespace

tl::expected<GmailFileSnapshot, std::string> read_gmail_file_snapshot(std::string_view path,
                                                                      std::uint64_t limit) {
    // A larger limit is refused, not reduced: 65,536 is accepted and 65,537 fails before the path
    // is looked at.
    if (limit > kGmailSnapshotLimitMax) return gmail_storage_review_error();
    return take_gmail_file_snapshot(path, limit);
}

// Goes straight to the shared reader, because read_gmail_file_snapshot would refuse a limit of
// this size.
tl::expected<GmailFileSnapshot, std::string> read_gmail_store_snapshot(std::string_view path) {
    return take_gmail_file_snapshot(path, kGmailStoreSnapshotLimit);
}

// The folder, the held file and the listed name are checked first, then the path is opened again,
// compared and read. Afterwards the same checks run once more, so that a swap made during the
// second read is noticed. Keep both rounds when changing this.
tl::expected<void, std::string> verify_gmail_file_snapshot(const GmailFileSnapshot& snapshot) {
    const auto held_is_same = [&] {
        auto held = snapshot_selected_source(snapshot.source);
        return held && same_file_identity(*held, snapshot.identity);
    };
    const auto name_listed = [&] {
        auto parts = split_gmail_path(snapshot.path);
        return parts && file_listed(snapshot.folder, parts->second);
    };
    if (!verify_custody_dir(snapshot.folder) || !held_is_same() || !name_listed())
        return gmail_storage_review_error();
    // When a file is replaced by a rename, the held handle still shows the old file unchanged.
    // Only opening the path again reveals the new one.
    auto reopened = open_selected_source(snapshot.path);
    if (!reopened) return gmail_storage_review_error();
    auto reopened_identity = snapshot_selected_source(*reopened);
    if (!reopened_identity || !same_file_identity(*reopened_identity, snapshot.identity))
        return gmail_storage_review_error();
    auto again = read_selected_source(*reopened, snapshot.limit);
    if (!again) return gmail_storage_review_error();
    SecureBytes reread(std::move(*again));
    if (sha256_of(reread.view()) != snapshot.digest) return gmail_storage_review_error();
    reopened_identity = snapshot_selected_source(*reopened);
    if (!reopened_identity || !same_file_identity(*reopened_identity, snapshot.identity) || !held_is_same())
        return gmail_storage_review_error();
    if (!name_listed() || !verify_custody_dir(snapshot.folder)) return gmail_storage_review_error();
    return {};
}

// The pointers lead into `value`, which must outlive them. With kAccountFields, an object holding
// only "address" and "id" fills slots 1 and 0 and leaves the other three null, and the caller
// decides whether that is acceptable. An array leaves no slot null, though an element may itself
// be a JSON null.
std::optional<std::vector<const Json*>> fixed_record_members(const Json& value,
                                                             std::span<const std::string_view> names) {
    std::vector<const Json*> members(names.size(), nullptr);
    if (value.is_array()) {
        if (value.size() != names.size()) return std::nullopt;
        for (std::size_t i = 0; i < names.size(); ++i)
            members[i] = &value[i];
        return members;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        auto found = std::find(names.begin(), names.end(), key);
        if (found == names.end()) return std::nullopt;
        members[static_cast<std::size_t>(found - names.begin())] = &member;
    }
    return members;
}

std::optional<Account> deserialize_gmail_account(const Json& value) {
    auto members = fixed_record_members(value, kAccountFields);
    if (!members) return std::nullopt;
    // Slots 0 to 3 are the string fields; a null slot means the object left that member out.
    for (std::size_t i = 0; i < 4; ++i)
        if ((*members)[i] == nullptr || !(*members)[i]->is_string()) return std::nullopt;
    const Json* connected = (*members)[4];
    auto connected_at = connected != nullptr ? non_negative_integer(*connected) : std::nullopt;
    if (!connected_at) return std::nullopt;
    return Account{(*members)[0]->get<std::string>(), (*members)[1]->get<std::string>(),
                   (*members)[2]->get<std::string>(), (*members)[3]->get<std::string>(), *connected_at};
}

namespace {

// One bad account refuses the whole list. Skipping it would hand the caller a shorter list, and
// saving that list would lose the account.
std::optional<Accounts> deserialize_gmail_accounts(const Json& value) {
    auto members = fixed_record_members(value, kAccountsFields);
    if (!members) return std::nullopt;
    const Json* schema = (*members)[0];
    const Json* fingerprint = (*members)[1];
    const Json* list = (*members)[2];
    if (schema == nullptr || !schema->is_string() || fingerprint == nullptr || !fingerprint->is_string() ||
        list == nullptr || !list->is_array())
        return std::nullopt;
    Accounts accounts{schema->get<std::string>(), fingerprint->get<std::string>(), {}};
    for (const Json& element : *list) {
        auto account = deserialize_gmail_account(element);
        if (!account) return std::nullopt;
        accounts.accounts.push_back(std::move(*account));
    }
    return accounts;
}

} // namespace

// Ids are derived again from the registration and the address, so accounts made under another
// registration fail here even if the file's fingerprint was changed to match.
bool check_saved_accounts(const std::vector<Account>& accounts,
                          const GoogleClientRegistration& registration) {
    std::set<std::string, std::less<>> seen;
    for (const Account& account : accounts) {
        // The saved address must already be in normalised form; one that normalises to something
        // else is refused, not repaired.
        auto normalized = normalize_gmail_address(account.address);
        if (!normalized || *normalized != account.address) return false;
        if (derive_account_id(registration, account.address) != account.id) return false;
        if (!is_valid_account_name(account.name)) return false;
        if (!is_gmail_category(account.category)) return false;
        // The insert reports false for an id seen before, which also catches the same address
        // saved twice.
        if (!seen.insert(account.id).second) return false;
    }
    return true;
}

tl::expected<LoadedAccounts, std::string> load_gmail_accounts(std::string_view gmail_folder,
                                                              const GoogleClientRegistration& registration) {
    const std::string path = std::string(gmail_folder) + "/" + std::string(kAccountsFileName);
    struct stat info {};
    // lstat does not follow links, so a dangling symbolic link counts as present and goes on to
    // the strict reader instead of passing for an empty list.
    if (::lstat(path.c_str(), &info) != 0) {
        // Only ENOENT means that nothing is saved yet, and a missing folder gives it too. Any
        // other error, such as EACCES, must not look like an empty list.
        if (errno != ENOENT) return tl::make_unexpected(std::string(kAccountsNotChecked));
        return LoadedAccounts{Accounts{std::string(kAccountsSchema), client_fingerprint(registration), {}},
                              std::nullopt};
    }
    // Only the bytes outlive the block below; the snapshot's handles on the folder and the file
    // are released before the parsing starts.
    SecureBytes bytes;
    {
        auto snapshot = read_gmail_file_snapshot(path, kAccountsFileLimit);
        if (!snapshot) return tl::make_unexpected(snapshot.error());
        bytes = std::move(snapshot->bytes);
    }
    auto parsed = read_json(text_of(bytes.view()));
    std::optional<Accounts> accounts;
    if (parsed) accounts = deserialize_gmail_accounts(*parsed);
    if (!accounts) return tl::make_unexpected(std::string(kAccountsNeedReview));
    // A file that parses but fails any of these tests gets the same text, so a 21st account or a
    // bad name is answered like a foreign fingerprint.
    if (accounts->schema != kAccountsSchema ||
        accounts->client_fingerprint != client_fingerprint(registration) ||
        accounts->accounts.size() > kMaxSavedAccounts ||
        !check_saved_accounts(accounts->accounts, registration))
        return tl::make_unexpected(std::string(kAccountsRegistrationMismatch));
    // The digest covers the bytes as read, not a new encoding, because the writer compares it with
    // the file on disk.
    return LoadedAccounts{std::move(*accounts), sha256_hex(text_of(bytes.view()))};
}

// Neither validates the accounts nor limits the size; write_gmail_accounts refuses an encoding
// that is too long.
tl::expected<std::string, std::string> encode_gmail_accounts(const Accounts& accounts) {
    // The object's members would come out in byte order; the file keeps field order,
    // so each record is written as its members one by one.
    const auto member = [](std::string& out, std::string_view key, const Json& value) {
        // Key and value both go through the JSON writer, so quotes and control characters in a
        // name are escaped.
        out += write_sorted_compact(Json(std::string(key)));
        out += ':';
        out += write_sorted_compact(value);
    };
    std::string out;
    out.reserve(128);
    out += '{';
    member(out, "schema", accounts.schema);
    out += ',';
    member(out, "client_fingerprint", accounts.client_fingerprint);
    out += ",\"accounts\":[";
    for (std::size_t i = 0; i < accounts.accounts.size(); ++i) {
        const Account& account = accounts.accounts[i];
        if (i != 0) out += ',';
        out += '{';
        member(out, "id", account.id);
        out += ',';
        member(out, "address", account.address);
        out += ',';
        member(out, "name", account.name);
        out += ',';
        member(out, "category", account.category);
        out += ',';
        member(out, "connected_at", account.connected_at);
        out += '}';
    }
    out += "]}";
    return out;
}

tl::expected<AccountsWrite, std::string>
write_gmail_accounts(std::string_view gmail_folder, std::string_view bytes,
                     const std::optional<std::string>& expected_digest, const GmailCheck& check,
                     const PrivateReplaceSeam& seam) {
    if (bytes.size() > kAccountsFileLimit) return gmail_storage_review_error();
    // Asked before the wait for the lock, which can take up to five seconds, and again by the
    // comparison after it.
    if (auto checked = check(); !checked) return tl::make_unexpected(checked.error());
    auto folder = open_custody_dir(gmail_folder, false, CustodyMode::Private);
    if (!folder) return gmail_storage_review_error();
    // The lock stays in this local until the function returns, so the temporary file, the retries
    // and the clean-up all fall under it. It holds back only writers that take the same lock,
    // which is why the digest is still compared.
    auto lock = lock_custody_file(*folder, kAccountsLockName, kGmailLockWait);
    if (!lock) return gmail_storage_review_error();
    // Comparing before the temporary file is created means that an outdated digest leaves nothing
    // to clean up.
    if (auto unchanged = check_accounts_unchanged(*folder, expected_digest, check); !unchanged)
        return tl::make_unexpected(unchanged.error());
    // The random part keeps the name apart from temporary files left by other runs.
    auto token = new_random_token();
    if (!token) return tl::make_unexpected(token.error());
    const std::string temp_name = std::string(kAccountsTempPrefix) + *token;
    if (!create_custody_file(*folder, temp_name, bytes_of(bytes))) return gmail_storage_review_error();
    auto renamed = rename_accounts_with_retry(*folder, temp_name, expected_digest, check, seam);
    // Both success values mean the rename used up the temporary file, so only an error can leave
    // it behind. The result of the removal is ignored, and the caller gets the error that stopped
    // the replace.
    if (!renamed && verify_custody_dir(*folder) && file_listed(*folder, temp_name))
        ::unlinkat(folder->fd(), temp_name.c_str(), 0);
    return renamed;
}

// The limit counts bytes, not letters: fifty two-byte letters fit, and fifty-one make 102 bytes
// and are refused.
bool is_valid_account_name(std::string_view name) {
    return !name.empty() && name.size() <= kAccountNameMaxBytes && is_valid_utf8(name) &&
           !has_control_char(name);
}

bool is_gmail_category(std::string_view category) {
    return std::find(kCategories.begin(), kCategories.end(), category) != kCategories.end();
}

} // namespace selka
