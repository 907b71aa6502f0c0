#include <string_view>

#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace selka {
namespace {

struct LowerCase {
    std::string_view name;
    std::string_view text;
    std::string_view lowered;
};

constexpr LowerCase kLowerCases[] = {
    {"ascii", "Grace HOPPER", "grace hopper"},
    {"dotted capital i", "\xc4\xb0stanbul", "i\xcc\x87stanbul"},
    {"kelvin sign", "\xe2\x84\xaa", "k"},
    {"greek", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},
    {"cyrillic", "\xd0\x9c\xd0\x98\xd0\xa0", "\xd0\xbc\xd0\xb8\xd1\x80"},
    {"already lower",
     "stra\xc3\x9f"
     "e",
     "stra\xc3\x9f"
     "e"},
    {"empty", "", ""},
    {"invalid bytes kept",
     "A\xff"
     "B",
     "a\xff"
     "b"},
};

TEST(UnicodeText, LowersFullyWithoutLanguageRules) {
    for (const auto& c : kLowerCases)
        EXPECT_EQ(unicode_full_lower(c.text), c.lowered) << c.name;
}

struct WordCase {
    std::string_view name;
    char32_t scalar;
    bool word;
};

constexpr WordCase kWordCases[] = {
    {"ascii letter", U'q', true},
    {"ascii digit", U'7', true},
    {"e acute", U'\u00e9', true},
    {"han", U'\u4e2d', true},
    {"arabic letter", U'\u0628', true},
    {"devanagari digit", U'\u0967', true},
    {"roman numeral", U'\u2163', true},
    {"superscript two", U'\u00b2', true},
    {"underscore", U'_', false},
    {"hyphen", U'-', false},
    {"space", U' ', false},
    {"slash", U'/', false},
    {"emoji", U'\U0001F600', false},
};

TEST(UnicodeText, TellsLettersAndNumbersOfEveryScript) {
    for (const auto& c : kWordCases)
        EXPECT_EQ(is_alphanumeric_scalar(c.scalar), c.word) << c.name;
}

struct BeforeCase {
    std::string_view name;
    std::string_view text;
    std::size_t pos;
    std::optional<char32_t> scalar;
};

constexpr BeforeCase kBeforeCases[] = {
    {"start of text", "abc", 0, std::nullopt},
    {"ascii", "abc", 2, U'b'},
    {"two-byte scalar", "x\xc3\xa9y", 3, U'\u00e9'},
    {"four-byte scalar", "\xf0\x9f\x98\x80!", 4, U'\U0001F600'},
    {"inside a scalar", "\xc3\xa9", 1, std::nullopt},
    {"stray byte",
     "\xff"
     "a",
     1, std::nullopt},
    {"past the end", "ab", 3, std::nullopt},
};

TEST(UnicodeText, FindsTheScalarBeforeAPosition) {
    for (const auto& c : kBeforeCases)
        EXPECT_EQ(utf8_scalar_before(c.text, c.pos), c.scalar) << c.name;
}

} // namespace
} // namespace selka
