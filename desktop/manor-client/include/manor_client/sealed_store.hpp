#pragma once

// Sealed private files: "SELKA_DPAPI_V1", a NUL, then a blob sealed for this user
// (platform/data_protection.hpp), kept in a Private custody directory. The sealing key
// is one random 256-bit key per user, shared by both editions. It lives in the
// desktop's Secret Service; where none answers, in an owner-only file under the local
// data folder ("ormin-selka/data-protection/key"), which protects no better than the
// file's permissions. The key file is read once per process and kept in memory (by its
// folder, so another HOME reads its own); the Secret Service is asked on every use.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "manor_client/errors.hpp"
#include "platform/secure_bytes.hpp"

namespace selka {

inline constexpr std::string_view kSealedHeader{"SELKA_DPAPI_V1\0", 15};
inline constexpr std::uint64_t kSealedPayloadBound = 16'777'216;
inline constexpr std::uint64_t kSealedFileBound = 16'842'752;
inline constexpr std::size_t kGmailCredentialSecretMax = 16'384;
inline constexpr std::size_t kGmailCredentialHeaderBytes = 62;

// The sealed file bytes for a payload of at most 16 MiB.
// LOCAL "private payload exceeds bound", or "CryptProtectData: <reason>".
tl::expected<std::vector<std::uint8_t>, ManorError> dpapi_seal(std::span<const std::uint8_t> payload);

// The payload of sealed file bytes. "private store exceeds bound", "private store is not
// DPAPI sealed", "CryptUnprotectData: <reason>" (invalid_data).
CustodyResult<SecureBytes> dpapi_unseal(std::span<const std::uint8_t> sealed);

// Path rules of a private file (absolute, no NUL, no "."/"..", no link on the way, the
// ancestors directories, the file not a directory); on a read the file must exist.
CustodyResult<void> check_private_path(std::string_view path, bool write);
// The Private custody of the file's parent, created only for a write.
CustodyResult<DirCustody> open_private_parent(std::string_view path, bool write);

// ---- a private file in a Private custody the caller holds ------------------------------
// The stores' way: the directory is walked once, when the caller opens it, and every
// operation here works relative to it. `name` follows the last step of the path rules
// (an allowed basename; no link or directory there; on a read the file must exist).
// PRIVATE_DIRECTORY_REQUIRED for a custody of another mode.

// Reads and unseals a private file. A missing file is the system's not-found error.
CustodyResult<SecureBytes> read_private_store(const DirCustody& dir, std::string_view name);
// The same, with any failure as LOCAL carrying the error's text.
tl::expected<SecureBytes, ManorError> load_private_store(const DirCustody& dir, std::string_view name);
// Seals and atomically replaces a private file.
tl::expected<void, ManorError> write_private_store(const DirCustody& dir, std::string_view name,
                                                   std::span<const std::uint8_t> payload);

// ---- a private file by path, for callers that hold no custody ---------------------------
// The path rules, then the parent opened once, then the same as above.

CustodyResult<SecureBytes> read_private_store(std::string_view path);
tl::expected<SecureBytes, ManorError> load_private_store(std::string_view path);
// The parent must exist.
tl::expected<void, ManorError> write_private_store(std::string_view path,
                                                   std::span<const std::uint8_t> payload);

// The mail credential envelope: header "SELKA_GMAIL_CREDENTIAL_V1\0", a 32-byte binding,
// the secret's length (u32 little-endian, 1..16384) and the secret, sealed whole.
tl::expected<std::vector<std::uint8_t>, ManorError>
seal_gmail_credential(std::span<const std::uint8_t, 32> binding, std::span<const std::uint8_t> secret);
// "Gmail credential role or binding refused" (invalid_data) unless header, binding and
// length all match.
CustodyResult<SecureBytes> open_gmail_credential(std::span<const std::uint8_t, 32> binding,
                                                 std::span<const std::uint8_t> sealed);

} // namespace selka
