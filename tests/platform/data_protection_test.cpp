/*
 * Seals payloads under a raw key, takes the blobs apart to pin their layout, then damages them to
 * pin which failure each kind of damage reports. The layout test opens the sealed part with
 * aes256_gcm_open, so it holds without relying on unprotect_with_key, while the later ones go
 * through both directions. Keys are drawn afresh, so no ciphertext is compared with a stored
 * value. The last test uses no key and checks only the kind of error the secret service calls
 * give.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/data_protection.hpp"
#include "platform/secret_service.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

// Copies by the view's length, so zero bytes inside the text are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Each call draws a new key, which is what lets the "another key" case below stand for a wrong
// key.
std::vector<std::uint8_t> random_key() {
    std::vector<std::uint8_t> key(kAes256KeyBytes);
    fill_random(key);
    return key;
}

TEST(ProtectWithKey, LaysOutVersionNonceCiphertextAndTag) {
    const auto key = random_key();
    const auto aad = bytes_of("HEADER");
    // Size 0 leaves only the overhead, and 16 is exactly one AES block: GCM adds no padding, so
    // the blob must grow by the payload's size and nothing more.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{1000}}) {
        std::vector<std::uint8_t> payload(size, 0x5a);
        auto blob = protect_with_key(key, payload, aad);
        ASSERT_EQ(blob.size(), kProtectBlobOverhead + size) << size;
        EXPECT_EQ(blob[0], kProtectBlobVersion) << size;
        // The nonce is the blob's bytes 1..12, the rest is what AES-GCM sealed under it.
        std::vector<std::uint8_t> nonce(blob.begin() + 1, blob.begin() + 13);
        // Ciphertext and tag together, since aes256_gcm_open takes them as one run; for an empty
        // payload this is the tag alone.
        std::vector<std::uint8_t> sealed(blob.begin() + 13, blob.end());
        auto opened = aes256_gcm_open(key, nonce, aad, sealed);
        ASSERT_TRUE(opened.has_value()) << size;
        EXPECT_EQ(*opened, payload) << size;
    }
}

// The same payload sealed twice must never repeat a nonce under one key.
TEST(ProtectWithKey, DrawsAFreshNonceForEverySeal) {
    const auto key = random_key();
    const auto payload = bytes_of("same payload");
    auto first = protect_with_key(key, payload, {});
    auto second = protect_with_key(key, payload, {});
    // Compares bytes 1 to 12 only, the nonce; the version byte in front is the same in both blobs.
    EXPECT_NE(std::vector<std::uint8_t>(first.begin() + 1, first.begin() + 13),
              std::vector<std::uint8_t>(second.begin() + 1, second.begin() + 13));
}

TEST(UnprotectWithKey, OpensWhatWasProtectedUnderTheSameKeyAndHeader) {
    const auto key = random_key();
    // The explicit length keeps the trailing zero byte in the header; a view made from the literal
    // alone would stop before it and hold 5 bytes.
    const auto aad = bytes_of(std::string_view("SELKA\0", 6));
    for (const auto& payload : {bytes_of(""), bytes_of("x"), bytes_of(std::string("\0\1\2\377", 4))}) {
        auto opened = unprotect_with_key(key, protect_with_key(key, payload, aad), aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->copy_out(), payload);
    }
}

TEST(UnprotectWithKey, TellsMalformedBlobsFromInauthenticOnes) {
    const auto key = random_key();
    const auto aad = bytes_of("HEADER");
    const auto blob = protect_with_key(key, bytes_of("payload"), aad);
    // Flips the lowest bit of one byte in a copy, so each case differs from the good blob in a
    // single place. With the 7-byte payload, index 0 is the version, 1 the first nonce byte, 13
    // the first ciphertext byte and the last index is in the tag.
    auto changed = [&blob](std::size_t at) {
        auto copy = blob;
        copy.at(at) ^= 0x01;
        return copy;
    };
    // The shortest blob that can open. Taking one byte off it gives the longest blob that is too
    // short to be well formed.
    const auto empty_blob = protect_with_key(key, {}, aad);
    ASSERT_EQ(empty_blob.size(), kProtectBlobOverhead);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> blob;
        std::vector<std::uint8_t> aad;
        std::optional<UnprotectFailure> expected; // nullopt: opens
    };
    // Malformed is for blobs too short for the overhead or with an unknown version; whatever has
    // the right shape but fails the tag check is NotAuthentic. So cutting the last byte of the
    // 7-byte payload's blob is NotAuthentic: it is still 6 bytes longer than the overhead.
    const Case cases[] = {
        {"empty", key, {}, aad, UnprotectFailure::Malformed},
        {"one byte short of the overhead", key,
         std::vector<std::uint8_t>(empty_blob.begin(), empty_blob.end() - 1), aad,
         UnprotectFailure::Malformed},
        {"exactly the overhead (an empty payload)", key, empty_blob, aad, std::nullopt},
        {"unknown version byte", key, changed(0), aad, UnprotectFailure::Malformed},
        {"nonce changed", key, changed(1), aad, UnprotectFailure::NotAuthentic},
        {"ciphertext changed", key, changed(13), aad, UnprotectFailure::NotAuthentic},
        {"tag changed", key, changed(blob.size() - 1), aad, UnprotectFailure::NotAuthentic},
        {"last byte cut", key, std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), aad,
         UnprotectFailure::NotAuthentic},
        {"byte appended", key,
         [&] {
             auto copy = blob;
             copy.push_back(0);
             return copy;
         }(),
         aad, UnprotectFailure::NotAuthentic},
        {"another key", random_key(), blob, aad, UnprotectFailure::NotAuthentic},
        {"behind another header", key, blob, bytes_of("HEADEr"), UnprotectFailure::NotAuthentic},
        {"header left out", key, blob, {}, UnprotectFailure::NotAuthentic},
    };
    for (const auto& c : cases) {
        auto opened = unprotect_with_key(c.key, c.blob, c.aad);
        // A case that opens has no error to compare, so it must leave the loop body here.
        if (!c.expected) {
            EXPECT_TRUE(opened.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), *c.expected) << c.name;
    }
}

// With no session bus to reach, every call says the service is unavailable (so callers
// fall back) rather than that it refused.
TEST(SecretService, ReportsUnavailableWithoutASessionBus) {
    // Must be in place before the first call and live past the last one: nothing else in the test
    // keeps a session bus out of reach.
    test::IsolatedUser user;
    const SecretKey key{"org.ormin.selka.Test", {{"purpose", "unreachable"}}};
    auto looked_up = secret_lookup(key);
    ASSERT_FALSE(looked_up.has_value());
    EXPECT_EQ(looked_up.error().kind, SecretServiceError::Kind::Unavailable) << looked_up.error().message;
    auto stored = secret_store(key, "label", "secret");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind, SecretServiceError::Kind::Unavailable) << stored.error().message;
    auto cleared = secret_clear(key);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().kind, SecretServiceError::Kind::Unavailable) << cleared.error().message;
}

} // namespace
} // namespace selka
