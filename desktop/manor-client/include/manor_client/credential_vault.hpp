#pragma once

// A small vault of generic credentials found by an exact target name, as the mail
// accounts keep their refresh records. Each record is kept in the desktop keyring (the
// Secret Service: our schema, the one attribute "target", the default collection) when
// one answers; where none answers (no keyring, or it is locked or has no default
// collection: nothing here ever prompts, creates or unlocks), in one sealed owner-only
// file per target under "<Local>/ormin-selka/credentials/", which protects no better
// than the file's permissions. A record is read back as found, so the caller can refuse
// one it did not write: an item with more attributes reads with an attribute count, one
// in another collection as kept for the session only, a file holding another target with
// that target.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/secure_bytes.hpp"

namespace selka {

inline constexpr std::uint32_t kCredentialTypeGeneric = 1;
inline constexpr std::uint32_t kCredentialPersistSession = 1;
inline constexpr std::uint32_t kCredentialPersistLocalMachine = 2;
inline constexpr std::size_t kCredentialBlobMax = 2'560;
inline constexpr std::string_view kCredentialSchema = "org.ormin.selka.Credential";
inline constexpr std::string_view kCredentialsDirSuffix = "/ormin-selka/credentials";

// Where a record written now is kept.
enum class CredentialStore {
    Keyring,    // the desktop keyring
    OwnerFiles, // the owner-only files: no keyring answered, or it is locked
};

struct CredentialRecord {
    std::uint32_t type = kCredentialTypeGeneric;
    std::uint32_t persist = kCredentialPersistLocalMachine;
    std::uint32_t attribute_count = 0;
    std::string target;
    SecureBytes blob;
};

// Failures carry the reason for tests and debugging; callers answer their own text.
class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    // The record stored under exactly `target`; nullopt when there is none.
    virtual tl::expected<std::optional<CredentialRecord>, std::string> read(std::string_view target) = 0;
    // Stores a generic, local-machine record without attributes (blob 1..2,560 bytes).
    virtual tl::expected<void, std::string> write(std::string_view target,
                                                  std::span<const std::uint8_t> blob) = 0;
    // Removes every copy; true when one was there.
    virtual tl::expected<bool, std::string> remove(std::string_view target) = 0;
    // Where a write would keep a record at this moment.
    virtual CredentialStore store_in_use() = 0;
};

// The keyring first, the owner-only files where it does not answer. A write to the
// keyring removes the file copy and a write to a file removes the keyring copy; a
// remove removes both.
std::shared_ptr<CredentialVault> system_credential_vault();

// The file name that holds `target` in the credentials folder.
std::string credential_file_name(std::string_view target);

} // namespace selka
