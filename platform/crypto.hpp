#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selka {

// Readies the crypto library once for the life of the process, without the teardown it
// would otherwise run at exit: the process's worker threads may still be ending then, and
// a thread that ends after that teardown leaves its per-thread state behind (or meets the
// teardown midway). Runs before `main` in every program that links this file; callers that
// hand the library to another one (the HTTP client's TLS) call it before they do.
void init_crypto_library();

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces: the digest of their concatenation.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // Ends the stream; no update may follow.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Fills `out` from the kernel's cryptographically secure generator. A failure of that
// generator is fatal (an exception ends the task): nothing may be made from weaker
// randomness in its place.
void fill_random(std::span<std::uint8_t> out);

// Overwrites a buffer that held a secret in a way the optimiser cannot drop.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;
void secure_zero(std::string& text) noexcept;
void secure_zero(std::vector<std::uint8_t>& bytes) noexcept;
// Overwrites the text's whole buffer (its capacity, not only its length) and empties it:
// for a secret whose buffer was reserved once, so no earlier copy of it was left behind.
void wipe_text_storage(std::string& text) noexcept;
// Compares every byte of two byte strings of the same length (no early exit that would
// tell how much of a secret matched); different lengths differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

} // namespace selka

namespace selka {

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// AES-256-GCM: ciphertext followed by the 16-byte tag; `aad` is authenticated, not
// encrypted. Open fails (nullopt) on any mismatch of key, nonce, data or tag.
std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> plaintext);
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// An Ed25519 key pair made from its 32-byte secret seed (RFC 8032). The library wipes
// the key material when the pair is dropped.
class Ed25519KeyPair {
public:
    // nullopt when the seed is not 32 bytes.
    static std::optional<Ed25519KeyPair> from_seed(std::span<const std::uint8_t> seed);

    Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
    Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
    ~Ed25519KeyPair();

    std::array<std::uint8_t, kEd25519PublicKeyBytes> public_key() const;
    std::array<std::uint8_t, kEd25519SignatureBytes> sign(std::span<const std::uint8_t> message) const;

private:
    struct Impl;
    explicit Ed25519KeyPair(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether 32 bytes decode to a point of the curve (RFC 8032 point decoding): the
// library's raw-key import accepts any 32 bytes and only fails later, at verification,
// which could not tell a bad key from a bad signature.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key);

// Standard RFC 8032 verification; false for a key or signature of the wrong length.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

} // namespace selka
