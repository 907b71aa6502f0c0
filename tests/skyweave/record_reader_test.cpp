/*
 * Checks that RecordReader turns a JSON object into typed fields and refuses whatever does not
 * fit. sample_with changes one member of a valid record and gives it back as text; outcome_of
 * parses that text, runs read_sample over it and folds the result into one string for the table of
 * cases. Fields are read by name first and finish is called last, because it refuses members that
 * were not read. A nested record gets a reader of its own, and the last test calls finish with no
 * field read at all.
 */
#include "skyweave/record_reader.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/canonical_json.hpp"

namespace selka::skyweave {
namespace {

// Given to the outer and the inner reader alike, so a refusal inside the nested record carries the
// same code as one at the top.
constexpr std::string_view kSampleRefusal = "MODULE_REQUEST_INVALID";

// A record with one field of every kind the registry's records use.
struct Sample {
    std::string name;
    std::uint64_t sequence = 0;
    bool removed = false;
    std::vector<std::string> permissions;
    std::map<std::string, std::string> files;
    std::string inner_id;
    // Holds the member as dumped JSON text, because a value of any kind is accepted here; a null
    // member becomes the text "null".
    std::string payload;
    // Empty both when the member is absent and when it is null; the two cannot be told apart
    // afterwards.
    std::optional<std::string> host;
};

// Needs its own finish, since the outer reader does not look inside the nested object. With
// {"id":"x","more":1} the id is read without trouble and finish then refuses "more".
RegistryResult<std::string> read_inner(const Json& value) {
    RecordReader reader(value, kSampleRefusal);
    auto id = TRY(reader.text("id"));
    TRY(reader.finish());
    return id;
}

// TRY returns at the first refusal, so a half-filled sample never reaches the caller. finish has
// to stay after the last read: called earlier, it would refuse a valid record for the members
// still unread.
RegistryResult<Sample> read_sample(const Json& value) {
    RecordReader reader(value, kSampleRefusal);
    Sample sample;
    sample.name = TRY(reader.text("name"));
    sample.sequence = TRY(reader.counter("sequence"));
    sample.removed = TRY(reader.flag("removed"));
    sample.permissions = TRY(reader.text_list("permissions"));
    sample.files = TRY(reader.text_map("files"));
    const Json* inner = TRY(reader.record("inner"));
    sample.inner_id = TRY(read_inner(*inner));
    const Json* payload = TRY(reader.value("payload"));
    sample.payload = payload->dump();
    sample.host = TRY(reader.optional_text("host"));
    TRY(reader.finish());
    return sample;
}

// The sample with one member replaced (or, with `remove`, taken out), as JSON text.
std::string sample_with(std::string_view member, std::string_view value_text, bool remove = false) {
    // A braced list becomes an object only when each element is a pair that starts with a string.
    // So "files" and "inner" are objects, while "permissions", with two plain strings, is an
    // array.
    Json sample = {
        {"name", "weather"},
        {"sequence", 3},
        {"removed", false},
        {"permissions", {"Quarry_access", "Manor_reads"}},
        {"files", {{"module.json", "aa"}}},
        {"inner", {{"id", "selka.weather"}}},
        {"payload", {{"action", "refresh"}}},
        {"host", "api.example.org"},
    };
    // An empty member name leaves the valid sample as it is, and a name the sample lacks, such as
    // "extra", is added. The replacement is parsed as JSON, so 7 gives a number and a text needs
    // its own quotes.
    if (remove)
        sample.erase(std::string(member));
    else if (!member.empty())
        sample[std::string(member)] = Json::parse(value_text);
    return sample.dump();
}

// Text that does not parse gives "unreadable", which no case expects, so a mistyped case cannot
// pass as a refusal by the reader. On success only host and sequence are shown.
std::string outcome_of(std::string_view text) {
    auto value = parse_json_value(text);
    if (!value) return "unreadable";
    auto sample = read_sample(*value);
    if (!sample) return sample.error().code;
    return "ok host=" + sample->host.value_or("(none)") + " sequence=" + std::to_string(sample->sequence);
}

TEST(RecordReader, ReadsFieldsByNameAndKind) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string refused(kSampleRefusal);
    // The largest counter is 2^64 - 1. It must come back digit for digit, which a detour through a
    // double would break by rounding it to 2^64.
    const Case cases[] = {
        {"every field", sample_with("", ""), "ok host=api.example.org sequence=3"},
        {"optional field absent", sample_with("host", "", true), "ok host=(none) sequence=3"},
        {"optional field null", sample_with("host", "null"), "ok host=(none) sequence=3"},
        {"optional field of another kind", sample_with("host", "7"), refused},
        {"unknown member", sample_with("extra", "1"), refused},
        {"required text absent", sample_with("name", "", true), refused},
        {"required text null", sample_with("name", "null"), refused},
        {"required counter absent", sample_with("sequence", "", true), refused},
        {"counter as a double", sample_with("sequence", "1.0"), refused},
        {"counter with an exponent", sample_with("sequence", "1e0"), refused},
        {"negative counter", sample_with("sequence", "-1"), refused},
        {"counter as text", sample_with("sequence", "\"1\""), refused},
        {"largest counter", sample_with("sequence", "18446744073709551615"),
         "ok host=api.example.org sequence=18446744073709551615"},
        {"flag as text", sample_with("removed", "\"false\""), refused},
        {"flag as a number", sample_with("removed", "0"), refused},
        {"list with a number", sample_with("permissions", "[\"a\",1]"), refused},
        {"list as text", sample_with("permissions", "\"a\""), refused},
        {"empty list", sample_with("permissions", "[]"), "ok host=api.example.org sequence=3"},
        {"map with a number", sample_with("files", R"({"a":"x","b":2})"), refused},
        {"map as a list", sample_with("files", R"(["a"])"), refused},
        {"nested record with an unknown member", sample_with("inner", R"({"id":"x","more":1})"), refused},
        {"nested record missing its field", sample_with("inner", "{}"), refused},
        {"nested record as text", sample_with("inner", "\"x\""), refused},
        {"any value may be null", sample_with("payload", "null"), "ok host=api.example.org sequence=3"},
        {"any value is still required", sample_with("payload", "", true), refused},
        {"record that is a list", "[]", refused},
        {"record that is null", "null", refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of(c.text), c.expected) << c.name;
    }
}

TEST(RecordReader, RefusesARecordThatIsNoObjectEvenWithoutFields) {
    struct Case {
        const char* name;
        Json value;
        bool accepted;
    };
    // With no field read, finish alone must tell these apart. The empty array has no unread member
    // and is still refused, because it is not an object; {"a":1} is refused for its unread member.
    const Case cases[] = {
        {"empty object", Json::object(), true},
        {"object with a member", Json{{"a", 1}}, false},
        {"array", Json::array(), false},
        {"number", Json(1), false},
    };
    for (const auto& c : cases) {
        RecordReader reader(c.value, kSampleRefusal);
        EXPECT_EQ(reader.finish().has_value(), c.accepted) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
