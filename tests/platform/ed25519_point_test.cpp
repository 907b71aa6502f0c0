#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "support/files.hpp"

namespace selka {
namespace {

using test::unhex;

// 32 bytes, little-endian: y in the low 255 bits, the sign of x in the top bit.
std::vector<std::uint8_t> encoded_y(std::uint8_t low_byte, bool x_negative = false) {
    std::vector<std::uint8_t> key(32, 0);
    key[0] = low_byte;
    if (x_negative) key[31] |= 0x80;
    return key;
}

// The key check a hello relies on to tell a key that is no point ("bad manor key") from
// a signature that does not verify: RFC 8032 point decoding.
TEST(Ed25519PublicKeyIsValid, AcceptsExactlyTheEncodingsOfCurvePoints) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
        bool valid;
    };
    const Case cases[] = {
        // The public keys of RFC 8032 section 7.1, tests 1 to 3.
        {"RFC 8032 test 1 key", unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         true},
        {"RFC 8032 test 2 key", unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
         true},
        {"RFC 8032 test 3 key", unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
         true},
        {"the neutral point, y = 1", encoded_y(1), true},
        // y = 0: x² = −1, which has a root because p ≡ 1 (mod 4).
        {"y = 0", encoded_y(0), true},
        {"y = 3", encoded_y(3), true},
        // For these y, (y² − 1) / (d·y² + 1) is not a square modulo p.
        {"y = 2", encoded_y(2), false},
        {"y = 7", encoded_y(7), false},
        {"y = 8", encoded_y(8), false},
        // x = 0 has no negative twin: the sign bit must be clear.
        {"y = 1 with the sign bit", encoded_y(1, true), false},
        {"y = p − 1 with the sign bit",
         unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
        {"y = p − 1", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
        // y must be below p = 2^255 − 19, even where y − p would name a point.
        {"y = p", unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {"y = p + 1", unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {"y = 2^255 − 1", unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {"31 bytes", std::vector<std::uint8_t>(31, 0), false},
        {"33 bytes", std::vector<std::uint8_t>(33, 0), false},
        {"no bytes", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ed25519_public_key_is_valid(c.key), c.valid) << c.name;
}

TEST(Ed25519PublicKeyIsValid, AcceptsEveryKeyMadeFromASeed) {
    for (std::uint8_t fill = 0; fill < 64; ++fill) {
        auto pair = Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(kEd25519SeedBytes, fill));
        ASSERT_TRUE(pair.has_value());
        EXPECT_TRUE(ed25519_public_key_is_valid(pair->public_key())) << "seed filled with " << int{fill};
    }
}

} // namespace
} // namespace selka
