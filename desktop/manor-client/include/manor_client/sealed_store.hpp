#pragma once

// Sealed private files: "SELKA_DPAPI_V1", a NUL, then a blob sealed for this user
// (platform/data_protection.hpp), kept in a Private custody directory. The sealing key
// is one random 256-bit key per user, shared by both editions. It lives in the
// desktop's Secret Service; where none answers, in an owner-only file under the local
// data folder ("ormin-selka/data-protection/key"), which protects no better than the
// file's permissions.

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

// Reads and unseals a private file. A missing file is the system's not-found error.
CustodyResult<SecureBytes> read_private_store(std::string_view path);
// The same, with any failure as LOCAL carrying the error's text.
tl::expected<SecureBytes, ManorError> load_private_store(std::string_view path);
// Seals and atomically replaces a private file; the parent must exist.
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
