#include "platform/url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace selka {
namespace {

// What an address means is what its serialised form says: the form the transport is
// given. Each text reads to the expected serialisation, and that serialisation reads
// back to itself.
TEST(SerializeUrl, WritesWhatTheParserReadAndReadsBackToItself) {
    struct Case {
        const char* text;
        const char* serialized;
    };
    const Case cases[] = {
        {"https://manor.example", "https://manor.example/"},
        {"HTTPS://Manor.Example:443/", "https://manor.example/"},
        {"https:5", "https://0.0.0.5/"},
        {"https:@127.0.0.2:7434", "https://127.0.0.2:7434/"},
        {"https:host", "https://host/"},
        {"https:\\\\host\\a", "https://host/a"},
        {"http:127.0.0.1:7433", "http://127.0.0.1:7433/"},
        {"http://127.1:7433/", "http://127.0.0.1:7433/"},
        {"http://0x7f.0.0.1/x/../y?q=1#f", "http://127.0.0.1/y?q=1#f"},
        {"http://user:pw@host:8080/", "http://user:pw@host:8080/"},
        {"http://:pw@host/", "http://:pw@host/"},
        {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        {"https://[::FFFF:127.0.0.1]:8443/", "https://[::ffff:7f00:1]:8443/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[1:0:2:0:3:0:4:0]/", "https://[1:0:2:0:3:0:4:0]/"},
        {"https://[::]/", "https://[::]/"},
        {"https://[1::]/", "https://[1::]/"},
        {"file:///etc/x", "file:///etc/x"},
        {"foo://authority/p", "foo://authority/p"},
        {"foo:/.//p", "foo:/.//p"},
        {"mailto:owner@manor.example", "mailto:owner@manor.example"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_url(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        std::string text = serialize_url(*parsed);
        EXPECT_EQ(text, c.serialized) << c.text;
        auto again = parse_url(text);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(serialize_url(*again), text) << c.text;
    }
}

// A broken escape stands for itself in a URL read the web's way, and refuses the whole
// text where only exact escapes may pass (command names, asset paths).
TEST(PercentDecode, DecodesEscapesAndTreatsBrokenOnesByItsMode) {
    struct Case {
        const char* text;
        std::optional<std::string> kept;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"app_state", "app_state", "app_state"},
        {"%61pp%5Fstate", "app_state", "app_state"},
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"%", "%", std::nullopt},
        {"%4", "%4", std::nullopt},
        {"%zz", "%zz", std::nullopt},
        {"abc%", "abc%", std::nullopt},
        {"%%41", "%A", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text, StrayPercent::Keep), c.kept) << c.text;
        EXPECT_EQ(percent_decode(c.text, StrayPercent::Refuse), c.refused) << c.text;
    }
}

TEST(ParseUrl, RefusesHostsThatAreNoAddress) {
    const char* cases[] = {
        "https://[:::1]/", // not an IPv6 address
        "https://[1:2:3:4:5:6:7:8:9]/",
        "https://[::1%25eth0]/", // zones name no host a URL can reach
        "https://[fe80::1%eth0]/",
        "https://[g::1]/",
        "https://%FF%FE/", // decoded bytes that are no text
        "https://a%00b/",
    };
    for (const char* text : cases)
        EXPECT_FALSE(parse_url(text)) << text;
}

} // namespace
} // namespace selka
