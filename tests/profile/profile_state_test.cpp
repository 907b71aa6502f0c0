/*
 * Checks the rules for a stored profile state by editing a state known to pass and comparing the
 * error code that comes back. Small builders nest into one another, from a binding up to the whole
 * state, and share the same digests and time, so that a fact's provenance agrees with its source.
 * Further tests check exact member sets and digest text, and the last two set the normalizer
 * against validation, one of them across a write and a read back.
 */
#include "profile/profile_state.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "profile/profile_facts.hpp"
#include "profile/zone_fixture.hpp"

namespace selka {
namespace {

// Each is 64 lower-case hex digits, the form is_sha256_hex accepts. The letters differ so that one
// digest in the place of another cannot match by accident, and 'e' stays free for the case that
// needs an unknown source.
const std::string kSourceId(64, 'a');
const std::string kFileSha(64, 'b');
const std::string kFactId(64, 'c');
const std::string kOwnerSha(64, 'd');
constexpr std::uint64_t kObservedAt = 1'717'171'717;

// A binding has one of two shapes: this one, marked by its platform member, or dev, ino and uid
// without a platform. Adding dev to this one is refused, so a case that wants the other shape
// replaces the whole object.
Json windows_binding() {
    return Json{
        {"platform", "windows"}, {"volume_serial", 1}, {"file_index", 2}, {"owner_sid_sha256", kOwnerSha}};
}

Json observation() {
    return Json{{"sha256", kFileSha},
                {"record_ref", "notes/people.txt"},
                {"parser", "labelled_text"},
                {"observed_at", kObservedAt}};
}

Json source() {
    return Json{{"id", kSourceId},
                {"path", "/home/owner/notes"},
                {"label", "My notes"},
                {"kind", "directory"},
                {"enabled", true},
                {"binding", windows_binding()},
                {"observations", Json::array({observation()})}};
}

// Agrees with observation(), which is what makes a fact built on it pass. The record_ref must be
// the observed path followed by '#': notes/people.txt#line/4 fits notes/people.txt, while
// notes/people.txt2#1 starts with the same letters and is still refused. Change a value here only
// together with its twin in observation().
Json provenance_entry() {
    return Json{{"source_id", kSourceId},
                {"source_sha256", kFileSha},
                {"record_ref", "notes/people.txt#line/4"},
                {"parser", "labelled_text"},
                {"observed_at", kObservedAt}};
}

Json fact(Json value) {
    return Json{{"id", kFactId},
                {"value", std::move(value)},
                {"status", "DERIVED"},
                {"provenance", Json::array({provenance_entry()})}};
}

Json refresh() {
    return Json{{"status", "READY"},      {"observed_at", kObservedAt}, {"files_read", 3},
                {"bytes_read", 4096},     {"records_read", 12},         {"skipped", 0},
                {"limits", Json::array()}};
}

// A state that keeps every rule: permission given, one source with its observation, a
// name and a family fact, and a refresh.
Json valid_state() {
    Json state = initial_profile_state();
    state["permission"] = "ALLOW";
    state["generation"] = 7U;
    state["sources"] = Json::array({source()});
    state["profile"]["name"] = fact("Ana Lima");
    state["profile"]["family"] = Json::array({fact(Json{{"name", "Rui"}, {"relation", "brother"}})});
    state["last_refresh"] = refresh();
    return state;
}

Json& first_source(Json& state) {
    return state["sources"][0];
}

Json& name_provenance(Json& state) {
    return state["profile"]["name"]["provenance"];
}

// The edit is a plain function pointer, which a lambda converts to only while it captures nothing;
// the lambdas in the table therefore use the state and the constants alone.
struct StateCase {
    std::string_view name;
    void (*change)(Json& state);
    std::optional<std::string_view> code; // nullopt: the state passes
};

// Several limits come in pairs, the last value that passes and the first that fails, such as a
// label of 160 and 161 or generation 9007199254740991 and 9007199254740992. Type counts as well as
// value: generation 1.0 and an enabled flag given as text are refused. A new edit should break a
// single rule, or the code no longer shows which rule caught it.
const StateCase kStateCases[] = {
    {"valid as built", [](Json&) {}, std::nullopt},
    {"initial state", [](Json& s) { s = initial_profile_state(); }, std::nullopt},
    {"not an object", [](Json& s) { s = Json::array(); }, "OBJECT_REQUIRED"},
    {"one more member", [](Json& s) { s["version"] = 1; }, "UNKNOWN_OR_MISSING_FIELD"},
    {"no last_refresh", [](Json& s) { s.erase("last_refresh"); }, "UNKNOWN_OR_MISSING_FIELD"},
    {"other schema", [](Json& s) { s["schema"] = "ormin.selka.local-profile.v2"; }, "STATE_INVALID"},
    {"other consent version", [](Json& s) { s["permission_version"] = "local-profile-consent-v2"; },
     "STATE_INVALID"},
    {"highest generation", [](Json& s) { s["generation"] = 9'007'199'254'740'991U; }, std::nullopt},
    {"generation 2^53", [](Json& s) { s["generation"] = 9'007'199'254'740'992U; }, "STATE_INVALID"},
    {"negative generation", [](Json& s) { s["generation"] = -1; }, "STATE_INVALID"},
    {"generation 1.0", [](Json& s) { s["generation"] = 1.0; }, "STATE_INVALID"},
    {"unknown permission", [](Json& s) { s["permission"] = "allow"; }, "STATE_INVALID"},
    {"profile not an object", [](Json& s) { s["profile"] = Json::array(); }, "OBJECT_REQUIRED"},
    {"profile without a category", [](Json& s) { s["profile"].erase("timezones"); },
     "UNKNOWN_OR_MISSING_FIELD"},
    {"sources not a list", [](Json& s) { s["sources"] = Json::object(); }, "STATE_INVALID"},
    {"source with a member more", [](Json& s) { first_source(s)["note"] = "x"; }, "UNKNOWN_OR_MISSING_FIELD"},
    {"upper-case source id", [](Json& s) { first_source(s)["id"] = std::string(64, 'A'); }, "STATE_INVALID"},
    {"two sources with one id", [](Json& s) { s["sources"].push_back(source()); }, "STATE_INVALID"},
    {"label of 160", [](Json& s) { first_source(s)["label"] = std::string(160, 'l'); }, std::nullopt},
    {"label of 161", [](Json& s) { first_source(s)["label"] = std::string(161, 'l'); }, "STATE_INVALID"},
    {"label of blanks", [](Json& s) { first_source(s)["label"] = "   "; }, "STATE_INVALID"},
    {"path with a line break", [](Json& s) { first_source(s)["path"] = "/home/owner\nnotes"; },
     "STATE_INVALID"},
    {"label holding a token", [](Json& s) { first_source(s)["label"] = "ghp_abcdefghijklmnop"; },
     "STATE_INVALID"},
    {"enabled as text", [](Json& s) { first_source(s)["enabled"] = "true"; }, "STATE_INVALID"},
    {"unknown kind", [](Json& s) { first_source(s)["kind"] = "link"; }, "STATE_INVALID"},
    {"unix binding",
     [](Json& s) {
         first_source(s)["binding"] = Json{{"dev", 1}, {"ino", 2}, {"uid", 3}};
     },
     std::nullopt},
    {"unix binding with a fraction",
     [](Json& s) {
         // 2.0 is a whole number but a floating-point value, and that alone gets it refused; the
         // case before this differs only there.
         first_source(s)["binding"] = Json{{"dev", 1}, {"ino", 2.0}, {"uid", 3}};
     },
     "STATE_INVALID"},
    {"platform Windows", [](Json& s) { first_source(s)["binding"]["platform"] = "Windows"; },
     "STATE_INVALID"},
    {"mixed binding", [](Json& s) { first_source(s)["binding"]["dev"] = 1; }, "STATE_INVALID"},
    {"binding not an object", [](Json& s) { first_source(s)["binding"] = nullptr; }, "STATE_INVALID"},
    {"observation with a member less", [](Json& s) { first_source(s)["observations"][0].erase("parser"); },
     "UNKNOWN_OR_MISSING_FIELD"},
    {"observation parser of 33",
     [](Json& s) { first_source(s)["observations"][0]["parser"] = std::string(33, 'p'); }, "STATE_INVALID"},
    {"observation digest upper case",
     [](Json& s) { first_source(s)["observations"][0]["sha256"] = std::string(64, 'B'); }, "STATE_INVALID"},
    {"record_ref without #", [](Json& s) { name_provenance(s)[0]["record_ref"] = "notes/people.txt"; },
     "STATE_INVALID"},
    {"record_ref of another file",
     [](Json& s) { name_provenance(s)[0]["record_ref"] = "notes/people.txt2#1"; }, "STATE_INVALID"},
    {"provenance of another parser", [](Json& s) { name_provenance(s)[0]["parser"] = "csv"; },
     "STATE_INVALID"},
    {"provenance of another refresh", [](Json& s) { name_provenance(s)[0]["observed_at"] = kObservedAt + 1; },
     "STATE_INVALID"},
    {"provenance observed_at as fraction",
     [](Json& s) { name_provenance(s)[0]["observed_at"] = static_cast<double>(kObservedAt); },
     "STATE_INVALID"},
    {"provenance of an unknown source",
     [](Json& s) { name_provenance(s)[0]["source_id"] = std::string(64, 'e'); }, "STATE_INVALID"},
    {"disabled source still matches", [](Json& s) { first_source(s)["enabled"] = false; }, std::nullopt},
    {"32 provenance entries",
     [](Json& s) {
         // Emptied first, so the loop alone sets the count. The 32 entries are equal copies and
         // still pass, so repeats are accepted up to the bound.
         name_provenance(s) = Json::array();
         for (int i = 0; i < 32; ++i)
             name_provenance(s).push_back(provenance_entry());
     },
     std::nullopt},
    {"33 provenance entries",
     [](Json& s) {
         name_provenance(s) = Json::array();
         for (int i = 0; i < 33; ++i)
             name_provenance(s).push_back(provenance_entry());
     },
     "STATE_INVALID"},
    {"no provenance", [](Json& s) { name_provenance(s) = Json::array(); }, "STATE_INVALID"},
    {"fact with a member more", [](Json& s) { s["profile"]["name"]["note"] = 1; },
     "UNKNOWN_OR_MISSING_FIELD"},
    {"fact of another status", [](Json& s) { s["profile"]["name"]["status"] = "CONFIRMED"; },
     "STATE_INVALID"},
    {"name not in normalized form", [](Json& s) { s["profile"]["name"]["value"] = " Ana Lima "; },
     "STATE_INVALID"},
    {"place without coordinates",
     [](Json& s) {
         s["profile"]["place"] = fact(Json{{"country", "PT"}, {"postal", ""}, {"label", ""}});
     },
     "STATE_INVALID"},
    {"family not a list", [](Json& s) { s["profile"]["family"] = s["profile"]["family"][0]; },
     "STATE_INVALID"},
    {"files_read 256", [](Json& s) { s["last_refresh"]["files_read"] = 256; }, std::nullopt},
    {"files_read 257", [](Json& s) { s["last_refresh"]["files_read"] = 257; }, "STATE_INVALID"},
    {"bytes_read over 16 MiB", [](Json& s) { s["last_refresh"]["bytes_read"] = 16'777'217; },
     "STATE_INVALID"},
    {"records_read over 2000", [](Json& s) { s["last_refresh"]["records_read"] = 2'001; }, "STATE_INVALID"},
    {"ready with limits",
     [](Json& s) {
         // The state passes although the status is READY and the same limit is listed twice; the
         // case after this one shows that the names themselves are checked.
         s["last_refresh"]["limits"] = Json::array({"TIME_LIMIT", "TIME_LIMIT"});
     },
     std::nullopt},
    {"unknown limit", [](Json& s) { s["last_refresh"]["limits"] = Json::array({"SIZE_LIMIT"}); },
     "STATE_INVALID"},
    {"unknown refresh status", [](Json& s) { s["last_refresh"]["status"] = "DONE"; }, "STATE_INVALID"},
    {"deny with a fact", [](Json& s) { s["permission"] = "DENY"; }, "REVOKED_FACTS"},
    {"unset with a fact", [](Json& s) { s["permission"] = "UNSET"; }, "REVOKED_FACTS"},
    {"deny keeps sources and refresh",
     [](Json& s) {
         s["permission"] = "DENY";
         // Withdrawn permission requires the facts to go, not the sources or the last refresh. The
         // profile is replaced by an empty one, since erasing categories would fail the member
         // check.
         s["profile"] = empty_profile();
     },
     std::nullopt},
};

TEST(ProfileState, ValidatesEveryRuleInOrder) {
    for (const auto& c : kStateCases) {
        // Built anew for each row, so that no edit carries over into the next.
        Json state = valid_state();
        c.change(state);
        const auto checked = validate_profile_state(state);
        if (c.code) {
            // This has to stop the test on failure, because error() may be read only once the
            // check is known to have refused the state.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), *c.code) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error());
        }
    }
}

struct FieldsCase {
    std::string_view name;
    std::string_view value;
    std::optional<std::string_view> code;
};

constexpr FieldsCase kFieldsCases[] = {
    {"exact", R"({"op": "get", "id": 1})", std::nullopt},
    {"member more", R"({"op": "get", "id": 1, "x": 2})", "UNKNOWN_OR_MISSING_FIELD"},
    {"member missing", R"({"op": "get"})", "UNKNOWN_OR_MISSING_FIELD"},
    {"array", R"(["op", "id"])", "OBJECT_REQUIRED"},
    {"null", "null", "OBJECT_REQUIRED"},
};

TEST(ProfileState, ChecksExactMemberSets) {
    for (const auto& c : kFieldsCases) {
        // The parse result is dereferenced straight away, so a row's text must be well-formed JSON
        // even where it is meant to be refused.
        const auto checked = check_request_fields(*read_json(c.value), {"op", "id"});
        // Turns a pass into an empty optional, so one comparison serves both outcomes: the exact
        // row compares nullopt with nullopt, the array row two OBJECT_REQUIRED texts.
        EXPECT_EQ(checked ? std::optional<std::string_view>() : checked.error(), c.code) << c.name;
    }
}

struct HexCase {
    std::string_view name;
    Json value;
    bool hex;
};

TEST(ProfileState, KnowsLowerCaseDigests) {
    const HexCase cases[] = {
        {"lower", std::string(64, 'f'), true},
        {"upper", std::string(64, 'F'), false},
        {"63", std::string(63, 'f'), false},
        {"65", std::string(65, 'f'), false},
        {"non-hex", std::string(63, 'f') + "g", false},
        {"number", 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_sha256_hex(c.value), c.hex) << c.name;
}

// A zone the database no longer has must not make the stored profile unreadable: new
// facts still need the database, stored ones only the name rules.
TEST(ProfileState, StoredZoneMissingFromTheDatabaseStillLoads) {
    const test::ZoneFixture zones;
    const Json zone = Json{{"zone", "Europe/Kyiv"}, {"country", "UA"}, {"label", ""}};
    // Proves the starting point: the fixture's rules refuse this zone for a new fact, without
    // which the pass below would show nothing.
    ASSERT_FALSE(normalize_profile_fact("timezones", zone, zones.rules()));

    Json state = valid_state();
    state["profile"]["timezones"] = Json::array({fact(zone)});
    // An event names its zone in a different member from a timezones fact, so the missing zone is
    // tried in both places.
    state["profile"]["events"] = Json::array({fact(
        Json{{"title", "Call"}, {"start", "2024-05-01"}, {"end", nullptr}, {"timezone", "Europe/Kyiv"}})});
    EXPECT_TRUE(validate_profile_state(state));

    // Only the zone text changes, so the refusal comes from the name rules, which still hold for a
    // stored zone.
    state["profile"]["timezones"][0]["value"]["zone"] = "Europe/../Kyiv";
    EXPECT_EQ(validate_profile_state(state).error(), "STATE_INVALID");
}

// What the normalizer gives is what validation accepts, and it survives being written
// and read back byte for byte.
TEST(ProfileState, StateFromNormalizedFactsPassesAfterRoundTrip) {
    const test::ZoneFixture zones;
    // Raw input, not yet in the form the state stores. The name still has its outer blanks, which
    // the table above refuses in a stored fact, so it passes only if the normalizer removes them.
    // The amount 950.5 puts a fractional number through the write and read back.
    const std::pair<std::string_view, std::string_view> records[] = {
        {"name", R"(" Ana Lima ")"},
        {"place", R"({"country": "DE", "postal": "10115", "location": "Berlin"})"},
        {"family", R"({"name": "Rui", "relation": "brother"})"},
        {"interests", R"("Sailing")"},
        {"payments",
         R"({"description": "Rent", "due_date": "2024-06-01", "amount": 950.5, "currency": "EUR"})"},
        {"events", R"({"title": "Call", "start": "2024-05-01T09:00:00Z", "timezone": "Europe/Berlin"})"},
        {"projects", R"({"title": "Shed roof", "status": "ACTIVE"})"},
        {"timezones", R"({"zone": "UTC", "label": "Work"})"},
    };
    Json state = valid_state();
    // Clears the facts of valid_state() but keeps its source, which the provenance from fact() has
    // to match.
    state["profile"] = empty_profile();
    for (const auto& [category, record] : records) {
        auto value = normalize_profile_fact(category, *read_json(record), zones.rules());
        ASSERT_TRUE(value) << category;
        Json& slot = state["profile"][std::string(category)];
        // The empty profile decides where a fact goes: a category that holds a list gets it
        // appended, as with family, and a single one such as name is assigned.
        if (slot.is_array()) {
            slot.push_back(fact(std::move(*value)));
        } else {
            slot = fact(std::move(*value));
        }
    }
    // Sorted keys and compact form give one text for one state, so comparing bytes at the end
    // finds a changed number or member that validation would let through.
    const std::string written = write_sorted_compact(state);
    const auto read_back = read_json(written);
    ASSERT_TRUE(read_back);
    EXPECT_TRUE(validate_profile_state(*read_back));
    EXPECT_EQ(write_sorted_compact(*read_back), written);
}

} // namespace
} // namespace selka
