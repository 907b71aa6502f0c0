/*
 * Checks how a ManorError is shown as text and how bound_manor_text shortens long or undecodable
 * text. The first test compares display() with exact strings. The second runs a table of inputs
 * and compares each result with a written expectation, then derives the same facts again from
 * utf8_lossy of the input, so a row with a wrong expectation and a broken rule show up separately.
 */
#include "manor_client/errors.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kMark = "\xE2\x80\xA6";        // U+2026, the cut
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD, an undecodable byte

TEST(ManorError, DisplaysWordColonText) {
    struct Case {
        ManorError error;
        const char* shown;
    };
    // An empty text still leaves the colon and the blank, as refused("") shows, while revoked()
    // takes no text and shows the bare word.
    const Case cases[] = {
        {ManorError::manor_offline("connect refused"), "MANOR_OFFLINE: connect refused"},
        {ManorError::fake_manor("key mismatch"), "FAKE_MANOR: key mismatch"},
        {ManorError::revoked(), "REVOKED"},
        {ManorError::repair_required("credential expired"), "REPAIR_REQUIRED: credential expired"},
        {ManorError::refused(""), "REFUSED: "},
        {ManorError::protocol("bad json"), "PROTOCOL: bad json"},
        {ManorError::local("device not paired"), "LOCAL: device not paired"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.shown);
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

std::string as(std::size_t bytes) {
    return std::string(bytes, 'a');
}

TEST(BoundManorText, KeepsAtMostTheBoundOfTheLossyTextCutBeforeAWholeCharacter) {
    constexpr std::size_t kBound = kManorTextInErrorBound;
    // The counts in the table are worked out for 1024: 341 three-byte characters fill 1023 bytes,
    // and the one byte left cannot hold another.
    static_assert(kBound == 1024);
    const std::string e_acute = "\xC3\xA9";       // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80"; // 😀, 4 bytes
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The mark comes on top of the bound, so a cut result can reach 1027 bytes. In the row
    // as(1022) + euro the character would take bytes 1023 to 1025, so it is dropped whole and 1022
    // bytes plus the mark remain.
    const Case cases[] = {
        {"empty", "", ""},
        {"short ASCII", "nope", "nope"},
        {"exactly the bound", as(kBound), as(kBound)},
        {"one byte past the bound", as(kBound + 1), as(kBound) + std::string(kMark)},
        {"ten MiB of ASCII", as(10 * 1024 * 1024), as(kBound) + std::string(kMark)},
        {"a 2-byte character ending at the bound", as(kBound - 2) + e_acute, as(kBound - 2) + e_acute},
        {"a 2-byte character straddling the bound", as(kBound - 1) + e_acute,
         as(kBound - 1) + std::string(kMark)},
        {"a 3-byte character straddling by one byte", as(kBound - 2) + euro + "tail",
         as(kBound - 2) + std::string(kMark)},
        {"a 3-byte character straddling by two bytes", as(kBound - 1) + euro,
         as(kBound - 1) + std::string(kMark)},
        {"3-byte characters only", repeated(euro, 400), repeated(euro, 341) + std::string(kMark)},
        {"a 4-byte character ending at the bound", as(kBound - 4) + emoji + "b",
         as(kBound - 4) + emoji + std::string(kMark)},
        {"a 4-byte character straddling by one byte", as(kBound - 3) + emoji,
         as(kBound - 3) + std::string(kMark)},
        {"a 4-byte character straddling by three bytes", as(kBound - 1) + emoji + as(10 * 1024),
         as(kBound - 1) + std::string(kMark)},
        {"invalid bytes within the bound", "nope\xff!\x80",
         "nope" + std::string(kReplacement) + "!" + std::string(kReplacement)},
        {"a sequence cut short within the bound", "ab\xE2\x82z", "ab" + repeated(kReplacement, 2) + "z"},
        // Each undecodable byte becomes three bytes of text, so the bound is reached early.
        {"a bound's worth of invalid bytes", std::string(kBound, '\xff'),
         repeated(kReplacement, 341) + std::string(kMark)},
        {"an invalid byte straddling the bound", as(kBound - 1) + "\xff",
         as(kBound - 1) + std::string(kMark)},
        {"invalid bytes just past the bound", as(kBound) + std::string(10, '\xff'),
         as(kBound) + std::string(kMark)},
        {"a sequence cut short at the bound", as(kBound - 1) + "\xF0\x9F\x98" + as(8),
         as(kBound - 1) + std::string(kMark)},
    };
    for (const auto& c : cases) {
        const std::string bounded = bound_manor_text(c.text);
        EXPECT_TRUE(bounded == c.expected)
            << c.name << ": " << bounded.size() << " bytes, expected " << c.expected.size();
        EXPECT_TRUE(is_valid_utf8(bounded)) << c.name;
        // The bound applies to the decoded text, not to the input: 1024 bytes of 0xFF fit as input
        // but become 3072 bytes, so they are cut.
        const std::string lossy = utf8_lossy(c.text);
        const bool cut = lossy.size() > kBound;
        // This works only while no input that fits ends in U+2026 itself; such a row would look
        // cut here.
        EXPECT_EQ(bounded.ends_with(kMark), cut) << c.name;
        const std::string_view kept =
            cut ? std::string_view(bounded).substr(0, bounded.size() - kMark.size()) : bounded;
        EXPECT_LE(kept.size(), kBound) << c.name;
        EXPECT_TRUE(lossy.starts_with(kept)) << c.name << ": not a prefix of the lossy text";
        // A cut takes no more than the character that would not fit whole.
        if (cut) {
            // A UTF-8 character has at most 4 bytes, so a cut keeps at least 1021: after 1021
            // bytes a 4-byte character would end at 1025.
            EXPECT_GT(kept.size() + 4, kBound) << c.name;
        }
    }
}

} // namespace
} // namespace selka
