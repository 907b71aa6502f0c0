/*
 * Holds the strict JSON reader and the canonical writer to exact bytes, and error values to the
 * text they are turned into. Rows given as text pass through both steps and come back as canonical
 * text or as an error code, so a single expected string covers success and failure. Rows given as
 * Json values go straight to the writer and reach what the reader refuses or has no text for, such
 * as NaN, binary values and very deep nesting. The remaining tests pin what a failed write leaves
 * in its output and that an error prints as its bare code.
 */
#include "skyweave/canonical_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {
namespace {

// The canonical text of what the strict reader makes of `text`, or the code of the
// failure of either step.
std::string reread(std::string_view text) {
    // The kind of a number is settled here, before the writer sees it: "-0" must leave the reader
    // as the double -0.0 to be written "-0.0", because an integer zero has no sign to keep.
    auto value = parse_json_value(text);
    // A refusal by the reader and one by the writer come back in the same form, so a row expecting
    // JSON_INVALID does not tell which step refused.
    if (!value) return format_module_error(value.error());
    auto written = canonical_json_text(*value);
    if (!written) return format_module_error(written.error());
    return *written;
}

// Two levels give "[[]]": the innermost array is empty and counts as a level. The text has no
// white space and so is its own canonical form, which lets one call serve as both input and
// expected output.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(CanonicalJson, RereadsTextsToTheirCanonicalBytes) {
    struct Case {
        const char* name;
        // A std::string can carry a NUL byte. The row with a raw NUL passes its length of 4
        // explicitly; built from the bare literal, the text would stop after the 1 and be valid.
        std::string text;
        // Either canonical bytes or an error code. The two cannot be confused, since a bare
        // JSON_INVALID is not JSON.
        std::string expected;
    };
    // The number rows sit in pairs on both sides of a switch. 18446744073709551615 still fits an
    // unsigned 64-bit integer and keeps its digits, while one more turns into the double
    // 1.8446744073709552e+19. Doubles are written out in full up to 1e15 and take an exponent from
    // 1e16; at the small end 0.00001 stays plain and 0.000001 becomes 1e-6. Positive exponents
    // carry a plus sign, and a whole double keeps ".0" so that it reads back as a double.
    const Case cases[] = {
        // Member order is byte order: upper case first, a prefix before its extensions.
        {"key order b B a ab", R"({"b":1,"B":2,"a":3,"ab":4})", R"({"B":2,"a":3,"ab":4,"b":1})"},
        {"worked example", "{\"b\": [1, -2, 0.5, true, null], \"a\": \"x\\ny\", \"A\": {}}",
         R"({"A":{},"a":"x\ny","b":[1,-2,0.5,true,null]})"},
        {"empty containers", " { \"o\" : { } , \"l\" : [ ] } ", R"({"l":[],"o":{}})"},
        {"repeated key", R"({"a":1,"a":1})", "JSON_INVALID"},
        {"repeated key spelled as an escape", R"({"a":1,"\u0061":2})", "JSON_INVALID"},
        {"repeated key in a nested object", R"([{"k":{"x":1,"x":2}}])", "JSON_INVALID"},

        // Numbers keep their kind: integers stay integers, everything else is a double.
        {"negative zero", "-0", "-0.0"},
        {"negative zero among values", R"([-0,-0.0,-0e0,1e-0,1E-0,{"-0":-0}])",
         R"([-0.0,-0.0,-0.0,1.0,1.0,{"-0":-0.0}])"},
        {"zero", "0", "0"},
        {"double one", "1.0", "1.0"},
        {"exponent makes a double", "1e2", "100.0"},
        {"beyond the largest double", "1E400", "JSON_INVALID"},
        {"below the smallest double", "1e-400", "0.0"},
        {"negative below the smallest double", "-1e-400", "-0.0"},
        {"largest unsigned integer", "18446744073709551615", "18446744073709551615"},
        {"one past the largest unsigned integer", "18446744073709551616", "1.8446744073709552e+19"},
        {"smallest signed integer", "-9223372036854775808", "-9223372036854775808"},
        {"one below the smallest signed integer", "-9223372036854775809", "-9.223372036854776e+18"},
        {"1e15 without exponent", "1e15", "1000000000000000.0"},
        {"1e16 with exponent", "1e16", "1e+16"},
        {"integer of 17 digits stays an integer", "15000000000000000", "15000000000000000"},
        {"1.5e16 as a double", "1.5e16", "1.5e+16"},
        {"0.00001 without exponent", "0.00001", "0.00001"},
        {"0.000001 with exponent", "0.000001", "1e-6"},
        {"1.25e-7", "0.000000125", "1.25e-7"},
        {"digits on both sides", "123.456", "123.456"},
        {"one fraction digit", "0.5", "0.5"},
        {"sum of 0.1 and 0.2", "0.30000000000000004", "0.30000000000000004"},
        {"smallest subnormal", "5e-324", "5e-324"},
        {"largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
        {"negative with exponent", "-2.5E+20", "-2.5e+20"},

        // Strings: only the escape table is escaped; "/", DEL, é and U+2028 stay bytes.
        {"escape table", R"("\t\n\u001F\"\/\u00e9é\b\f\r\\\u0000\u007f\u2028")",
         "\"\\t\\n\\u001f\\\"/\xC3\xA9\xC3\xA9\\b\\f\\r\\\\\\u0000\x7F\xE2\x80\xA8\""},
        {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {"unpaired high surrogate", R"("\ud83d")", "JSON_INVALID"},
        {"unpaired low surrogate", R"("\ude00x")", "JSON_INVALID"},
        {"unknown escape", R"("\x41")", "JSON_INVALID"},
        {"raw control character", "\"a\tb\"", "JSON_INVALID"},
        {"invalid UTF-8", "\"\xFF\"", "JSON_INVALID"},
        {"overlong UTF-8", "\"\xC0\xAF\"", "JSON_INVALID"},

        // Nesting: 127 levels are read, the 128th is refused.
        {"127 levels", nested_arrays(127), nested_arrays(127)},
        {"128 levels", nested_arrays(128), "JSON_INVALID"},
        {"128 levels of objects", std::string(127, '[') + R"({"a":1})" + std::string(127, ']'),
         "JSON_INVALID"},

        // One whole text: white space around it only.
        {"trailing line feed", "{}\n", "{}"},
        {"trailing white space", "[1] \t\r\n ", "[1]"},
        {"second value", "{} {}", "JSON_INVALID"},
        {"trailing letter", "{}x", "JSON_INVALID"},
        {"leading byte order mark", "\xEF\xBB\xBF{}", "JSON_INVALID"},
        {"trailing byte order mark", "{}\xEF\xBB\xBF", "JSON_INVALID"},
        {"empty text", "", "JSON_INVALID"},
        {"white space only", " \n", "JSON_INVALID"},
        {"form feed is no white space", "\f1", "JSON_INVALID"},

        // The grammar and nothing more.
        {"trailing comma", "[1,]", "JSON_INVALID"},
        {"leading zero", "01", "JSON_INVALID"},
        {"negative leading zero", "-01", "JSON_INVALID"},
        {"leading plus", "+1", "JSON_INVALID"},
        {"bare fraction", ".5", "JSON_INVALID"},
        {"fraction without digits", "1.", "JSON_INVALID"},
        {"exponent without digits", "1e", "JSON_INVALID"},
        {"lone minus", "-", "JSON_INVALID"},
        {"NaN", "NaN", "JSON_INVALID"},
        {"Infinity", "-Infinity", "JSON_INVALID"},
        {"upper-case literal", "TRUE", "JSON_INVALID"},
        {"single quotes", "{'a':1}", "JSON_INVALID"},
        {"comment", "/**/1", "JSON_INVALID"},
        {"key that is no string", "{1:2}", "JSON_INVALID"},
        {"raw NUL after a value", std::string("1\0 2", 4), "JSON_INVALID"},
        {"top-level string", R"("text")", R"("text")"},
        {"top-level literal", " null ", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reread(c.text), c.expected) << c.name;
    }
}

TEST(CanonicalJson, WritesValuesBuiltInCode) {
    struct Case {
        const char* name;
        Json value;
        std::string expected;
    };
    // Members go in as b, a, A and must come out as A, a, b, so insertion order must not reach the
    // text.
    Json worked = Json::object();
    worked["b"] = Json::array({1, -2, 0.5, true, nullptr});
    worked["a"] = "x\ny";
    // An explicit object is needed for "{}"; a default-constructed Json is null and would be
    // written as such.
    worked["A"] = Json::object();
    // Non-finite doubles are written as null, while broken UTF-8, binary and discarded values are
    // errors. The 7 is stored as a signed integer on purpose, so that the signed path is tried
    // with a value that is not negative.
    const Case cases[] = {
        {"worked example", worked, R"({"A":{},"a":"x\ny","b":[1,-2,0.5,true,null]})"},
        {"negative zero", Json(-0.0), "-0.0"},
        {"positive zero", Json(0.0), "0.0"},
        {"sum of 0.1 and 0.2", Json(0.1 + 0.2), "0.30000000000000004"},
        {"integral double", Json(100.0), "100.0"},
        {"largest double", Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {"smallest subnormal", Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {"not a number", Json(std::nan("")), "null"},
        {"infinity", Json(-std::numeric_limits<double>::infinity()), "null"},
        {"signed integer holding a positive value", Json(std::int64_t{7}), "7"},
        {"smallest signed integer", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"largest unsigned integer", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"string that is not UTF-8", Json("caf\xE9"), "JSON_INVALID"},
        {"member name that is not UTF-8", Json({{"\xFF", 1}}), "JSON_INVALID"},
        {"binary value", Json::binary({1, 2, 3}), "JSON_INVALID"},
        {"discarded value", Json(Json::value_t::discarded), "JSON_INVALID"},
    };
    for (const auto& c : cases) {
        auto written = canonical_json_text(c.value);
        // The expected string is compared with the text on success and with the error's code
        // otherwise, as reread does for the table above.
        EXPECT_EQ(written ? *written : format_module_error(written.error()), c.expected) << c.name;
    }
}

TEST(CanonicalJson, KeepsWhatWasWrittenBeforeAFailure) {
    std::string out = "prefix:";
    // The last string ends in 0xC3, which opens a two-byte UTF-8 sequence that never gets its
    // second byte. The two elements before it are valid, so the failure comes in the middle of the
    // array.
    auto written = write_canonical_json(Json::array({1, "ok", "bad\xC3"}), out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "JSON_INVALID");
    // The caller's prefix, the finished elements and the comma before the bad string remain, but
    // not the string's opening quote. Output is neither rolled back nor closed, so a caller must
    // not use it after a failure.
    EXPECT_EQ(out, R"(prefix:[1,"ok",)");
}

// The reader stops at 127 levels, so this depth can only be built in code, and the result is
// compared as text instead of being read again.
TEST(CanonicalJson, WritesDeepValuesWithoutALimitOfItsOwn) {
    constexpr std::size_t kLevels = 100'000;
    Json root = Json::array();
    Json* innermost = &root;
    // Counting starts at 1 because root is already the first level; 99,999 pushes make 100,000 in
    // all.
    for (std::size_t i = 1; i < kLevels; ++i) {
        innermost->push_back(Json::array());
        // The pointer stays valid because each array receives a single element and is not touched
        // again once the walk has moved inside it.
        innermost = &innermost->back();
    }
    auto written = canonical_json_text(root);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, nested_arrays(kLevels));
}

// The tables above depend on this: they compare error text with a plain code, so any added detail
// would break their failure rows.
TEST(RegistryErrorText, IsTheCodeAlone) {
    struct Case {
        const char* code;
    };
    const Case cases[] = {{"JOURNAL_BUSY"}, {"JSON_INVALID"}, {"MODULE_SERVICE_TIMEOUT"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_module_error(RegistryError{c.code}), c.code) << c.code;
    }
}

} // namespace
} // namespace selka::skyweave
