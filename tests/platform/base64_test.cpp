/*
 * Pins down base64 in the standard and URL alphabets: exact text for known bytes, round trips, and
 * the exact message for refused text. `kVectors` feeds both alphabet tests, so a row needs both
 * encoded forms. The two refusal tables pair an input with a single message, which also fixes the
 * order of the decoder's checks when an input breaks more than one rule. The URL decoder is told
 * per call whether padding is required or forbidden; the standard one requires it.
 */
#include "platform/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace selka {
namespace {

// Each char converts to its value modulo 256, so "\xfb" becomes 251 even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// `bytes` is the raw input and may hold NULs, hence views with a length. `standard` carries its
// padding, while `url` has none.
struct VectorCase {
    std::string_view name;
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
};

// The RFC 4648 test vectors, plus bytes whose encoding uses the two characters in which
// the alphabets differ (62 and 63).
constexpr VectorCase kVectors[] = {
    {"empty", "", "", ""},
    {"f", "f", "Zg==", "Zg"},
    {"fo", "fo", "Zm8=", "Zm8"},
    {"foo", "foo", "Zm9v", "Zm9v"},
    {"foob", "foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"alphabet_tail", "\xfb\xff\xbf", "+/+/", "-_-_"},
    {"high_and_zero_bytes", std::string_view("\x00\xff\x00\xff", 4), "AP8A/w==", "AP8A_w"},
};

// Both encoder overloads, text and byte span, must give the same answer. For "f", 01100110 splits
// into 011001 (25, 'Z') and 10 filled up to 100000 (32, 'g'), and two pads complete the group:
// "Zg==".
TEST(Base64, StandardAlphabetMatchesRfc4648Vectors) {
    for (const auto& c : kVectors) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytes_of(c.bytes);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(bytes)), c.standard);
        const auto decoded = base64_decode(c.standard);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, UrlAlphabetMatchesRfc4648VectorsWithoutPadding) {
    for (const auto& c : kVectors) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytes_of(c.bytes);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64url_encode(std::span<const std::uint8_t>(bytes)), c.url);

        const auto unpadded = base64url_decode(c.url, Base64Padding::None);
        ASSERT_TRUE(unpadded.has_value()) << unpadded.error().message;
        EXPECT_EQ(*unpadded, bytes);

        std::string padded(c.url);
        // Fills up to a multiple of four: "Zg" gets (4 - 2) % 4 = 2 pads, while "Zm9v" gets (4 -
        // 0) % 4 = 0. Without the outer remainder a full group would gain four.
        padded.append((4 - padded.size() % 4) % 4, '=');
        const auto with_padding = base64url_decode(padded, Base64Padding::Required);
        ASSERT_TRUE(with_padding.has_value()) << with_padding.error().message;
        EXPECT_EQ(*with_padding, bytes);
    }
}

// Lengths 253 to 256 leave 1, 2, 0 and 1 bytes after the last group of three, so each tail form
// occurs. Only the longest run reaches the byte 255.
TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::vector<std::uint8_t> all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<std::uint8_t>(b));
    for (std::size_t length = 253; length <= 256; ++length) {
        SCOPED_TRACE(length);
        const std::span<const std::uint8_t> bytes(all.data(), length);
        const std::vector<std::uint8_t> expected(bytes.begin(), bytes.end());
        // A refused decode turns into an empty vector, which cannot equal 253 bytes or more, so it
        // shows as a mismatch instead of an exception.
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value_or(std::vector<std::uint8_t>{}), expected);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes), Base64Padding::None)
                      .value_or(std::vector<std::uint8_t>{}),
                  expected);
    }
}

// Thirty bytes make 40 characters and the two left over make three more, hence 43; the standard
// form adds one pad for 44.
TEST(Base64, UrlEncodesThirtyTwoBytesAsFortyThreeCharacters) {
    // SHA-256("abc"): the size of every digest and key the system exchanges unpadded.
    const std::vector<std::uint8_t> digest = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    const std::string_view expected_url = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";

    const std::string url = base64url_encode(digest);
    EXPECT_EQ(url.size(), 43u);
    EXPECT_EQ(url, expected_url);
    EXPECT_EQ(base64url_decode(url, Base64Padding::None).value_or(std::vector<std::uint8_t>{}), digest);
    EXPECT_EQ(base64_encode(digest), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

struct StandardRefusal {
    std::string_view name;
    std::string_view input;
    std::string_view expected_message;
};

// Characters are judged before length: "Zm9v\n" has five characters, yet the newline is what is
// reported, while "Zg=" holds only permitted characters and fails on length. Unused low bits must
// be zero: 'h' is 33 (100001), so "Zh==" leaves 0001 over, and '9' is 61 (111101), so "Zm9="
// leaves 01.
constexpr StandardRefusal kStandardRefusals[] = {
    {"missing_two_pad", "Zg", "invalid base64 length"},
    {"missing_one_pad", "Zm8", "invalid base64 length"},
    {"short_padding", "Zg=", "invalid base64 length"},
    {"lone_character", "Zm9vY", "invalid base64 length"},
    {"bad_character", "Zm9!", "invalid base64 character"},
    {"inner_space", "Zm9v YmFy", "invalid base64 character"},
    {"trailing_newline", "Zm9v\n", "invalid base64 character"},
    {"wrapped_line", "Zm9v\r\nYmFy", "invalid base64 character"},
    {"embedded_nul", std::string_view("Zg\0=", 4), "invalid base64 character"},
    {"non_ascii_byte", "\xc3\xa9g==", "invalid base64 character"},
    {"url_alphabet_chars", "-_-_", "invalid base64 character"},
    {"pad_in_middle", "Z=g=", "invalid base64 padding"},
    {"pad_between_groups", "Zg==Zg==", "invalid base64 padding"},
    {"three_pads", "Z===", "invalid base64 padding"},
    {"only_pads", "====", "invalid base64 padding"},
    {"two_pad_tail_bits_set", "Zh==", "non-canonical base64 padding bits"},
    {"one_pad_tail_bits_set", "Zm9=", "non-canonical base64 padding bits"},
};

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
    for (const auto& c : kStandardRefusals) {
        const auto decoded = base64_decode(c.input);
        // Stops at an accepted input, because the next line reads the error and there would be
        // none.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().message, c.expected_message) << c.name;
    }
}

struct UrlRefusal {
    std::string_view name;
    std::string_view input;
    Base64Padding padding;
    std::string_view expected_message;
};

// The mode decides the verdict: "Zg" fails on length only where padding is required, and "Zg=="
// fails on padding where it is forbidden. "Zm9vY" is refused even without padding, since one
// leftover character carries six bits, less than a byte.
constexpr UrlRefusal kUrlRefusals[] = {
    {"standard_alphabet_chars", "+/+/", Base64Padding::None, "invalid base64 character"},
    {"standard_alphabet_chars_padded", "+/+/", Base64Padding::Required, "invalid base64 character"},
    {"whitespace", "Zg ", Base64Padding::None, "invalid base64 character"},
    {"padding_when_none", "Zg==", Base64Padding::None, "invalid base64 padding"},
    {"single_pad_when_none", "Zm8=", Base64Padding::None, "invalid base64 padding"},
    {"missing_padding_when_required", "Zg", Base64Padding::Required, "invalid base64 length"},
    {"lone_character", "Zm9vY", Base64Padding::None, "invalid base64 length"},
    {"three_pads", "Z===", Base64Padding::Required, "invalid base64 padding"},
    {"pad_in_middle", "Zm=v", Base64Padding::Required, "invalid base64 padding"},
    {"unpadded_tail_bits_set", "Zh", Base64Padding::None, "non-canonical base64 padding bits"},
    {"unpadded_short_tail_bits_set", "Zm9", Base64Padding::None, "non-canonical base64 padding bits"},
    {"padded_tail_bits_set", "Zh==", Base64Padding::Required, "non-canonical base64 padding bits"},
};

TEST(Base64, UrlDecoderRefusesNonCanonicalText) {
    for (const auto& c : kUrlRefusals) {
        const auto decoded = base64url_decode(c.input, c.padding);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().message, c.expected_message) << c.name;
    }
}

} // namespace
} // namespace selka
