/*
 * Keeps refresh secrets in the credential vault, sealed under a binding derived from the mail
 * folder's identity and the entry name. Write, read and delete each begin a session (root handle,
 * vault lock, target), work on the record under that target, and verify the folder once more
 * before reporting success. They share the cached root handle, which has its own mutex. The
 * keyring probe runs the same three operations on a throwaway entry. The record encoder and
 * decoder at the end turn account details and token to and from JSON and do not touch the vault.
 */
#include "mail/gmail_credentials.hpp"

#include <algorithm>
#include <optional>

#include "mail/gmail_address.hpp"
#include "mail/google_provider.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// 15 characters of entry prefix, 6 of "gmail-" and 64 hex digits: 15 + 6 + 64 = 85.
constexpr std::size_t kAccountEntryLength = 85;
// 18 characters of probe prefix and 43 of token: 18 + 43 = 61.
constexpr std::size_t kProbeEntryLength = 61;
constexpr std::string_view kAccountIdPrefix = "gmail-";

bool is_base64url_char(char c) {
    return is_ascii_letter_or_digit(c) || c == '-' || c == '_';
}
bool is_lower_hex_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Accepts just the two entry shapes, account and probe. credential_target_name asks this before
// hashing, because after hashing a malformed name would look like any other target.
bool is_entry_name(std::string_view entry) {
    if (entry.size() == kAccountEntryLength && entry.starts_with(kAccountEntryPrefix)) {
        std::string_view rest = entry.substr(kAccountEntryPrefix.size());
        return rest.starts_with(kAccountIdPrefix) &&
               std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(kAccountIdPrefix.size()), rest.end(),
                           is_lower_hex_char);
    }
    if (entry.size() == kProbeEntryLength && entry.starts_with(kProbeEntryPrefix)) {
        std::string_view token = entry.substr(kProbeEntryPrefix.size());
        return std::all_of(token.begin(), token.end(), is_base64url_char);
    }
    return false;
}

// A view, not a copy: it holds only as long as the bytes it was made from.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The sizes must be compared first, since std::equal is given no end for `b` and would read
    // past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether `blob` opens under the binding, and with which secret.
std::optional<SecureBytes> open_under(const VaultTarget& target, std::span<const std::uint8_t> blob) {
    // Why the blob did not open is dropped here; the callers answer every such case with the
    // storage sentence.
    auto opened = open_gmail_credential(target.binding, blob);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// The root handle, the vault lock and the target: the first steps of every vault use.
struct VaultSession {
    // Members are destroyed in reverse order, so the lock goes before the session gives up its
    // hold on the folder handle it was taken through.
    std::shared_ptr<const DirCustody> root;
    CustodyLock lock;
    VaultTarget target;
};

tl::expected<VaultSession, std::string> begin_vault_session(GmailVaultAccess& access,
                                                            std::string_view entry) {
    auto root = open_gmail_root_handle(access);
    if (!root) return tl::make_unexpected(root.error());
    // The lock is taken before any vault call and lives in the returned session, so a caller keeps
    // it for its whole read, change and read-back sequence.
    auto lock = lock_custody_file(**root, kCredentialsLockName, kGmailLockWait);
    if (!lock) return gmail_storage_review_error();
    auto target = credential_target_name(access, entry);
    if (!target) return tl::make_unexpected(target.error());
    return VaultSession{std::move(*root), std::move(*lock), std::move(*target)};
}

// Appends one "key":"value" pair. Both sides pass through the JSON writer, so quotes and
// backslashes in a value arrive escaped; the braces and commas are the caller's.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    Json text = std::string(value);
    out += write_sorted_compact(Json(std::string(key)));
    out += ':';
    out += write_sorted_compact(text);
    wipe_text_storage(text.get_ref<std::string&>());
}

} // namespace

tl::expected<std::shared_ptr<const DirCustody>, std::string>
open_gmail_root_handle(GmailVaultAccess& access) {
    auto guard = access.root_handle.lock();
    // A mutex that cannot be locked, as after poisoning, is answered like a folder that failed its
    // check.
    if (!guard) return gmail_storage_review_error();
    auto& cached = **guard;
    if (!cached) {
        auto folder = open_custody_dir(access.gmail_folder, false, CustodyMode::Private);
        if (!folder) return gmail_storage_review_error();
        cached = std::make_shared<const DirCustody>(std::move(*folder));
    }
    // The shared pointer is copied while the mutex is held, so the caller's handle stays valid
    // after the guard goes. The folder is verified on every call, not just when first opened.
    std::shared_ptr<const DirCustody> handle = cached;
    if (!verify_custody_dir(*handle)) return gmail_storage_review_error();
    return handle;
}

tl::expected<VaultTarget, std::string> credential_target_name(GmailVaultAccess& access,
                                                              std::string_view entry) {
    if (!is_entry_name(entry)) return gmail_storage_review_error();
    auto root = open_gmail_root_handle(access);
    if (!root) return tl::make_unexpected(root.error());
    auto identity = require_private_directory(**root);
    if (!identity) return gmail_storage_review_error();
    // The identity comes from the directory itself and not from its path: volume, file index and
    // the owner's hash. A different folder put at the same path therefore gives other targets, and
    // entries written for the earlier one are not found.
    const std::string root_text = std::string(kVaultRootPrefix) + std::to_string(identity->volume_serial) +
                                  ":" + std::to_string(identity->file_index) + ":" +
                                  identity->owner_sid_sha256;
    VaultTarget target;
    // 21 characters of prefix, 64 hex digits, "/" and 64 more: 21 + 64 + 1 + 64 = 150, the length
    // kVaultTargetLength states.
    target.name = std::string(kVaultTargetPrefix) + sha256_hex(root_text) + "/" + sha256_hex(entry);
    // The binding covers the full name, so a blob copied from one target to another does not match
    // the binding it is opened under.
    target.binding = sha256(target.name);
    return target;
}

tl::expected<std::optional<SecureBytes>, std::string> read_vault_credential(CredentialVault& vault,
                                                                            std::string_view target) {
    auto record = vault.read(target);
    if (!record) return gmail_storage_review_error();
    // An empty optional means no entry, which callers must keep apart from an error: write and
    // delete go on, read refuses.
    if (!*record) return std::optional<SecureBytes>();
    const CredentialRecord& found = **record;
    // A record with any other type, persistence, attributes, size or target is treated as foreign
    // and refused, so write and delete stop before changing it.
    if (found.type != kCredentialTypeGeneric || found.persist != kCredentialPersistLocalMachine ||
        found.attribute_count != 0 || found.blob.empty() || found.blob.size() > kCredentialBlobMax ||
        found.target != target)
        return gmail_storage_review_error();
    return std::optional<SecureBytes>(std::move((*record)->blob));
}

// Seals the secret, replaces the entry, then reads it back and compares. An error after the vault
// write does not restore the earlier entry, so a caller cannot take failure to mean that nothing
// changed.
tl::expected<void, std::string> write_gmail_credential(GmailVaultAccess& access, std::string_view entry,
                                                       std::span<const std::uint8_t> secret) {
    if (secret.empty() || secret.size() > kGmailSecretMax) return gmail_storage_review_error();
    auto session = begin_vault_session(access, entry);
    if (!session) return tl::make_unexpected(session.error());
    const VaultTarget& target = session->target;
    auto sealed = seal_gmail_credential(target.binding, secret);
    if (!sealed) return gmail_storage_review_error();
    SecureBytes blob(std::move(*sealed));
    // The vault's limit applies to the sealed bytes, so it can be judged only after sealing.
    // Judging it before the vault is touched is what leaves the stored credential in place, as the
    // message says.
    if (blob.size() > kCredentialBlobMax) return tl::make_unexpected(std::string(kCredentialTooLarge));

    auto existing = read_vault_credential(*access.vault, target.name);
    if (!existing) return tl::make_unexpected(existing.error());
    // An entry that does not open under this binding was not sealed for this target; it is left
    // alone and not overwritten.
    if (*existing && !open_under(target, (*existing)->view())) return gmail_storage_review_error();
    if (!access.vault->write(target.name, blob.view())) return gmail_storage_review_error();

    auto stored = read_vault_credential(*access.vault, target.name);
    if (!stored) return tl::make_unexpected(stored.error());
    if (!*stored) return gmail_storage_review_error();
    auto opened = open_under(target, (*stored)->view());
    // Opening is not enough: the secret must match byte for byte, or an older value still in the
    // vault would pass as the new one.
    if (!opened || !same_bytes(opened->view(), secret)) return gmail_storage_review_error();
    if (!verify_custody_dir(*session->root)) return gmail_storage_review_error();
    return {};
}

tl::expected<SecureBytes, std::string> read_gmail_credential(GmailVaultAccess& access,
                                                             std::string_view entry) {
    auto session = begin_vault_session(access, entry);
    if (!session) return tl::make_unexpected(session.error());
    auto stored = read_vault_credential(*access.vault, session->target.name);
    if (!stored) return tl::make_unexpected(stored.error());
    if (!*stored) return gmail_storage_review_error();
    auto opened = open_under(session->target, (*stored)->view());
    // The UTF-8 check is on the opened secret, so callers can treat the bytes as text. Writing
    // does not check this: a non-UTF-8 secret could be stored but not read back through here.
    if (!opened || opened->empty() || !is_valid_utf8(text_of(opened->view())))
        return gmail_storage_review_error();
    if (!verify_custody_dir(*session->root)) return gmail_storage_review_error();
    return std::move(*opened);
}

tl::expected<void, std::string> delete_gmail_credential(GmailVaultAccess& access, std::string_view entry) {
    auto session = begin_vault_session(access, entry);
    if (!session) return tl::make_unexpected(session.error());
    const VaultTarget& target = session->target;
    auto stored = read_vault_credential(*access.vault, target.name);
    if (!stored) return tl::make_unexpected(stored.error());
    if (*stored) {
        if (!open_under(target, (*stored)->view())) return gmail_storage_review_error();
        if (!access.vault->remove(target.name)) return gmail_storage_review_error();
    }
    // Looks again even when nothing was found the first time, so success means the entry was
    // absent at the last look, while the lock was still held.
    auto again = read_vault_credential(*access.vault, target.name);
    if (!again) return tl::make_unexpected(again.error());
    if (*again) return gmail_storage_review_error();
    if (!verify_custody_dir(*session->root)) return gmail_storage_review_error();
    return {};
}

// `check` runs between the vault operations, each of which takes and releases the vault lock by
// itself, so the lock is not held while `check` runs.
tl::expected<void, std::string> check_keyring_entry(GmailVaultAccess& access, std::string_view entry,
                                                    const GmailCheck& check) {
    if (auto checked = check(); !checked) return checked;
    const std::span<const std::uint8_t> probe(reinterpret_cast<const std::uint8_t*>(kProbeText.data()),
                                              kProbeText.size());
    if (auto written = write_gmail_credential(access, entry, probe); !written) return written;
    // Holds the first failure after the write, so that the delete below still runs. If `check`
    // fails right after the write, the read is skipped, the probe entry is deleted and that error
    // is returned, even when the delete fails too.
    std::optional<std::string> remembered;
    if (auto checked = check(); !checked) {
        remembered = checked.error();
    } else if (auto read = read_gmail_credential(access, entry); !read) {
        remembered = read.error();
    } else if (auto again = check(); !again) {
        remembered = again.error();
    } else if (!same_bytes(read->view(), probe)) {
        remembered = std::string(kKeyringNotConfirmed);
    }
    auto deleted = delete_gmail_credential(access, entry);
    if (remembered) return tl::make_unexpected(std::move(*remembered));
    if (!deleted) return deleted;
    // Conditions may have changed during the delete, so the last word belongs to `check`.
    return check();
}

tl::expected<SecureBytes, std::string> encode_refresh_record(std::string_view client_id,
                                                             std::string_view account_id,
                                                             std::string_view address,
                                                             std::string_view refresh_token) {
    std::string out;
    out.reserve(128);
    out += '{';
    append_member(out, "schema", kRefreshSchema);
    out += ',';
    append_member(out, "scope", google::kGmailScopes);
    out += ',';
    // The client id is stored as its SHA-256, which is enough for the decoder to tell that a
    // record belongs to another client.
    append_member(out, "client_fingerprint", sha256_hex(client_id));
    out += ',';
    append_member(out, "account_id", account_id);
    out += ',';
    append_member(out, "address", address);
    out += ',';
    append_member(out, "refresh_token", refresh_token);
    out += '}';
    SecureBytes bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    wipe_text_storage(out);
    return bytes;
}

tl::expected<std::string, std::string> decode_refresh_record(std::span<const std::uint8_t> bytes,
                                                             std::string_view client_id,
                                                             const Account& account) {
    const auto reconnect = tl::make_unexpected(std::string(kReconnectAccount));
    // A repeated key is not an error: its last value counts, and the member count below sees the
    // key once.
    auto parsed = read_json(text_of(bytes), JsonReadOptions{DuplicateKeys::LaterWins});
    if (!parsed || !parsed->is_object()) return reconnect;
    Json& record = *parsed;
    auto token_member = record.find("refresh_token");
    if (token_member == record.end() || !token_member->is_string()) return reconnect;
    std::string token = std::move(token_member->get_ref<std::string&>());
    // The token is taken out before the other members are compared, so a full record of six leaves
    // exactly five.
    record.erase(token_member);
    // From here on a refusal must go through this, so that the token text is wiped before
    // returning.
    const auto wiped = [&token] {
        wipe_text_storage(token);
        return tl::make_unexpected(std::string(kReconnectAccount));
    };
    // A member that is missing or not a string counts as a mismatch.
    const auto text_is = [&record](std::string_view key, std::string_view expected) {
        const std::string* value = string_member(record, key);
        return value != nullptr && *value == expected;
    };
    // With the count at five and five different keys matched, no unknown member can be present. A
    // record with one extra member leaves six and is refused.
    if (record.size() != 5 || !text_is("schema", kRefreshSchema) || !text_is("scope", google::kGmailScopes) ||
        !text_is("client_fingerprint", sha256_hex(client_id)) || !text_is("account_id", account.id) ||
        !text_is("address", account.address))
        return wiped();
    // The token must be 1 to 8,192 bytes of visible ASCII; a space (0x20), a line break or a
    // non-ASCII byte refuses the whole record.
    if (token.empty() || token.size() > kRefreshTokenMax ||
        !std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
        return wiped();
    return token;
}

} // namespace selka
