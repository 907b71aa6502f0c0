#pragma once

// Sealing bytes for this user: AES-256-GCM under a per-user 256-bit key. A blob is a
// version byte (1), a fresh 12-byte nonce, the ciphertext and its 16-byte tag. The
// caller's `aad` (a file header, say) is authenticated with it, so a blob moved behind
// another header does not open.

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "platform/secure_bytes.hpp"

namespace selka {

inline constexpr std::uint8_t kProtectBlobVersion = 1;
inline constexpr std::size_t kProtectBlobOverhead = 1 + 12 + 16;

enum class UnprotectFailure {
    Malformed,   // too short, or an unknown version byte
    NotAuthentic // the key, the data or the authenticated header do not match
};

std::vector<std::uint8_t> protect_with_key(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> payload,
                                           std::span<const std::uint8_t> aad);

tl::expected<SecureBytes, UnprotectFailure> unprotect_with_key(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> blob,
                                                               std::span<const std::uint8_t> aad);

} // namespace selka
