/*
 * Pins the hex helpers to one text form: two lower-case digits per byte on output, either case on
 * input, and refusal of text that isn't whole pairs of digits.
 */
#include "platform/hex.hpp"

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(Hex, WritesLowerCaseUpperDigitFirst) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(hex_lower(std::string_view("")), "");
}

TEST(Hex, ParsesEitherCaseAndRefusesJunk) {
    auto bytes = parse_hex("00Ff7a");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
    EXPECT_FALSE(parse_hex("abc")) << "odd length";
    EXPECT_FALSE(parse_hex("0g")) << "not a digit";
}

TEST(Hex, RecognisesLowerHexOfExactLength) {
    EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
    EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16));
    // Three valid digits against a length of 4, so the length alone fails.
    EXPECT_FALSE(is_lower_hex("abc", 4));
}

} // namespace
} // namespace selka
