/*
 * Wraps OpenSSL's libcrypto and Linux getrandom() for SHA-256, AES-256-GCM, Ed25519, random bytes,
 * wiping and constant-time comparison. The library is started while this unit's statics are
 * initialized, and both the one-shot and the streaming hash then share one fetched digest method.
 * Library objects sit behind owning wrappers, so an exception on the way out still frees them.
 * Hashing, sealing, signing and random failures throw, whereas a sealed message, signature or
 * encoded public key that does not check out is answered with nullopt or false.
 */
#include "platform/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace selka {

namespace {

// Before any other use of the library: only its first start decides the teardown at exit.
[[maybe_unused]] const bool crypto_library_ready_at_start = (init_crypto_library(), true);

// Fetched once: handing EVP_Digest the legacy EVP_sha256() makes it look the
// implementation up again, under a lock, on every call. A fetched method is shared
// read-only by all threads.
const EVP_MD* sha256_method() {
    // The result of the first call is kept for the life of the process and never freed. A failed
    // fetch is kept too: each later call then falls back to EVP_sha256().
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return method != nullptr ? method : EVP_sha256();
}

} // namespace

// Without OpenSSL's own atexit handler, the library stays usable for code that still runs while
// the process exits.
void init_crypto_library() {
    // Starts the library once however often it is asked; a library that cannot start
    // fails the first call that needs it.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 is unavailable");
    return digest;
}

// Hashes the characters as raw bytes, with no terminator added.
Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Owns the raw context. EVP_MD_CTX_free accepts null, so a failed allocation needs no special case
// here and is caught in the stream's constructor.
struct Sha256Stream::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

// When this throws, context_ is already built and frees its context by itself.
Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, sha256_method(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

// Defaulted here, after Context is complete, because destroying a unique_ptr needs the whole type.
Sha256Stream::~Sha256Stream() = default;

// Chunk borders do not matter: "ab" followed by "c" gives the same digest as "abc".
void Sha256Stream::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

// Ends the stream: a finalized context takes no more data without a new init, which nothing here
// does, so one object yields one digest.
Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 is unavailable");
    return digest;
}

void fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom() may give fewer bytes than asked, so the loop goes on from what it has: 256
        // of 300 leaves 44 for the next call. With flags 0 it blocks until the kernel's generator
        // has been seeded.
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system random generator failed");
        }
        filled += static_cast<std::size_t>(got);
    }
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void secure_zero(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Covers size() characters and keeps the length; wipe_text_storage() also covers the spare
// capacity and empties the string.
void secure_zero(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

} // namespace selka

namespace selka {
namespace {

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The EVP update calls take an int length, so anything above 2147483647 is refused instead of
// turning negative in the cast.
int as_int(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("buffer too large for the cipher");
    return static_cast<int>(n);
}

CipherCtx gcm_context(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
    // EVP_CipherInit_ex takes bare pointers without lengths, so a short key or nonce would be read
    // past its end. Twelve bytes is also OpenSSL's default GCM nonce length, so none is set.
    if (key.size() != kAes256KeyBytes || nonce.size() != kGcmNonceBytes)
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                                  encrypt ? 1 : 0) != 1)
        throw std::runtime_error("AES-256-GCM is unavailable");
    return ctx;
}

} // namespace

// Returns the ciphertext, as long as the plaintext, followed by the tag. The caller must never use
// a nonce twice with the same key; nothing here remembers them.
std::vector<std::uint8_t> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<const std::uint8_t> plaintext) {
    CipherCtx ctx = gcm_context(key, nonce, true);
    std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
    int length = 0;
    // A null output pointer marks the input as additional data: authenticated but not encrypted.
    // It must go in before the text.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), as_int(aad.size())) != 1)
        throw std::runtime_error("AES-256-GCM failed");
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), as_int(plaintext.size())) != 1)
        throw std::runtime_error("AES-256-GCM failed");
    int final_bytes = 0;
    // GCM pads nothing, so the final call adds no bytes and the tag lands right behind the text.
    // The tag can be read only after that call.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_bytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                            out.data() + plaintext.size()) != 1)
        throw std::runtime_error("AES-256-GCM failed");
    return out;
}

// Nullopt means the input is shorter than a tag or did not authenticate under this key, nonce and
// aad. A key or nonce of the wrong size throws instead. Input of exactly one tag can succeed with
// an empty vector.
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kGcmTagBytes) return std::nullopt;
    CipherCtx ctx = gcm_context(key, nonce, false);
    std::size_t text_bytes = sealed.size() - kGcmTagBytes;
    std::vector<std::uint8_t> out(text_bytes);
    int length = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), as_int(aad.size())) != 1)
        return std::nullopt;
    int written = 0;
    if (text_bytes > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), as_int(text_bytes)) != 1)
        return std::nullopt;
    // Copied because the control call takes a non-const pointer.
    std::array<std::uint8_t, kGcmTagBytes> tag{};
    std::copy(sealed.end() - kGcmTagBytes, sealed.end(), tag.begin());
    int final_bytes = 0;
    // The expected tag has to be set before the final call, which is what compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag.data()) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_bytes) != 1) {
        // The text was decrypted before the tag was compared, so it is wiped rather than left in
        // freed memory.
        secure_zero(out);
        return std::nullopt;
    }
    return out;
}

struct Ed25519KeyPair::Impl {
    Pkey key;
};

Ed25519KeyPair::Ed25519KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from pair has lost its key, and public_key() and sign() dereference impl_ unchecked, so
// only assign to it or destroy it.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair::~Ed25519KeyPair() = default;

// The same seed gives the same pair. A wrong length is the caller's error and gives nullopt; a
// refusal at the right length throws.
std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != kEd25519SeedBytes) return std::nullopt;
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("Ed25519 is unavailable");
    return Ed25519KeyPair(std::make_unique<Impl>(Impl{std::move(key)}));
}

std::array<std::uint8_t, kEd25519PublicKeyBytes> Ed25519KeyPair::public_key() const {
    std::array<std::uint8_t, kEd25519PublicKeyBytes> out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(impl_->key.get(), out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("Ed25519 public key unavailable");
    return out;
}

std::array<std::uint8_t, kEd25519SignatureBytes>
Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, kEd25519SignatureBytes> signature{};
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 hashes the message itself, which is also why the
    // message is passed whole in one call. `length` goes in as the room available and comes back
    // as the bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size())
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // Compared with 1 because EVP_DigestVerify can return a negative error, which would count as
    // true.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
               1;
}

} // namespace selka

namespace selka {
// Wipes the whole capacity, since a vector shrunk from 64 bytes to 8 still holds the other 56.
// Size and capacity stay as they were.
void secure_zero(std::vector<std::uint8_t>& bytes) noexcept {
    if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}
void wipe_text_storage(std::string& text) noexcept {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    // A length difference is answered at once, so only the contents are hidden from timing, not
    // the length.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
    return equal_in_constant_time(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                  std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}
} // namespace selka

#include <openssl/bn.h>

namespace selka {
namespace {

struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// A new number with the value zero, never null, so the arithmetic below can use get() directly.
Bn bn() {
    Bn n(BN_new());
    if (!n) throw std::bad_alloc();
    return n;
}

} // namespace

// Checks that the bytes decode to a point on the curve: 255 bits of little-endian y, with the sign
// of x in the top bit. Only x squared is computed, never x itself.
bool ed25519_public_key_is_valid(std::span<const std::uint8_t> public_key) {
    if (public_key.size() != kEd25519PublicKeyBytes) return false;
    std::array<std::uint8_t, kEd25519PublicKeyBytes> y_bytes{};
    std::copy(public_key.begin(), public_key.end(), y_bytes.begin());
    // Byte 31 is the most significant: 0x81 there means a set sign and 0x01 as the top of y.
    bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    Bn p = bn(), y = bn(), d = bn(), one = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), t = bn();
    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
    // Refuses the 19 values from p to 2^255 - 1, which would be second spellings of 0 to 18.
    if (BN_cmp(y.get(), p.get()) >= 0) return false; // a non-canonical y
    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    // Division modulo p is multiplication by the inverse; subtracting the product from p then
    // supplies the minus sign.
    BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
    BN_set_word(t.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    BN_one(one.get());
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
    // Happens for y = 1 and y = p - 1. It must be settled here, because zero raised to the
    // exponent below is 0, not 1.
    if (BN_is_zero(x2.get())) return !x_sign; // x = 0 has no negative twin
    // A point exists exactly when x^2 is a square: Euler's criterion, x2^((p-1)/2) == 1.
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    // With p = 13 the exponent is 6: 4^6 leaves 1, so 4 is a square, while 2^6 leaves 12, so 2 is
    // not. The sign needs no check here, as the roots x and p - x differ in parity and one of them
    // matches.
    return BN_is_one(t.get());
}

} // namespace selka
