// The family field checks as tables: each case a value, the check's answer (the accepted
// value or the code), and the first failing step deciding the code.
#include "family/family_checks.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"

namespace selka {
namespace {

// The answer of a check as one comparable text: the code, or "ok:" and the value.
template <typename T>
std::string outcome(const FamilyResult<T>& result) {
    if (!result) return std::string(result.error());
    if constexpr (std::is_same_v<T, std::string>)
        return "ok:" + *result;
    else if constexpr (std::is_same_v<T, Json>)
        return "ok:" + result->dump();
    else
        return "ok";
}

std::string outcome(const FamilyResult<void>& result) {
    return result ? "ok" : std::string(result.error());
}

// The value with the patch applied (a null member removes it).
Json patched(Json value, const Json& patch) {
    value.merge_patch(patch);
    return value;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct TextCase {
    std::string name;
    Json value;
    std::size_t limit;
    std::string text;      // check_family_text
    std::string line_text; // check_family_line_text
};

TEST(FamilyChecks, TextsAndLineTextsKeepTheirLimitsControlsAndCredentialPrefixes) {
    const std::string three_byte = "\xE2\x82\xAC"; // €
    const TextCase cases[] = {
        {"exactly at the limit", std::string(200, 'a'), 200, "ok:" + std::string(200, 'a'),
         "ok:" + std::string(200, 'a')},
        {"one byte over", std::string(201, 'a'), 200, "FAMILY_INVALID_TEXT", "FAMILY_INVALID_TEXT"},
        {"67 three-byte characters under 200", repeat(three_byte, 67), 200, "FAMILY_INVALID_TEXT",
         "FAMILY_INVALID_TEXT"},
        {"66 three-byte characters under 200", repeat(three_byte, 66), 200, "ok:" + repeat(three_byte, 66),
         "ok:" + repeat(three_byte, 66)},
        {"empty", "", 10, "ok:", "ok:"},
        {"a TAB between letters", "a\tb", 10, "ok:a\tb", "FAMILY_INVALID_TEXT"},
        {"an LF", "a\nb", 10, "ok:a\nb", "FAMILY_INVALID_TEXT"},
        {"a CR", "a\rb", 10, "FAMILY_INVALID_TEXT", "FAMILY_INVALID_TEXT"},
        {"DEL", "a\x7F", 10, "FAMILY_INVALID_TEXT", "FAMILY_INVALID_TEXT"},
        {"a C1 control", "a\xC2\x85", 10, "FAMILY_INVALID_TEXT", "FAMILY_INVALID_TEXT"},
        {"NUL", std::string("a\0b", 3), 10, "FAMILY_INVALID_TEXT", "FAMILY_INVALID_TEXT"},
        {"no-break space is no control",
         "a\xC2\xA0"
         "b",
         10,
         "ok:a\xC2\xA0"
         "b",
         "ok:a\xC2\xA0"
         "b"},
        {"the 8-byte prefix", "sk-proj-abc", 100, "FAMILY_CREDENTIAL_NOT_ALLOWED",
         "FAMILY_CREDENTIAL_NOT_ALLOWED"},
        {"the 8-byte prefix alone", "sk-proj-", 100, "FAMILY_CREDENTIAL_NOT_ALLOWED",
         "FAMILY_CREDENTIAL_NOT_ALLOWED"},
        {"the 7-byte prefix", "sk-ant-xyz", 100, "FAMILY_CREDENTIAL_NOT_ALLOWED",
         "FAMILY_CREDENTIAL_NOT_ALLOWED"},
        {"the prefix with a TAB: the text step comes first", "sk-proj-a\tb", 100,
         "FAMILY_CREDENTIAL_NOT_ALLOWED", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
        {"the prefix in the middle", "my sk-proj-abc", 100, "ok:my sk-proj-abc", "ok:my sk-proj-abc"},
        {"the prefix in capitals", "SK-PROJ-abc", 100, "ok:SK-PROJ-abc", "ok:SK-PROJ-abc"},
        {"the prefix after a space", " sk-ant-x", 100, "ok: sk-ant-x", "ok: sk-ant-x"},
        {"the number 5", 5, 100, "FAMILY_STRING_REQUIRED", "FAMILY_STRING_REQUIRED"},
        {"null", nullptr, 100, "FAMILY_STRING_REQUIRED", "FAMILY_STRING_REQUIRED"},
        {"a list", Json::array({"a"}), 100, "FAMILY_STRING_REQUIRED", "FAMILY_STRING_REQUIRED"},
        {"a control over the limit: the limit decides", "a\rbcd", 3, "FAMILY_INVALID_TEXT",
         "FAMILY_INVALID_TEXT"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(outcome(check_family_text(c.value, c.limit)), c.text) << c.name;
        EXPECT_EQ(outcome(check_family_line_text(c.value, c.limit)), c.line_text) << c.name;
    }
    EXPECT_EQ(kProjectKeyPrefix.size(), 8U);
    EXPECT_EQ(kVendorKeyPrefix.size(), 7U);
}

struct ValueCase {
    std::string name;
    Json value;
    std::string expected;
};

void run_cases(const std::vector<ValueCase>& cases, const std::function<std::string(const Json&)>& check) {
    for (const ValueCase& c : cases)
        EXPECT_EQ(check(c.value), c.expected) << c.name;
}

TEST(FamilyChecks, IdsAreLineTextsOfOneTo512Bytes) {
    run_cases(
        {
            {"one byte", "a", "ok:a"},
            {"512 bytes", std::string(512, 'x'), "ok:" + std::string(512, 'x')},
            {"513 bytes", std::string(513, 'x'), "FAMILY_INVALID_TEXT"},
            {"empty", "", "FAMILY_ID_REQUIRED"},
            {"a TAB", "a\tb", "FAMILY_INVALID_TEXT"},
            {"a number", 7, "FAMILY_STRING_REQUIRED"},
            {"a credential", "sk-ant-1", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
        },
        [](const Json& v) { return outcome(check_family_id(v)); });
}

TEST(FamilyChecks, EmailAddressesHaveOneAtTextOnBothSidesAndNoSpaceOrReservedCharacter) {
    run_cases(
        {
            {"one letter each side", "a@b", "ok:a@b"},
            {"capitals kept", "Ada@Example.ORG", "ok:Ada@Example.ORG"},
            {"two ats", "a@b@c", "FAMILY_INVALID_EMAIL"},
            {"no at", "ab", "FAMILY_INVALID_EMAIL"},
            {"empty before", "@b", "FAMILY_INVALID_EMAIL"},
            {"empty after", "a@", "FAMILY_INVALID_EMAIL"},
            {"a space", "a b@c", "FAMILY_INVALID_EMAIL"},
            {"a no-break space",
             "a\xC2\xA0"
             "b@c",
             "FAMILY_INVALID_EMAIL"},
            {"an ideographic space", "a@b\xE3\x80\x80", "FAMILY_INVALID_EMAIL"},
            {"a semicolon", "a;b@c", "FAMILY_INVALID_EMAIL"},
            {"angle brackets", "<a@b>", "FAMILY_INVALID_EMAIL"},
            {"a comma", "a,b@c", "FAMILY_INVALID_EMAIL"},
            {"a quotation mark", "\"a\"@b", "FAMILY_INVALID_EMAIL"},
            {"a reverse solidus", "a\\b@c", "FAMILY_INVALID_EMAIL"},
            {"254 bytes", std::string(252, 'a') + "@b", "ok:" + std::string(252, 'a') + "@b"},
            {"255 bytes", std::string(253, 'a') + "@b", "FAMILY_INVALID_TEXT"},
            {"a TAB is a control first", "a\t@b", "FAMILY_INVALID_TEXT"},
            {"null", nullptr, "FAMILY_STRING_REQUIRED"},
        },
        [](const Json& v) { return outcome(check_family_email(v)); });
}

TEST(FamilyChecks, DatesAreTwentyCharacterUtcTimesCheckedFieldByField) {
    run_cases(
        {
            {"29 February 2024", "2024-02-29T23:59:59Z", "ok:2024-02-29T23:59:59Z"},
            {"29 February 2000", "2000-02-29T00:00:00Z", "ok:2000-02-29T00:00:00Z"},
            {"the first second of 1970", "1970-01-01T00:00:00Z", "ok:1970-01-01T00:00:00Z"},
            {"the last of 9999", "9999-12-31T23:59:59Z", "ok:9999-12-31T23:59:59Z"},
            {"29 February 2023", "2023-02-29T12:00:00Z", "FAMILY_DATE"},
            {"29 February 1900", "1900-02-29T12:00:00Z", "FAMILY_DATE"},
            {"month 13", "2024-13-01T12:00:00Z", "FAMILY_DATE"},
            {"month 0", "2024-00-01T12:00:00Z", "FAMILY_DATE"},
            {"day 0", "2024-01-00T12:00:00Z", "FAMILY_DATE"},
            {"31 April", "2024-04-31T12:00:00Z", "FAMILY_DATE"},
            {"31 December 1969", "1969-12-31T23:59:59Z", "FAMILY_DATE"},
            {"hour 24", "2024-01-01T24:00:00Z", "FAMILY_DATE"},
            {"minute 60", "2024-01-01T23:60:00Z", "FAMILY_DATE"},
            {"second 60", "2024-01-01T23:59:60Z", "FAMILY_DATE"},
            {"a space for the T", "2024-01-01 12:00:00Z", "FAMILY_DATE"},
            {"a lower-case t", "2024-01-01t12:00:00Z", "FAMILY_DATE"},
            {"a lower-case z", "2024-01-01T12:00:00z", "FAMILY_DATE"},
            {"a one-digit month", "2024-1-01T12:00:00Z", "FAMILY_DATE"},
            {"a second of a plus and a digit", "2024-01-01T12:00:+5Z", "FAMILY_DATE"},
            {"non-ASCII of 20 bytes", "2024-01-01T12:00:\xC3\xA9Z", "FAMILY_DATE"},
            {"a zone offset (25 bytes)", "2024-01-01T12:00:00+01:00", "FAMILY_INVALID_TEXT"},
            {"a number", 2024, "FAMILY_STRING_REQUIRED"},
        },
        [](const Json& v) { return outcome(check_family_date(v)); });
}

TEST(FamilyChecks, WebAddressesAreHttpsToAnAllowedHostWithoutPortUserOrEscape) {
    const std::vector<std::string> hosts = {"h.example"};
    run_cases(
        {
            {"null", nullptr, "ok:null"},
            {"the empty text", "", "ok:null"},
            {"the host alone", "https://h.example", "ok:\"https://h.example\""},
            {"with a path", "https://h.example/a/b", "ok:\"https://h.example/a/b\""},
            {"with a query", "https://h.example?q=1", "ok:\"https://h.example?q=1\""},
            {"with a fragment", "https://h.example#top", "ok:\"https://h.example#top\""},
            {"plain http", "http://h.example/", "FAMILY_URL"},
            {"the scheme in capitals", "HTTPS://h.example/", "FAMILY_URL"},
            {"the host in capitals", "https://H.EXAMPLE/", "FAMILY_URL_HOST"},
            {"with a port", "https://h.example:443/", "FAMILY_URL_HOST"},
            {"a user name", "https://me@h.example/", "FAMILY_URL_HOST"},
            {"an escape", "https://h%2Eexample/", "FAMILY_URL_HOST"},
            {"a reverse solidus", "https://h.example\\x/", "FAMILY_URL_HOST"},
            {"an empty host", "https:///path", "FAMILY_URL_HOST"},
            {"another host", "https://other.example/", "FAMILY_URL_HOST"},
            {"a longer host", "https://h.example.evil/", "FAMILY_URL_HOST"},
            {"a number", 5, "FAMILY_STRING_REQUIRED"},
            {"over 2048 bytes", "https://h.example/" + std::string(2031, 'a'), "FAMILY_INVALID_TEXT"},
            {"2048 bytes", "https://h.example/" + std::string(2030, 'a'),
             "ok:\"https://h.example/" + std::string(2030, 'a') + "\""},
        },
        [&](const Json& v) { return outcome(check_family_url(v, hosts)); });
    EXPECT_EQ(outcome(check_family_url("https://h.example/", {})), "FAMILY_URL_HOST") << "no hosts allowed";
    EXPECT_EQ(outcome(check_family_url(nullptr, {})), "ok:null") << "no address, no hosts";
}

TEST(FamilyChecks, MemberSetsAllowOnlyTheNamedMembers) {
    const std::string_view names[] = {"title", "text"};
    run_cases(
        {
            {"empty object", Json::object(), "ok"},
            {"some named", Json{{"title", 1}}, "ok"},
            {"all named", Json{{"title", 1}, {"text", 2}}, "ok"},
            {"an unknown member", Json{{"title", 1}, {"extra", 2}}, "FAMILY_UNKNOWN_FIELD"},
            {"a member differing in case", Json{{"Title", 1}}, "FAMILY_UNKNOWN_FIELD"},
            {"a list", Json::array(), "FAMILY_OBJECT_REQUIRED"},
            {"null", nullptr, "FAMILY_OBJECT_REQUIRED"},
        },
        [&](const Json& v) { return outcome(check_family_keys(v, names)); });
}

TEST(FamilyChecks, TextListsCountBeforeTheyLookAtElements) {
    const auto check = [](const Json& v) {
        auto result = check_family_text_list(v, 2);
        if (!result) return std::string(result.error());
        return "ok:" + Json(*result).dump();
    };
    run_cases(
        {
            {"empty", Json::array(), "ok:[]"},
            {"two with a duplicate", Json::array({"a", "a"}), "ok:[\"a\",\"a\"]"},
            {"N + 1 valid", Json::array({"a", "b", "c"}), "FAMILY_LIMIT"},
            {"N + 1 with a bad one", Json::array({5, "b", "c"}), "FAMILY_LIMIT"},
            {"a number element", Json::array({"a", 5}), "FAMILY_STRING_REQUIRED"},
            {"a TAB element", Json::array({"a\tb"}), "FAMILY_INVALID_TEXT"},
            {"a 513-byte element", Json::array({std::string(513, 'a')}), "FAMILY_INVALID_TEXT"},
            {"an object", Json::object(), "FAMILY_ARRAY_REQUIRED"},
            {"a text", "a", "FAMILY_ARRAY_REQUIRED"},
        },
        check);
}

TEST(FamilyChecks, ActionPayloadsComeOutInTheirNormalForms) {
    struct Case {
        std::string name;
        std::string action;
        Json payload;
        std::string expected;
    };
    const Json event = {{"title", "Dentist"},
                        {"start", "2025-03-01T09:00:00Z"},
                        {"end", "2025-03-01T10:00:00Z"},
                        {"notes", "bring card"}};
    const Case cases[] = {
        {"junk, empty", "JUNK", Json::object(), "ok:{}"},
        {"blacklist, empty", "BLACKLIST", Json::object(), "ok:{}"},
        {"junk with a member", "JUNK", Json{{"text", "x"}}, "FAMILY_UNKNOWN_FIELD"},
        {"junk as a list", "JUNK", Json::array(), "FAMILY_OBJECT_REQUIRED"},
        {"junk in lower case", "junk", Json::object(), "FAMILY_ACTION"},
        {"an unknown action", "DELETE", Json::object(), "FAMILY_ACTION"},
        {"a reply kept with its spaces", "AUTO_REPLY", Json{{"text", " thanks "}},
         "ok:{\"text\":\" thanks \"}"},
        {"a reply of spaces and an LF", "AUTO_REPLY", Json{{"text", "   \n"}}, "FAMILY_EMPTY_DRAFT"},
        {"a reply of ideographic spaces", "WRITE_EMAIL", Json{{"text", "\xE3\x80\x80"}},
         "FAMILY_EMPTY_DRAFT"},
        {"an empty reply", "WRITE_EMAIL", Json{{"text", ""}}, "FAMILY_EMPTY_DRAFT"},
        {"a reply without text", "WRITE_EMAIL", Json::object(), "FAMILY_STRING_REQUIRED"},
        {"a reply with another member", "WRITE_EMAIL", Json{{"text", "hi"}, {"to", "x"}},
         "FAMILY_UNKNOWN_FIELD"},
        {"a reply too long", "WRITE_EMAIL", Json{{"text", std::string(16'385, 'a')}}, "FAMILY_INVALID_TEXT"},
        {"a memory", "FILE_MEMORY", Json{{"title", "T"}, {"text", "line\nline"}},
         "ok:{\"text\":\"line\\nline\",\"title\":\"T\"}"},
        {"a memory whose title has an LF", "FILE_MEMORY", Json{{"title", "T\nU"}, {"text", "x"}},
         "FAMILY_INVALID_TEXT"},
        {"a memory without a title: title first", "FILE_MEMORY", Json{{"text", 5}}, "FAMILY_STRING_REQUIRED"},
        {"a phone note", "MOBILE_SYNC", Json{{"note", "call"}}, "ok:{\"note\":\"call\"}"},
        {"a phone note too long", "MOBILE_SYNC", Json{{"note", std::string(4097, 'n')}},
         "FAMILY_INVALID_TEXT"},
        {"an event", "CALENDAR_EVENT", event,
         "ok:{\"end\":\"2025-03-01T10:00:00Z\",\"notes\":\"bring card\",\"start\":\"2025-03-01T09:00:00Z\","
         "\"title\":\"Dentist\"}"},
        {"an event ending as it starts", "CALENDAR_EVENT",
         patched(event, Json{{"end", "2025-03-01T09:00:00Z"}}), "FAMILY_DATE_RANGE"},
        {"an event ending before it starts", "CALENDAR_EVENT",
         patched(event, Json{{"end", "2025-02-28T09:00:00Z"}}), "FAMILY_DATE_RANGE"},
        {"an event with a bad date and a bad title: dates first", "CALENDAR_EVENT",
         patched(event, Json{{"start", "2025-02-30T09:00:00Z"}, {"title", 5}}), "FAMILY_DATE"},
        {"an event without notes", "CALENDAR_EVENT", patched(event, Json{{"notes", nullptr}}),
         "FAMILY_STRING_REQUIRED"},
    };
    for (const Case& c : cases) {
        const Json before = c.payload;
        EXPECT_EQ(outcome(check_action_payload(c.action, c.payload)), c.expected) << c.name;
        EXPECT_TRUE(json_equal(c.payload, before)) << c.name << ": the payload was changed";
    }
}

TEST(FamilyChecks, CollectTextElementsSkipsEverythingButTexts) {
    EXPECT_EQ(collect_text_elements(Json::array({"a", 1, nullptr, "b", Json::array({"c"}), "a"})),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(collect_text_elements(Json::object()).empty());
    EXPECT_TRUE(collect_text_elements(Json("a")).empty());
}

} // namespace
} // namespace selka
