
/*
 * Pins the JSON reader and writers: which texts read_json takes, how it reports a refusal, and the
 * exact bytes written. Reading gives either a Json or an error with a kind, a message and, for a
 * repeated member, its name; values read are then checked through write_sorted_compact, json_equal
 * or the number helpers. Integers and numbers written with a fraction are kept apart throughout,
 * since 7 and 7.0 must stay different in reading, writing and comparing.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"

namespace selka {
namespace {

TEST(JsonRead, KeepsNumberKindsApart) {
    struct Case {
        const char* name;
        const char* text;
        JsonNumberKind kind;
    };
    // The notation decides, not the value: 7.0 and 7e0 are non-integers. Integers that fit neither
    // 64-bit type, such as 2^64 = 18446744073709551616, also become non-integers instead of being
    // refused.
    const Case cases[] = {
        {"zero", "0", JsonNumberKind::NonNegativeInteger},
        {"positive", "7", JsonNumberKind::NonNegativeInteger},
        {"largest unsigned", "18446744073709551615", JsonNumberKind::NonNegativeInteger},
        {"negative", "-7", JsonNumberKind::NegativeInteger},
        {"smallest signed", "-9223372036854775808", JsonNumberKind::NegativeInteger},
        {"fraction of a whole value", "7.0", JsonNumberKind::NonInteger},
        {"exponent of a whole value", "7e0", JsonNumberKind::NonInteger},
        {"beyond unsigned range", "18446744073709551616", JsonNumberKind::NonInteger},
        {"beyond signed range", "-9223372036854775809", JsonNumberKind::NonInteger},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_TRUE(value) << c.name << ": " << value.error().message;
        EXPECT_EQ(json_number_kind(*value), c.kind) << c.name;
    }
}

TEST(JsonRead, RefusesMalformedInput) {
    struct Case {
        const char* name;
        std::string text;
        JsonErrorKind kind;
    };
    // 129 arrays in balanced brackets are well-formed, so depth is the one reason to refuse them;
    // no options are passed below, which puts the default limit to the test.
    std::string deep(129, '[');
    deep += std::string(129, ']');
    // Broken bytes and broken grammar are told apart: C3 needs a continuation byte and 28 is none,
    // and C0 AF is an overlong slash, but the byte order mark is valid UTF-8 and fails as syntax.
    // 1e400 is well-formed yet past the largest double, about 1.8e308.
    const Case cases[] = {
        {"empty", "", JsonErrorKind::Syntax},
        {"trailing text", "{} x", JsonErrorKind::Syntax},
        {"two values", "1 2", JsonErrorKind::Syntax},
        {"trailing comma", "[1,]", JsonErrorKind::Syntax},
        {"single quotes", "{'a':1}", JsonErrorKind::Syntax},
        {"raw control character in string", "\"a\tb\"", JsonErrorKind::Syntax},
        {"lone surrogate escape", "\"\\ud800\"", JsonErrorKind::Syntax},
        {"invalid UTF-8 inside string", "\"\xC3\x28\"", JsonErrorKind::InvalidUtf8},
        {"overlong encoding", "\"\xC0\xAF\"", JsonErrorKind::InvalidUtf8},
        {"byte order mark", "\xEF\xBB\xBF{}", JsonErrorKind::Syntax},
        {"infinite number", "1e400", JsonErrorKind::NumberOutOfRange},
        {"nesting too deep", deep, JsonErrorKind::TooDeep},
        {"duplicate member", "{\"a\":1,\"b\":2,\"a\":3}", JsonErrorKind::DuplicateKey},
        {"duplicate member in nested object", "[{\"x\":{\"k\":1,\"k\":1}}]", JsonErrorKind::DuplicateKey},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().kind, c.kind) << c.name << ": " << value.error().message;
        EXPECT_FALSE(value.error().message.empty()) << c.name;
    }
}

// The parser underneath stops at a NUL byte as if the input ended there; every byte
// must still belong to the one JSON text, so each of these is refused, naming the
// offset of the offending byte.
TEST(JsonRead, RefusesNulBytesAndRawControlCharactersNamingTheirOffset) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        std::string offset;
    };
    // The s suffix keeps the bytes after a NUL, which a plain C string would lose. Offsets count
    // from 0: in the white space case four bytes come before the NUL, hence offset 4.
    const Case cases[] = {
        {"NUL after a number", "1\0"s, "offset 1"},
        {"NUL then text after an object", "{}\0x"s, "offset 2"},
        {"NUL inside white space", "[1, \0 2]"s, "offset 4"},
        {"NUL after a member name", "{\"a\"\0:1}"s, "offset 4"},
        {"NUL inside a string", "\"a\0b\""s, "offset 2"},
        {"NUL alone", "\0"s, "offset 0"},
        {"raw tab inside a string", "\"a\tb\"", "offset 2"},
        {"raw line feed inside a member name", "{\"a\nb\":1}", "offset 3"},
    };
    for (const auto& c : cases) {
        for (auto duplicates : {DuplicateKeys::Refuse, DuplicateKeys::LaterWins}) {
            auto value = read_json(c.text, {.duplicates = duplicates});
            ASSERT_FALSE(value) << c.name;
            EXPECT_EQ(value.error().kind, JsonErrorKind::Syntax) << c.name;
            EXPECT_NE(value.error().message.find(c.offset), std::string::npos)
                << c.name << ": " << value.error().message;
        }
    }
    // An escaped NUL is an ordinary character of a string.
    auto escaped = read_json(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped) << escaped.error().message;
    EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

// The sorted compact text is written by our own streaming writer; its bytes must be the
// JSON library's, which the digests were defined over, for every kind of value: escapes
// at chunk boundaries, broken UTF-8 built in code, every number form.
TEST(JsonWrite, SortedCompactTextIsTheLibrarysTextByteForByte) {
    using namespace std::string_literals;
    std::string every_byte;
    for (int c = 0; c < 256; ++c)
        every_byte.push_back(static_cast<char>(c));
    // The step of 4,093 is 3 short of 4,096, so the escapes drift against power-of-two buffer
    // edges: the fifth sits at 16,372, just before 16,384. As the step is odd, quotes and line
    // feeds take turns.
    std::string long_escapes(70'000, 'a');
    for (std::size_t i = 0; i < long_escapes.size(); i += 4'093)
        long_escapes[i] = i % 2 == 0 ? '"' : '\n';
    // JSON has no NaN; the library writes null for it, and the streaming writer must follow.
    const Json cases[] = {
        Json(nullptr),
        Json(true),
        Json(false),
        Json(0),
        Json(-1),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(7.0),
        Json(-0.0),
        Json(0.1),
        Json(1e21),
        Json(1e-7),
        Json(123456789012345680.0),
        Json(5e-324),
        Json(std::numeric_limits<double>::max()),
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json(""),
        Json("\x7f\"\\/\b\f\n\r\t\x01\x1f é € 😀"s),
        Json(every_byte),                    // broken UTF-8: replacement characters
        Json("ascii then \xc3\x28 broken"s), // the same inside text
        Json(long_escapes),
        Json(std::string(100'000, 'z')),
        Json::parse(R"({"b":[1,2.5,{"é":null,"a":"x"}],"a":{},"":[],"z\u0000":"\u0001"})"),
    };
    for (const Json& value : cases) {
        // No indent, non-ASCII left as it is, and broken UTF-8 turned into U+FFFD; with its
        // default handler dump would throw on the broken strings instead.
        const std::string library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(write_sorted_compact(value), library) << library.substr(0, 80);
        std::string streamed;
        std::size_t chunks = 0;
        write_sorted_compact_to(value, [&](std::string_view chunk) {
            streamed.append(chunk);
            ++chunks;
        });
        EXPECT_EQ(streamed, library) << library.substr(0, 80);
        // Allows one chunk per full 16,384 bytes plus two: the 100,000 letters with their quotes
        // make 100,002 bytes, so at most 6 + 2 = 8 calls.
        EXPECT_LE(chunks, library.size() / 16'384 + 2) << "written in small pieces";
    }
}

TEST(JsonWrite, AppendedStringsAreEscapedAsTheCompactWriterEscapesThem) {
    // The explicit length 12 keeps the NUL at the end, which the constructor from a C string would
    // drop; 40,000 characters before a line feed put an escape far into a long text.
    for (const std::string& text : {std::string("plain"), std::string("\x1f/\x7f\"\\\b\t\n\f\r\x01\0", 12),
                                    std::string("Gr\xc3\xbc\xc3\x9f"), std::string(40000, 'x') + "\n"}) {
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + write_sorted_compact(Json(text)));
    }
}

TEST(JsonRead, NamesTheDuplicateMember) {
    auto value = read_json(R"({"outer":{"lease":1,"lease":2}})");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().key, "lease");
    EXPECT_NE(value.error().message.find("lease"), std::string::npos);
}

TEST(JsonRead, LaterWinsModeKeepsTheLastOccurrence) {
    // The later value replaces the earlier one whole, even with another type: a goes from 1 to an
    // object. The rule holds in an object inside an array too, where c ends as "two".
    auto value = read_json(R"({"a":1,"b":[{"c":1,"c":"two"}],"a":{"d":null}})",
                           {.duplicates = DuplicateKeys::LaterWins});
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(write_sorted_compact(*value), R"({"a":{"d":null},"b":[{"c":"two"}]})");
}

TEST(JsonRead, DepthLimitCountsTheOutermostContainer) {
    // The outermost array is depth 1, so three arrays meet a limit of 3 and a fourth passes it.
    // write_jcs counts from 0 instead: its limit of 2 lets three nested containers through.
    auto at_limit = read_json("[[[1]]]", {.max_depth = 3});
    EXPECT_TRUE(at_limit);
    auto over_limit = read_json("[[[[1]]]]", {.max_depth = 3});
    ASSERT_FALSE(over_limit);
    EXPECT_EQ(over_limit.error().kind, JsonErrorKind::TooDeep);
    auto scalar = read_json("  \"x\"  ", {.max_depth = 0});
    EXPECT_TRUE(scalar) << "scalars have no depth";
}

TEST(JsonRead, ReadsNestedStructuresWhole) {
    auto value = read_json(R"( {"list":[1,[2,{"k":[]}],{}],"s":"\u00e9\n","t":true,"f":false,"n":null} )");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(write_sorted_compact(*value),
              "{\"f\":false,\"list\":[1,[2,{\"k\":[]}],{}],\"n\":null,\"s\":\"é\\n\",\"t\":true}");
}

TEST(JsonWrite, SortsMembersByBytesAndEscapesOnlyWhatItMust) {
    Json value = Json::object();
    value["z"] = 1;
    value["\xC3\xA9"] = 2; // "é" comes after "z" in byte order
    value["ab"] = 3;
    value["a"] = 4;
    value["A"] = 5;
    // The NUL is added as a char, because inside the literal it would end the string. On output
    // DEL and the slash stay bare, and control characters without a short escape use lower-case
    // hex, as 1f shows.
    value["text"] =
        std::string("tab\t lf\n unit\x1f quote\" back\\ slash/ del\x7f bs\b ff\f cr\r nul") + '\0' + "é";
    EXPECT_EQ(write_sorted_compact(value), "{\"A\":5,\"a\":4,\"ab\":3,\"text\":\"tab\\t lf\\n unit\\u001f "
                                           "quote\\\" back\\\\ slash/ del\x7f bs\\b "
                                           "ff\\f cr\\r nul\\u0000\xC3\xA9\",\"z\":1,\"\xC3\xA9\":2}");
}

TEST(JsonWrite, WritesNumbersByKind) {
    struct Case {
        Json value;
        const char* text;
    };
    // 7.0 keeps its fraction so that reading it back gives a non-integer again. The smallest
    // signed value is written as a subtraction because 9223372036854775808 doesn't fit a signed
    // literal.
    const Case cases[] = {
        {Json(7), "7"},
        {Json(7u), "7"},
        {Json(-7), "-7"},
        {Json(7.0), "7.0"},
        {Json(0.1), "0.1"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {Json(-9223372036854775807ll - 1), "-9223372036854775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_sorted_compact(c.value), c.text);
}

TEST(JsonWrite, PrettyTextIndentsByTwoWithoutFinalNewline) {
    auto value = read_json(R"({"b":[1,{}],"a":{"x":[]}})");
    ASSERT_TRUE(value);
    // Empty containers stay on one line, even inside an indented one.
    EXPECT_EQ(write_pretty(*value), "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
    const char* text = R"({"a":[1,-2,3.5,"\u0001",null],"b":{"c":true}})";
    auto value = read_json(text);
    ASSERT_TRUE(value);
    auto again = read_json(write_sorted_compact(*value));
    ASSERT_TRUE(again);
    EXPECT_TRUE(json_equal(*value, *again));
    EXPECT_EQ(write_sorted_compact(*again), "{\"a\":[1,-2,3.5,\"\\u0001\",null],\"b\":{\"c\":true}}");
}

TEST(JsonEqual, NeverTreatsIntegersAndNonIntegersAsEqual) {
    struct Case {
        const char* name;
        Json a;
        Json b;
        bool equal;
    };
    // The library's own == converts between number types and takes 7 and 7.0 as equal, which
    // json_equal must not. Signed and unsigned storage of one value do match, but -1 and 2^64 - 1
    // share a bit pattern and must not meet through a cast.
    const Case cases[] = {
        {"7 and 7.0", Json(7), Json(7.0), false},
        {"1 and 1.0 nested", Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})"), false},
        {"signed and unsigned seven", Json(7), Json(7u), true},
        {"minus one and max unsigned", Json(-1), Json(18446744073709551615ull), false},
        {"equal floats", Json(0.5), Json(0.5), true},
        {"different member names", Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})"), false},
        {"extra member", Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})"), false},
        {"array order matters", Json::parse("[1,2]"), Json::parse("[2,1]"), false},
        {"same structure", Json::parse(R"({"a":[1,"x",null,{"b":false}]})"),
         Json::parse(R"({"a":[1,"x",null,{"b":false}]})"), true},
        {"string and number", Json("1"), Json(1), false},
        {"null and false", Json(nullptr), Json(false), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.name;
        // The extra member shows why both directions count: a comparison that walked the members
        // of one side alone would miss b in one of them.
        EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.name << " (reversed)";
    }
}

TEST(NonNegativeInteger, TakesOnlyNonNegativeIntegersWithoutFractionOrExponent) {
    auto parse = [](const char* text) { return read_json(text).value(); };
    EXPECT_EQ(non_negative_integer(parse("7")), 7u);
    EXPECT_EQ(non_negative_integer(parse("0")), 0u);
    EXPECT_EQ(non_negative_integer(parse("18446744073709551615")), 18446744073709551615u);
    // 7.0 and 7e0 fall on notation, -7 on its sign, the rest on type; a string or an array holding
    // 7 is not unwrapped.
    for (const char* text : {"7.0", "7e0", "-7", "\"7\"", "null", "true", "[7]"})
        EXPECT_FALSE(non_negative_integer(parse(text)).has_value()) << text;
}

} // namespace
} // namespace selka
