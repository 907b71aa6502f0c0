/*
 * Seals payloads into blobs, opens them again, and caches sealing keys by place. Both blob
 * functions rely on one layout (version, nonce, ciphertext with tag), so a change to the offsets
 * in one must be matched in the other. The cache is a map guarded by a mutex.
 */
#include "platform/data_protection.hpp"

#include <array>

#include "platform/crypto.hpp"

namespace selka {

std::vector<std::uint8_t> protect_with_key(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> payload,
                                           std::span<const std::uint8_t> aad) {
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one.
    std::array<std::uint8_t, kGcmNonceBytes> nonce{};
    fill_random(nonce);
    std::vector<std::uint8_t> sealed = aes256_gcm_seal(key, nonce, aad, payload);
    std::vector<std::uint8_t> blob;
    // A 10-byte payload takes 1 + 12 + 26 = 39 bytes.
    blob.reserve(1 + nonce.size() + sealed.size());
    blob.push_back(kProtectBlobVersion);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

tl::expected<SecureBytes, UnprotectFailure> unprotect_with_key(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> blob,
                                                               std::span<const std::uint8_t> aad) {
    // The size test runs first, keeping blob[0] and both subspans in range; exactly 29 bytes is an
    // empty payload.
    if (blob.size() < kProtectBlobOverhead || blob[0] != kProtectBlobVersion)
        return tl::make_unexpected(UnprotectFailure::Malformed);
    auto nonce = blob.subspan(1, kGcmNonceBytes);
    auto sealed = blob.subspan(1 + kGcmNonceBytes);
    auto opened = aes256_gcm_open(key, nonce, aad, sealed);
    if (!opened) return tl::make_unexpected(UnprotectFailure::NotAuthentic);
    return SecureBytes(std::move(*opened));
}

SealingKeyCache::Key SealingKeyCache::find(std::string_view place) const {
    std::lock_guard held(mutex_);
    auto it = keys_.find(place);
    return it == keys_.end() ? nullptr : it->second;
}

SealingKeyCache::Key SealingKeyCache::keep(std::string_view place, Key key) {
    std::lock_guard held(mutex_);
    // try_emplace leaves an existing entry alone, so a later caller gets the earlier key back.
    return keys_.try_emplace(std::string(place), std::move(key)).first->second;
}

void SealingKeyCache::forget_all() {
    std::lock_guard held(mutex_);
    keys_.clear();
}

SealingKeyCache& process_sealing_keys() {
    static SealingKeyCache cache;
    return cache;
}

} // namespace selka
