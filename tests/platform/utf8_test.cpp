/*
 * Checks the UTF-8 helpers from tables of named cases, each run through one helper and compared
 * with a fixed answer. Validation, counting, decoding and encoding share one notion of well-formed
 * text: overlong forms, surrogates, truncated sequences and values above U+10FFFF are refused by
 * whichever helper meets them. Control detection and trimming build on that notion but react
 * differently to bad bytes, the first reporting them as unclean and the second stopping in front
 * of them. The cases share no state, and the case name or input is printed for most failures.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace selka {
namespace {

struct ValidityCase {
    std::string_view name;
    std::string_view bytes;
    bool expected;
};

// Most rows stand on either side of a limit. For example e0 a0 80 is U+0800, the lowest three-byte
// value, while e0 9f bf would give U+07FF, which fits in two bytes and is therefore overlong. The
// row with an embedded NUL passes its length, because building the view from the literal alone
// would stop at the NUL.
constexpr ValidityCase kValidityCases[] = {
    {"empty", "", true},
    {"ascii", "plain text", true},
    {"embedded_nul", std::string_view("a\0b", 3), true},
    {"two_bytes_lowest", "\xc2\x80", true},
    {"two_bytes_e_acute", "\xc3\xa9", true},
    {"three_bytes_lowest", "\xe0\xa0\x80", true},
    {"three_bytes_euro", "\xe2\x82\xac", true},
    {"last_before_surrogates", "\xed\x9f\xbf", true},
    {"first_after_surrogates", "\xee\x80\x80", true},
    {"four_bytes_lowest", "\xf0\x90\x80\x80", true},
    {"four_bytes_emoji", "\xf0\x9f\x98\x80", true},
    {"highest_scalar", "\xf4\x8f\xbf\xbf", true},
    {"overlong_two_bytes_c0", "\xc0\xaf", false},
    {"overlong_two_bytes_c1", "\xc1\xbf", false},
    {"overlong_three_bytes", "\xe0\x80\xaf", false},
    {"overlong_three_bytes_highest", "\xe0\x9f\xbf", false},
    {"overlong_four_bytes", "\xf0\x80\x80\xaf", false},
    {"first_surrogate", "\xed\xa0\x80", false},
    {"last_surrogate", "\xed\xbf\xbf", false},
    {"above_highest_scalar", "\xf4\x90\x80\x80", false},
    {"lead_f5", "\xf5\x80\x80\x80", false},
    {"byte_ff", "\xff", false},
    {"lone_continuation", "\x80", false},
    {"truncated_two_bytes", "\xc3", false},
    {"truncated_three_bytes", "\xe2\x82", false},
    {"truncated_four_bytes", "\xf0\x9f\x98", false},
    {"truncated_then_ascii",
     "\xc3"
     "A",
     false},
    {"extra_continuation", "\xc3\xa9\xa9", false},
    {"invalid_after_valid", "ok \xed\xa0\x80", false},
};

TEST(Utf8, AcceptsOnlyStrictlyWellFormedText) {
    for (const auto& c : kValidityCases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.expected) << c.name;
        // The count must be absent exactly where validation fails, so the two helpers cannot drift
        // apart on what well-formed means.
        EXPECT_EQ(utf8_scalar_count(c.bytes).has_value(), c.expected) << c.name;
    }
}

struct CountCase {
    std::string_view name;
    std::string_view text;
    std::optional<std::size_t> expected;
};

// Counts are of scalars, not of bytes or visible characters: a, U+00E9 and U+1F600 take 1 + 2 + 4
// = 7 bytes and count as 3, while e followed by U+0301 shows as one letter and counts as 2. One
// bad byte makes the whole count absent, not partial.
const CountCase kCountCases[] = {
    {"empty", "", 0},
    {"ascii", "abc", 3},
    {"e_acute", "\u00e9", 1},
    {"emoji", "\U0001F600", 1},
    {"mixed_widths", "a\u00e9\U0001F600", 3},
    {"combining_sequence_counts_each_scalar", "e\u0301", 2},
    {"invalid", "a\xff", std::nullopt},
};

TEST(Utf8, CountsScalarValuesNotBytes) {
    for (const auto& c : kCountCases) {
        EXPECT_EQ(utf8_scalar_count(c.text), c.expected) << c.name;
    }
}

struct DecodeCase {
    std::string_view name;
    std::string_view text;
    std::size_t start;
    std::optional<char32_t> expected;
    std::size_t expected_pos;
};

// A successful read moves the position by the length of the sequence: U+00E9 at 1 takes two bytes
// and ends at 3. A failed one leaves it alone, even at 7 in a text of two bytes, so a caller
// looping over text must handle the empty result or it will not advance.
const DecodeCase kDecodeCases[] = {
    {"ascii", "ab", 1, U'b', 2},
    {"two_bytes", "x\u00e9y", 1, U'\u00e9', 3},
    {"three_bytes", "\u20ac", 0, U'\u20ac', 3},
    {"four_bytes", "\U0010FFFF", 0, U'\U0010FFFF', 4},
    {"at_end", "ab", 2, std::nullopt, 2},
    {"past_end", "ab", 7, std::nullopt, 7},
    {"inside_a_sequence", "\u00e9", 1, std::nullopt, 1},
    {"truncated", "a\xe2\x82", 1, std::nullopt, 1},
    {"surrogate", "\xed\xa0\x80", 0, std::nullopt, 0},
};

TEST(Utf8, DecodeAtReadsOneScalarAndMovesOnlyOnSuccess) {
    for (const auto& c : kDecodeCases) {
        std::size_t pos = c.start;
        EXPECT_EQ(utf8_decode_at(c.text, pos), c.expected) << c.name;
        EXPECT_EQ(pos, c.expected_pos) << c.name;
    }
}

TEST(Utf8, AppendsTheEncodingOfEachScalarThatDecodesBack) {
    struct Case {
        char32_t scalar;
        std::string_view bytes;
    };
    // The rows pair the last scalar of one encoded length with the first of the next: 0x7F and
    // 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000.
    constexpr Case kCases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : kCases) {
        // The string starts with one byte so that an encoder which replaced the content instead of
        // appending would fail the comparison from index 1.
        std::string out = "x";
        append_utf8(out, c.scalar);
        EXPECT_EQ(out.substr(1), c.bytes) << static_cast<std::uint32_t>(c.scalar);
        std::size_t pos = 1;
        EXPECT_EQ(utf8_decode_at(out, pos), c.scalar);
        EXPECT_EQ(pos, out.size());
    }
}

struct ControlScalarCase {
    std::string_view name;
    char32_t scalar;
    bool expected;
};

// Both ends of each control range are here with their neighbours: 0x1F is a control and the space
// after it is not, 0x7F to 0x9F are, and 0xA0 is not.
constexpr ControlScalarCase kControlScalarCases[] = {
    {"nul", U'\0', true},
    {"unit_separator", 0x1F, true},
    {"space", U' ', false},
    {"tilde", U'~', false},
    {"del", 0x7F, true},
    {"first_c1", 0x80, true},
    {"last_c1", 0x9F, true},
    {"nbsp", 0xA0, false},
    {"line_separator", 0x2028, false},
    {"highest", 0x10FFFF, false},
};

TEST(Utf8, ClassifiesC0DelAndC1AsControls) {
    for (const auto& c : kControlScalarCases) {
        EXPECT_EQ(is_control_scalar(c.scalar), c.expected) << c.name;
    }
}

struct ControlTextCase {
    std::string_view name;
    std::string_view text;
    bool expected;
};

// U+0085 is encoded as c2 85 and is a control character, whereas the byte 85 alone is not valid
// UTF-8; both give true, for different reasons.
constexpr ControlTextCase kControlTextCases[] = {
    {"empty", "", false},
    {"plain", "Hello, world", false},
    {"non_ascii_letters", "caf\u00e9 \U0001F600", false},
    {"nbsp_is_not_control", "a\u00a0b", false},
    {"line_separator_is_not_control", "a\u2028b", false},
    {"tab", "a\tb", true},
    {"newline_at_end", "line\n", true},
    {"nul", std::string_view("a\0b", 3), true},
    {"del", "a\x7f", true},
    {"next_line_c1", "a\u0085b", true},
    {"last_c1", "\u009f", true},
    {"invalid_utf8_counts_as_unclean", "a\xff", true},
    {"lone_c1_byte_counts_as_unclean", "a\x85", true},
};

TEST(Utf8, DetectsControlCharactersAndTreatsInvalidTextAsUnclean) {
    for (const auto& c : kControlTextCases) {
        EXPECT_EQ(has_control_char(c.text), c.expected) << c.name;
    }
}

struct TrimCase {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
};

// Trimming works from the two ends and stops at the first thing that is not white space or not
// valid. In x 80 c2 a0 the no-break space goes and the stray 80 stays. U+200B and U+FEFF are kept,
// as they lack the Unicode White_Space property.
constexpr TrimCase kTrimCases[] = {
    {"empty", "", ""},
    {"nothing_to_trim", "a b", "a b"},
    {"ascii_whitespace", " \t\n\v\f\rx\r\n", "x"},
    {"nbsp_both_ends", "\u00a0x\u00a0", "x"},
    {"ideographic_space", "\u3000x\u3000", "x"},
    {"line_and_paragraph_separators", "\u2028x\u2029", "x"},
    {"next_line", "\u0085x\u0085", "x"},
    {"ogham_space_mark", "\u1680x", "x"},
    {"en_quad_to_hair_space", "\u2000\u200ax\u2005", "x"},
    {"narrow_nbsp_and_math_space", "\u202fx\u205f", "x"},
    {"inner_whitespace_kept", " a \u00a0 b ", "a \u00a0 b"},
    {"zero_width_space_kept", "\u200bx\u200b", "\u200bx\u200b"},
    {"byte_order_mark_kept", "\ufeffx ", "\ufeffx"},
    {"all_whitespace", " \u00a0\u3000\u2028\t", ""},
    {"stops_at_invalid_bytes", " \xff x \xfe ", "\xff x \xfe"},
    {"stops_at_truncated_sequence", "\u00a0\xe2\x80", "\xe2\x80"},
    {"trailing_space_after_stray_continuation", "x\x80\u00a0", "x\x80"},
};

TEST(Utf8, ReplaceMatchesSwapsOneCharacterOfU0080ToU00BF) {
    struct Case {
        std::string text;
        char32_t from;
        char to;
        std::string expected;
    };
    // The match has to cover both bytes: U+00B9 is c2 b9 and U+00F9 is c3 b9, so comparing the
    // last byte alone would damage the second.
    const std::vector<Case> cases = {
        {"COM\xc2\xb9 \xc2\xb9", U'\u00B9', '1', "COM1 1"},
        {"\xc2\xb2\xc2\xb3", U'\u00B9', '1', "\xc2\xb2\xc2\xb3"},
        {"\xc3\xb9", U'\u00B9', '1', "\xc3\xb9"},    // U+00F9 shares the trailing byte
        {"abc", U'a', '1', "abc"},                   // outside U+0080..U+00BF: unchanged
        {"\xc2\xb9", U'\u00B9', '\xc3', "\xc2\xb9"}, // not an ASCII replacement
        {"", U'\u00B2', '2', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_matches(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(Utf8, TrimsExactlyUnicodeWhiteSpaceFromBothEnds) {
    for (const auto& c : kTrimCases) {
        const std::string_view trimmed = trim_unicode_whitespace(c.input);
        EXPECT_EQ(trimmed, c.expected) << c.name;
        // The result must be a view into the input, not into a copy, and this holds for an
        // all-blank input too, where an empty view with a null pointer would fail.
        EXPECT_GE(trimmed.data(), c.input.data()) << c.name;
        EXPECT_LE(trimmed.data() + trimmed.size(), c.input.data() + c.input.size()) << c.name;
    }
}

} // namespace
} // namespace selka
