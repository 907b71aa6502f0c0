#include "manor_client/sealed_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/data_protection.hpp"
#include "platform/secret_service.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGmailCredentialHeader{"SELKA_GMAIL_CREDENTIAL_V1\0", 26};
constexpr std::size_t kBindingBytes = 32;
constexpr std::string_view kKeyDirSuffix = "/ormin-selka/data-protection";
constexpr std::string_view kKeyFileName = "key";
constexpr std::string_view kKeyLockName = ".key.lock";
constexpr auto kKeyLockWait = 5s;
constexpr std::uint64_t kKeyFileBound = 64;

const SecretKey& protection_secret_key() {
    static const SecretKey key{
        "org.ormin.selka.DataProtectionKey",
        {{"product", "ormin-selka"}, {"purpose", "data-protection-key"}, {"version", "1"}}};
    return key;
}

CustodyError invalid_data(std::string text) {
    return CustodyError::refusal(ErrorCategory::invalid_data, std::move(text));
}
CustodyError invalid_input(std::string text) {
    return CustodyError::refusal(ErrorCategory::invalid_input, std::move(text));
}

// The keys that may open a blob, the sealing key first. Both places are consulted:
// a key found in the Secret Service seals; one in the key file still opens what was
// sealed while no Secret Service answered.
struct ProtectionKeys {
    std::vector<SealingKeyCache::Key> keys;
};

std::optional<SecureBytes> decode_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return std::nullopt;
    SecureBytes key(std::move(*decoded));
    if (key.size() != kAes256KeyBytes) return std::nullopt;
    return key;
}

SealingKeyCache::Key shared_key(SecureBytes key) {
    return std::make_shared<const SecureBytes>(std::move(key));
}

// What the Secret Service said about the sealing key.
struct KeyringKey {
    SealingKeyCache::Key key; // null when it holds none
    bool answers = false;     // a Secret Service answered, with a key or without
};

// Where the keyring's key is kept for the process: one per user, whatever the folders.
constexpr std::string_view kKeyringPlace = "secret-service";

// Asked once per process and kept once found: every ask is a round trip to the keyring
// daemon, several per sealed file otherwise. A key removed from the keyring stops opening
// files in every process started afterwards; a running one keeps what it already read,
// as it keeps the files it already opened.
tl::expected<KeyringKey, std::string> keyring_key() {
    if (SealingKeyCache::Key kept = process_sealing_keys().find(kKeyringPlace))
        return KeyringKey{std::move(kept), true};
    auto looked_up = secret_lookup(protection_secret_key());
    KeyringKey found;
    found.answers = looked_up || looked_up.error().kind != SecretServiceError::Kind::Unavailable;
    if (!looked_up || !*looked_up) return found;
    auto key = decode_key(**looked_up);
    secure_zero(**looked_up);
    if (!key) return tl::make_unexpected("the keyring holds a malformed sealing key");
    found.key = process_sealing_keys().keep(kKeyringPlace, shared_key(std::move(*key)));
    return found;
}

// The keys from the Secret Service and the key file in `folder`, making a key when there
// is none and `create` asks for one. A key file read or made here is kept for the process.
tl::expected<ProtectionKeys, std::string> read_protection_keys(const std::string& folder, bool create) {
    auto dir = open_custody_dir(folder, create, CustodyMode::Private);
    // A reader without the local key folder may still find the key in the keyring.
    bool folder_missing = !dir && !create && dir.error().is(kCustodyMissing);
    if (!dir && !folder_missing) return tl::make_unexpected("sealing key folder: " + dir.error().text());
    // One lock around look-up and creation, so that two processes starting together
    // cannot each make a key of their own.
    std::optional<CustodyLock> lock;
    if (dir) {
        auto taken = lock_custody_file(*dir, kKeyLockName, kKeyLockWait);
        if (!taken) return tl::make_unexpected("sealing key lock: " + taken.error().text());
        lock = std::move(*taken);
    }

    ProtectionKeys found;
    KeyringKey keyring = TRY(keyring_key());
    if (keyring.key) found.keys.push_back(std::move(keyring.key));
    if (folder_missing) return found;
    auto file = read_custody_file(*dir, kKeyFileName, kKeyFileBound);
    if (!file) return tl::make_unexpected("sealing key file: " + file.error().text());
    if (*file) {
        SecureBytes key(std::move(**file));
        if (key.size() != kAes256KeyBytes) return tl::make_unexpected("the sealing key file is malformed");
        found.keys.push_back(process_sealing_keys().keep(folder, shared_key(std::move(key))));
    }
    if (!found.keys.empty() || !create) return found;

    SecureBytes fresh{std::vector<std::uint8_t>(kAes256KeyBytes)};
    fill_random(fresh.mutable_view());
    if (keyring.answers) {
        std::string text = base64_encode(fresh.view());
        auto stored = secret_store(protection_secret_key(), "Selka data protection key", text);
        secure_zero(text);
        if (stored) {
            found.keys.push_back(process_sealing_keys().keep(kKeyringPlace, shared_key(std::move(fresh))));
            return found;
        }
        if (stored.error().kind != SecretServiceError::Kind::Unavailable)
            return tl::make_unexpected("the keyring refused the sealing key: " + stored.error().message);
    }
    auto created = create_custody_file(*dir, kKeyFileName, fresh.view());
    if (!created) return tl::make_unexpected("sealing key file: " + created.error().text());
    found.keys.push_back(process_sealing_keys().keep(folder, shared_key(std::move(fresh))));
    return found;
}

// The keys of this user. The key file is read once per process: once made it is never
// replaced (a damaged one stops sealing and is left as it is), so the key read stays
// the key, and the folder's walk, the key lock and the read are not repeated for every
// sealed file. It is kept under its folder, so a process whose HOME or data folder
// changes reads the key found there.
tl::expected<ProtectionKeys, std::string> load_protection_keys(bool create) {
    auto local = local_app_data_dir();
    if (!local) return tl::make_unexpected("no local data folder for the sealing key");
    const std::string folder = *local + std::string(kKeyDirSuffix);
    SealingKeyCache::Key kept = process_sealing_keys().find(folder);
    if (!kept) return read_protection_keys(folder, create);
    ProtectionKeys found;
    KeyringKey keyring = TRY(keyring_key());
    if (keyring.key) found.keys.push_back(std::move(keyring.key));
    found.keys.push_back(std::move(kept));
    return found;
}

CustodyResult<void> ensure_text_basename(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.ends_with('.') || name.ends_with(' ') ||
        name.find_first_of(std::string_view("\0\"*/:<>?\\|", 10)) != std::string_view::npos)
        return tl::make_unexpected(invalid_input("private path basename refused"));
    return {};
}

struct SplitPath {
    std::string parent;
    std::string name;
};

CustodyResult<SplitPath> split_private_path(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return tl::make_unexpected(invalid_input("private path has no parent"));
    // "/name" has the root as its parent.
    std::string parent(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    std::string name(path.substr(slash + 1));
    if (name.empty()) return tl::make_unexpected(invalid_input("private path has no basename"));
    return SplitPath{std::move(parent), std::move(name)};
}

// One step of a private path, looked at without following it: `name` relative to `at`
// (AT_FDCWD for a whole path). `last` is the file itself, which a write may still make.
CustodyResult<void> check_private_entry(int at, const std::string& name, bool last, bool write) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && last && write) return {};
        return tl::make_unexpected(CustodyError::os(errno));
    }
    if (S_ISLNK(st.st_mode))
        return tl::make_unexpected(CustodyError::refusal(ErrorCategory::permission_denied,
                                                         "private path component is a reparse point"));
    if (!last && !S_ISDIR(st.st_mode))
        return tl::make_unexpected(CustodyError::refusal(ErrorCategory::not_a_directory,
                                                         "private path ancestor is not a directory"));
    if (last && S_ISDIR(st.st_mode))
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::is_a_directory, "private store destination is a directory"));
    return {};
}

// The last step of the path rules, taken in a held Private custody: its ancestors were
// proved when it was opened.
CustodyResult<void> check_private_name(const DirCustody& dir, std::string_view name, bool write) {
    if (dir.mode != CustodyMode::Private)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::permission_denied, std::string(kPrivateDirectoryRequired)));
    TRY(ensure_text_basename(name));
    return check_private_entry(dir.fd(), std::string(name), true, write);
}

// A private file's parent, opened in custody, and the file's name in it.
struct PrivateParent {
    DirCustody dir;
    std::string name;
};

CustodyResult<PrivateParent> open_private_file_parent(std::string_view path, bool write) {
    SplitPath split = TRY(split_private_path(path));
    TRY(ensure_text_basename(split.name));
    TRY(check_private_path(path, write));
    DirCustody dir = TRY(open_custody_dir(split.parent, write, CustodyMode::Private));
    return PrivateParent{std::move(dir), std::move(split.name)};
}

// The read and the write once the name has passed the path rules.
CustodyResult<SecureBytes> read_checked_store(const DirCustody& dir, std::string_view name) {
    auto bytes = TRY(read_custody_file(dir, name, kSealedFileBound));
    if (!bytes)
        return tl::make_unexpected(CustodyError::refusal(ErrorCategory::not_found, "private store missing"));
    SecureBytes sealed(std::move(*bytes));
    return dpapi_unseal(sealed.view());
}

tl::expected<void, ManorError> write_checked_store(const DirCustody& dir, std::string_view name,
                                                   std::span<const std::uint8_t> payload) {
    auto sealed = TRY(dpapi_seal(payload));
    return local_step(replace_custody_file(dir, name, sealed));
}

} // namespace

tl::expected<std::vector<std::uint8_t>, ManorError> dpapi_seal(std::span<const std::uint8_t> payload) {
    if (payload.size() > kSealedPayloadBound)
        return tl::make_unexpected(ManorError::local("private payload exceeds bound"));
    auto keys = load_protection_keys(true);
    if (!keys) return tl::make_unexpected(ManorError::local("CryptProtectData: " + keys.error()));
    auto blob = protect_with_key(keys->keys.front()->view(), payload, as_bytes(kSealedHeader));
    std::vector<std::uint8_t> sealed(kSealedHeader.begin(), kSealedHeader.end());
    sealed.insert(sealed.end(), blob.begin(), blob.end());
    return sealed;
}

CustodyResult<SecureBytes> dpapi_unseal(std::span<const std::uint8_t> sealed) {
    if (sealed.size() > kSealedFileBound)
        return tl::make_unexpected(invalid_data("private store exceeds bound"));
    if (sealed.size() < kSealedHeader.size() + 1 ||
        !std::equal(kSealedHeader.begin(), kSealedHeader.end(), sealed.begin()))
        return tl::make_unexpected(invalid_data("private store is not DPAPI sealed"));
    auto blob = sealed.subspan(kSealedHeader.size());
    auto keys = load_protection_keys(false);
    if (!keys) return tl::make_unexpected(invalid_data("CryptUnprotectData: " + keys.error()));
    if (keys->keys.empty())
        return tl::make_unexpected(invalid_data("CryptUnprotectData: no sealing key for this user"));
    UnprotectFailure last = UnprotectFailure::NotAuthentic;
    for (const auto& key : keys->keys) {
        auto opened = unprotect_with_key(key->view(), blob, as_bytes(kSealedHeader));
        if (opened) {
            if (opened->size() > kSealedPayloadBound)
                return tl::make_unexpected(invalid_data("decrypted private payload exceeds bound"));
            return std::move(*opened);
        }
        last = opened.error();
    }
    return tl::make_unexpected(invalid_data(last == UnprotectFailure::Malformed
                                                ? "CryptUnprotectData: malformed sealed blob"
                                                : "CryptUnprotectData: sealed for another key or damaged"));
}

CustodyResult<void> check_private_path(std::string_view path, bool write) {
    if (!path.starts_with('/')) return tl::make_unexpected(invalid_input("private path must be absolute"));
    if (path.find('\0') != std::string_view::npos)
        return tl::make_unexpected(invalid_input("private path contains interior NUL"));
    std::vector<std::string_view> parts;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    for (std::string_view part : parts) {
        if (part == ".") return tl::make_unexpected(invalid_input("private path has relative component"));
        if (part == "..") return tl::make_unexpected(invalid_input("private path traversal refused"));
    }
    std::string working;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        working += '/';
        working += parts[i];
        TRY(check_private_entry(AT_FDCWD, working, i + 1 == parts.size(), write));
    }
    return {};
}

CustodyResult<DirCustody> open_private_parent(std::string_view path, bool write) {
    PrivateParent parent = TRY(open_private_file_parent(path, write));
    return std::move(parent.dir);
}

CustodyResult<SecureBytes> read_private_store(const DirCustody& dir, std::string_view name) {
    TRY(check_private_name(dir, name, false));
    return read_checked_store(dir, name);
}

tl::expected<SecureBytes, ManorError> load_private_store(const DirCustody& dir, std::string_view name) {
    return local_step(read_private_store(dir, name));
}

tl::expected<void, ManorError> write_private_store(const DirCustody& dir, std::string_view name,
                                                   std::span<const std::uint8_t> payload) {
    TRY(local_step(check_private_name(dir, name, true)));
    return write_checked_store(dir, name, payload);
}

CustodyResult<SecureBytes> read_private_store(std::string_view path) {
    PrivateParent parent = TRY(open_private_file_parent(path, false));
    return read_checked_store(parent.dir, parent.name);
}

tl::expected<SecureBytes, ManorError> load_private_store(std::string_view path) {
    return local_step(read_private_store(path));
}

tl::expected<void, ManorError> write_private_store(std::string_view path,
                                                   std::span<const std::uint8_t> payload) {
    PrivateParent parent = TRY(local_step(open_private_file_parent(path, true)));
    return write_checked_store(parent.dir, parent.name, payload);
}

tl::expected<std::vector<std::uint8_t>, ManorError>
seal_gmail_credential(std::span<const std::uint8_t, 32> binding, std::span<const std::uint8_t> secret) {
    if (secret.empty() || secret.size() > kGmailCredentialSecretMax)
        return tl::make_unexpected(ManorError::local("Gmail credential bound exceeded"));
    std::vector<std::uint8_t> envelope;
    envelope.reserve(kGmailCredentialHeaderBytes + secret.size());
    envelope.insert(envelope.end(), kGmailCredentialHeader.begin(), kGmailCredentialHeader.end());
    envelope.insert(envelope.end(), binding.begin(), binding.end());
    auto length = static_cast<std::uint32_t>(secret.size());
    for (int i = 0; i < 4; ++i)
        envelope.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    envelope.insert(envelope.end(), secret.begin(), secret.end());
    SecureBytes wiped_on_return(std::move(envelope));
    return dpapi_seal(wiped_on_return.view());
}

CustodyResult<SecureBytes> open_gmail_credential(std::span<const std::uint8_t, 32> binding,
                                                 std::span<const std::uint8_t> sealed) {
    SecureBytes plain = TRY(dpapi_unseal(sealed));
    auto bytes = plain.view();
    auto refused = [] {
        return tl::make_unexpected(invalid_data("Gmail credential role or binding refused"));
    };
    if (bytes.size() < kGmailCredentialHeaderBytes ||
        !std::equal(kGmailCredentialHeader.begin(), kGmailCredentialHeader.end(), bytes.begin()) ||
        !std::equal(binding.begin(), binding.end(), bytes.begin() + kGmailCredentialHeader.size()))
        return refused();
    std::size_t at = kGmailCredentialHeader.size() + kBindingBytes;
    std::uint32_t length =
        static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    if (length < 1 || length > kGmailCredentialSecretMax ||
        bytes.size() != length + kGmailCredentialHeaderBytes)
        return refused();
    return SecureBytes(bytes.subspan(kGmailCredentialHeaderBytes));
}

} // namespace selka
