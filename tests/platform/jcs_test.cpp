/*
 * Checks the canonical JSON writer: members in UTF-16 order, numbers as ECMAScript prints them,
 * strings with few escapes. Some tests take text through read_json into write_jcs by way of the
 * two helpers below; others build a Json in code to reach values that text can't give, such as
 * broken UTF-8. The rest pin the options, which narrow the accepted numbers, limit nesting or
 * leave out a member, and the error reported for a refusal.
 */
#include "platform/jcs.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"

namespace selka {
namespace {

// A failed read is recorded with EXPECT, since ASSERT needs a function returning void; the null
// Json returned then lets the caller run on to its own checks.
Json parse(std::string_view text) {
    auto value = read_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

std::string canonical(std::string_view text, const JcsOptions& options = {}) {
    auto written = write_jcs(parse(text), options);
    EXPECT_TRUE(written) << text;
    return written ? *written : std::string();
}

// RFC 8785, 3.2.2: white space removed, members sorted, numbers and strings normalised.
TEST(Jcs, WritesTheRfcSampleObject) {
    const std::string input = R"({
        "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
        "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
        "literals": [null, true, false]
    })";
    EXPECT_EQ(canonical(input),
              "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
              "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

// RFC 8785, 3.2.3: names sorted by UTF-16 code units, so the emoji (D83D DE00) comes
// before U+FB33 although its UTF-8 bytes (F0 ...) sort after EF AC B3.
TEST(Jcs, SortsMemberNamesByUtf16CodeUnits) {
    const std::string input = R"({
        "\u20ac": "Euro Sign",
        "\r": "Carriage Return",
        "\ufb33": "Hebrew Letter Dalet With Dagesh",
        "1": "One",
        "\ud83d\ude00": "Emoji: Grinning Face",
        "\u0080": "Control",
        "\u00f6": "Latin Small Letter O With Diaeresis"
    })";
    EXPECT_EQ(canonical(input),
              "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
              "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
              "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\","
              "\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(Jcs, OrdersEmojiBeforeFullwidthLetterUnlikeByteOrder) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600, UTF-16 D83D DE00
    const std::string fullwidth = "\xEF\xBC\xA1"; // U+FF21
    EXPECT_TRUE(utf16_order_less(emoji, fullwidth));
    EXPECT_FALSE(utf16_order_less(fullwidth, emoji));
    EXPECT_GT(emoji, fullwidth); // what byte order would say
    // Both the initialiser and byte order put the fullwidth letter first, so the expected text
    // comes out only if the writer reorders the members.
    Json object = {{fullwidth, 2}, {emoji, 1}};
    EXPECT_EQ(*write_jcs(object), "{\"" + emoji + "\":1,\"" + fullwidth + "\":2}");
}

TEST(Jcs, KeepsCodeUnitOrderWhereItAgreesWithBytes) {
    struct Case {
        std::string lesser;
        std::string greater;
    };
    // The two orders part where a code point above U+FFFF, written with surrogates D800 to DFFF,
    // meets one from U+E000 to U+FFFF. These pairs stay clear of that; the two emoji share D83D
    // and are told apart by DE00 and DE01.
    const Case cases[] = {
        {"a", "ab"},                          // a prefix first
        {"A", "a"},                           // ASCII by value
        {"z", "\xC3\xA9"},                    // U+00E9 above ASCII
        {"\xED\x9F\xBF", "\xF0\x9F\x98\x80"}, // U+D7FF below the surrogates
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"},
        {"\xEE\x80\x80", "\xEF\xBF\xBF"}, // U+E000 < U+FFFF
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(utf16_order_less(c.lesser, c.greater)) << c.lesser << " < " << c.greater;
        EXPECT_FALSE(utf16_order_less(c.greater, c.lesser)) << c.greater << " > " << c.lesser;
    }
}

// RFC 8785, appendix B: IEEE 754 bit patterns and the text ECMAScript writes for them.
TEST(Jcs, WritesNumbersAsEcmascriptDoes) {
    struct Case {
        std::uint64_t bits;
        const char* text;
    };
    // Plain notation runs from 1e-6 to just under 1e21, so 0x444b1ae4d6e2ef4f gives
    // 999999999999999900000 and the next pattern 1e+21. Digits are the shortest that read back to
    // the same double, padded with zeros: 2^68 is 295147905179352825856 but prints as
    // 295147905179352830000. Minus zero loses its sign.
    const Case cases[] = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    for (const auto& c : cases) {
        const double value = std::bit_cast<double>(c.bits);
        EXPECT_EQ(ecmascript_number_text(value), c.text) << std::hex << c.bits;
        EXPECT_EQ(*write_jcs(Json(value)), c.text) << std::hex << c.bits;
    }
    // NaN and positive infinity have no JSON form, so no text comes back.
    EXPECT_EQ(ecmascript_number_text(std::bit_cast<double>(std::uint64_t{0x7fffffffffffffff})), std::nullopt);
    EXPECT_EQ(ecmascript_number_text(std::bit_cast<double>(std::uint64_t{0x7ff0000000000000})), std::nullopt);
}

TEST(Jcs, WritesIntegersInPlainDecimalAndLargeOnesAsTheirDouble) {
    // Integers up to 2^53 are exact as doubles and keep their digits. 2^53 + 1 lies midway between
    // two doubles and rounds to the even one, 9007199254740992; 2^64 - 1 rounds to 2^64, whose
    // shortest digits give 18446744073709552000.
    EXPECT_EQ(canonical("[0, -1, 9007199254740991, -9007199254740991, 9007199254740992]"),
              "[0,-1,9007199254740991,-9007199254740991,9007199254740992]");
    // Beyond 2^53 a reader of doubles sees the nearest double; the text must agree.
    EXPECT_EQ(canonical("[9007199254740993, 18446744073709551615, -9223372036854775808]"),
              "[9007199254740992,18446744073709552000,-9223372036854776000]");
    // The way a whole number was written doesn't survive: fraction, exponent and the sign of zero
    // are dropped.
    EXPECT_EQ(canonical("[7.0, 1e0, -0.0]"), "[7,1,0]");
}

TEST(Jcs, EscapesStringsAsJsonStringifyDoes) {
    // The NUL is appended separately, since inside the literal it would end the text early. DEL,
    // the slash and U+2028 come out unescaped.
    Json value = std::string("\t\n\x1f\x7f/\"\\\b\f\r") + std::string(1, '\0') + "\xC3\xA9\xE2\x80\xA8";
    EXPECT_EQ(*write_jcs(value), "\"\\t\\n\\u001f\x7f/\\\"\\\\\\b\\f\\r\\u0000\xC3\xA9\xE2\x80\xA8\"");
}

TEST(Jcs, RefusesWhatTheOptionsExclude) {
    // The safe range ends at 2^53 - 1 on both sides of zero, so 9007199254740992 is the first
    // integer refused. 1.0 is refused for being stored as a double, although its value is whole.
    const JcsOptions safe{.safe_integers_only = true};
    EXPECT_EQ(write_jcs(Json(9007199254740991ULL), safe), "9007199254740991");
    EXPECT_EQ(write_jcs(Json(-9007199254740991LL), safe), "-9007199254740991");
    EXPECT_EQ(write_jcs(Json(9007199254740992ULL), safe).error(), JcsError::UnsupportedNumber);
    EXPECT_EQ(write_jcs(Json(-9007199254740992LL), safe).error(), JcsError::UnsupportedNumber);
    EXPECT_EQ(write_jcs(Json(1.0), safe).error(), JcsError::UnsupportedNumber);
    EXPECT_EQ(write_jcs(Json(std::string("\xC3")), safe).error(), JcsError::InvalidString);
    EXPECT_EQ(write_jcs(Json{{std::string("\xFF"), 1}}, safe).error(), JcsError::InvalidString);
}

TEST(Jcs, CountsNestingFromTheTopValue) {
    // The top value is at depth 0 and scalars don't count: in the accepted text the object is at 0
    // and the arrays at 1 and 2. Both refused texts put an empty container at 3.
    const JcsOptions limited{.max_depth = 2};
    EXPECT_TRUE(write_jcs(parse(R"({"a":[[1]]})"), limited));
    EXPECT_EQ(write_jcs(parse(R"({"a":[[[]]]})"), limited).error(), JcsError::TooDeep);
    EXPECT_EQ(write_jcs(parse(R"({"a":[{"b":{}}]})"), limited).error(), JcsError::TooDeep);
}

TEST(Jcs, LeavesOutOnlyTheNamedTopLevelMember) {
    const JcsOptions omit{.omit_top_level_member = std::string_view("seal")};
    EXPECT_EQ(canonical(R"({"seal":"x","b":{"seal":"kept"},"a":1})", omit), R"({"a":1,"b":{"seal":"kept"}})");
}

} // namespace
} // namespace selka
