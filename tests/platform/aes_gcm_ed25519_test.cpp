/*
 * Checks AES-256-GCM, Ed25519 and the constant-time comparison against known answers and against
 * altered input. The tests are mostly tables: a local `Case` struct, an array of rows, and a loop
 * that prints the row's name on failure. Known answers are hex text, decoded by `unhex` on the way
 * in and compared through `hex_lower` on the way out. The refusal tables start from one good
 * result and change a single input per row, so a refusal points at that input. The last test
 * instead runs a separate program and judges its output and exit status.
 */
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace selka {
namespace {

using test::unhex;

// Published AES-256-GCM vectors (the GCM submission's cases 13, 14 and 16): the sealed
// form is the ciphertext followed by the tag.
TEST(Aes256Gcm, MatchesPublishedVectorsAndOpensThem) {
    // Apart from `name` the fields are hex text, and `sealed` must be lower case because it is
    // compared with the output of `hex_lower`.
    struct Case {
        const char* name;
        const char* key;
        const char* nonce;
        const char* aad;
        const char* plaintext;
        const char* sealed;
    };
    // The first row's sealed form is the tag alone, 32 hex digits for 16 bytes; the second has 64
    // digits, 16 bytes of ciphertext and then the tag. The third has 60 bytes of plaintext, three
    // full blocks and 12 bytes over.
    const Case cases[] = {
        {"zero key, empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"zero key, one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"partial last block with associated data",
         "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b"
         "16aedf5aa0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5"
         "f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        auto key = unhex(c.key);
        auto nonce = unhex(c.nonce);
        auto aad = unhex(c.aad);
        auto plaintext = unhex(c.plaintext);
        auto sealed = aes256_gcm_seal(key, nonce, aad, plaintext);
        EXPECT_EQ(hex_lower(sealed), c.sealed) << c.name;
        // Opens the published bytes rather than the result of the seal above, so opening is judged
        // on its own even when sealing gave something else.
        auto opened = aes256_gcm_open(key, nonce, aad, unhex(c.sealed));
        ASSERT_TRUE(opened.has_value()) << c.name;
        EXPECT_EQ(*opened, plaintext) << c.name;
    }
}

// One good sealing is made, then opened with one thing changed per row; each time the answer must
// be an empty result, not altered plaintext.
TEST(Aes256Gcm, RefusesAnyMismatchOfKeyNonceDataOrTag) {
    const auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = unhex("cafebabefacedbaddecaf888");
    const auto aad = unhex("feedfacedeadbeef");
    const std::vector<std::uint8_t> plaintext{'s', 'e', 'c', 'r', 'e', 't'};
    const auto sealed = aes256_gcm_seal(key, nonce, aad, plaintext);
    // The rows below cut and index `sealed` by position, so a wrong length has to end the test
    // here. With the 16-byte tag of the vectors above, the six letters seal to 22 bytes.
    ASSERT_EQ(sealed.size(), plaintext.size() + kGcmTagBytes);

    // Takes its bytes by value, so the caller's copy stays intact for the other rows. XOR with 1
    // changes the byte whatever it held, and `at` throws on a position outside the vector.
    auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes.at(at) ^= 0x01;
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key, nonce, aad, sealed;
    };
    // Positions 31 and 7 are the last bytes of the key and of the associated data, so a comparison
    // or hash that stops early would show. Byte 0 of `sealed` is ciphertext and its last byte
    // belongs to the tag. The 15-byte row is one short of a tag, where subtracting the tag length
    // from an unsigned size would wrap round.
    const Case cases[] = {
        {"other key", flipped(key, 31), nonce, aad, sealed},
        {"other nonce", key, flipped(nonce, 0), aad, sealed},
        {"other associated data", key, nonce, flipped(aad, 7), sealed},
        {"associated data left out", key, nonce, {}, sealed},
        {"ciphertext byte changed", key, nonce, aad, flipped(sealed, 0)},
        {"tag byte changed", key, nonce, aad, flipped(sealed, sealed.size() - 1)},
        {"tag cut short", key, nonce, aad, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)},
        {"shorter than a tag", key, nonce, aad,
         std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 15)},
        {"empty", key, nonce, aad, {}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(aes256_gcm_open(c.key, c.nonce, c.aad, c.sealed).has_value()) << c.name;
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, MatchesRfc8032Vectors) {
    struct Case {
        const char* name;
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    // Messages are hex too: "72" stands for the single byte 0x72, not for two characters. The
    // signatures are split over adjacent literals, which the language joins into one string of 128
    // digits, or 64 bytes.
    const Case cases[] = {
        {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5"
         "f0595bbe24655141438e7a100b"},
        {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2e"
         "aeb4302aeeb00d291612bb0c00"},
        {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15"
         "e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        // The seed alone fixes the public key, and Ed25519 signing uses no random input, which is
        // why both can be compared with fixed text.
        auto pair = Ed25519KeyPair::from_seed(unhex(c.seed));
        ASSERT_TRUE(pair.has_value()) << c.name;
        EXPECT_EQ(hex_lower(pair->public_key()), c.public_key) << c.name;
        auto message = unhex(c.message);
        EXPECT_EQ(hex_lower(pair->sign(message)), c.signature) << c.name;
        // Verifies the published key and signature, not those of `pair`, so a fault shared by
        // signing and key derivation cannot hide one in verification.
        EXPECT_TRUE(ed25519_verify(unhex(c.public_key), message, unhex(c.signature))) << c.name;
    }
}

// 31 and 33 sit on either side of the 32-byte seed, and 64 is the size of a seed and public key
// joined, a form some libraries use for secret keys.
TEST(Ed25519, RefusesSeedsOfTheWrongLength) {
    for (std::size_t length : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}})
        EXPECT_FALSE(Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(length, 7)).has_value()) << length;
}

TEST(Ed25519, VerificationFailsForAnythingButTheSignedMessageUnderItsKey) {
    // Two different fixed seeds give two valid key pairs, so the "other key" row fails on a
    // well-formed key and not on a malformed one.
    auto pair = Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(kEd25519SeedBytes, 0x42));
    ASSERT_TRUE(pair.has_value());
    auto other = Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(kEd25519SeedBytes, 0x43));
    ASSERT_TRUE(other.has_value());
    const std::vector<std::uint8_t> message{'h', 'e', 'l', 'l', 'o'};
    const auto signature = pair->sign(message);
    const auto key = pair->public_key();
    // Copied into vectors so that the rows below can hold, alter and shorten them.
    const std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
    const std::vector<std::uint8_t> signature_bytes(signature.begin(), signature.end());
    // The control: the unchanged key, message and signature must verify, or the refusals below
    // would prove nothing.
    ASSERT_TRUE(ed25519_verify(key_bytes, message, signature_bytes));

    // Flips the top bit of one byte in a copy, so 'h' (0x68) becomes 0xe8.
    auto changed = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes.at(at) ^= 0x80;
        return bytes;
    };
    const auto other_key = other->public_key();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key, message, signature;
    };
    // Byte 10 lies in the first half of the 64-byte signature. The short and empty rows require a
    // plain false for wrong lengths too, without a read past the end.
    const Case cases[] = {
        {"other message", key_bytes, changed(message, 0), signature_bytes},
        {"other key", std::vector<std::uint8_t>(other_key.begin(), other_key.end()), message,
         signature_bytes},
        {"signature changed", key_bytes, message, changed(signature_bytes, 10)},
        {"signature one byte short", key_bytes, message,
         std::vector<std::uint8_t>(signature_bytes.begin(), signature_bytes.end() - 1)},
        {"key one byte short", std::vector<std::uint8_t>(key_bytes.begin(), key_bytes.end() - 1), message,
         signature_bytes},
        {"empty signature", key_bytes, message, {}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ed25519_verify(c.key, c.message, c.signature)) << c.name;
}

// Every byte counts, and texts of different lengths differ even when one begins the
// other.
TEST(EqualInConstantTime, ComparesEveryByteAndTheLength) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The last row gives its length explicitly, since a view built from the bare literal would end
    // at the NUL and both sides would be "a". The differences sit at the first byte, at the last
    // byte and in the length alone.
    const Case cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"Token", "token", false},
        {"token", "token ", false},
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_in_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The same row goes through the byte-span overload, which must agree with the text one.
        // For the empty texts the vectors may have a null data pointer.
        const std::vector<std::uint8_t> a(c.a.begin(), c.a.end());
        const std::vector<std::uint8_t> b(c.b.begin(), c.b.end());
        EXPECT_EQ(equal_in_constant_time(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b)),
                  c.equal)
            << c.a << " / " << c.b;
    }
}

// The process's worker threads may still be ending while it exits (they are never
// stopped): one that has used the crypto library and ends after every other exit handler
// leaves nothing behind, which the sanitizer build's leak check at the probe's exit shows.
TEST(CryptoLibrary, AThreadEndingWhileTheProcessExitsLeavesNothingBehind) {
    const auto ran = test::run_program_lines({SELKA_CRYPTO_EXIT_PROBE});
    // Exactly one line is expected, so a missing or an additional line fails. It does not stop the
    // test, and the exit status is still examined.
    EXPECT_EQ(ran.lines, std::vector<std::string>{"ended"});
    // `WEXITSTATUS` has a meaning only after a normal exit, so a probe ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(ran.wait_status)) << ran.wait_status;
    EXPECT_EQ(WEXITSTATUS(ran.wait_status), 0)
        << "the probe's exit reported what its thread left (see its output)";
}

} // namespace
} // namespace selka
