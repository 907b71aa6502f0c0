/*
 * Checks the onboarding rules with tables of cases: a row gives JSON text, or a change to the
 * default state, and the error code expected, where an empty code means acceptance. Small helpers
 * turn a result into its code and swap one member of the default preferences, so a verdict can be
 * traced to that member. The tests climb from single values through whole preferences and the step
 * from one set of preferences to the next, up to the complete state and its upgrade. State
 * validation takes its clock as a function, and the tests pass a fixed one so that time limits are
 * exact.
 */
#include "onboarding/onboarding_rules.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "support/json_text.hpp"

namespace selka {
namespace {

using test::json_of;

// Folds success and failure into one string that a table can compare. Success becomes "", so an
// error with an empty code would be taken for acceptance.
std::string code_of(const OnboardingResult<void>& result) {
    return result ? "" : std::string(result.error());
}

// Appends whole byte sequences, because the count-and-char constructor of std::string cannot
// repeat a character of several bytes.
std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Owns its strings: some rows are concatenated at run time, and views of those temporaries would
// dangle once the array is built.
struct TextCase {
    std::string name;
    std::string value; // JSON text
    std::string code;  // empty: accepted
};

TEST(OnboardingRules, ChecksTexts) {
    const TextCase cases[] = {
        {"n characters", "\"" + std::string(24, 'a') + "\"", ""},
        {"n + 1 characters", "\"" + std::string(25, 'a') + "\"", "INVALID_TEXT"},
        {"n characters of four bytes each", "\"" + repeat("\xf0\x9f\x98\x80", 24) + "\"", ""},
        {"a tab", R"("Sel\tka")", "INVALID_TEXT"},
        {"c1 control", R"("Sel\u0085ka")", "INVALID_TEXT"},
        {"not a text", "24", "STRING_REQUIRED"},
        {"null", "null", "STRING_REQUIRED"},
        {"marker at the start", R"("sk-live1234")", "CREDENTIAL_NOT_ALLOWED"},
        {"marker after blanks", R"("   ghp_abcd")", "CREDENTIAL_NOT_ALLOWED"},
        {"marker after a space", R"("my xoxb-123")", "CREDENTIAL_NOT_ALLOWED"},
        {"marker after a hyphen", R"("a-gsk_x")", "CREDENTIAL_NOT_ALLOWED"},
        {"marker after a colon", R"("key:sk-x")", "CREDENTIAL_NOT_ALLOWED"},
        {"upper-case marker", R"("GHO_abc")", "CREDENTIAL_NOT_ALLOWED"},
        {"bearer and a token", R"("Bearer abc")", "CREDENTIAL_NOT_ALLOWED"},
        {"marker after a letter", R"("disk-one")", ""},
        {"marker after a digit", R"("2sk-one")", ""},
        {"marker after underscore", R"("a_sk-one")", ""},
        {"bearer alone at the end", R"("the bearer   ")", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(check_onboarding_text(json_of(c.value), 24)), c.code) << c.name;
}

// Holds views of string literals, which live as long as the program, so these tables can be
// constexpr.
struct ValueCase {
    std::string_view name;
    std::string_view value;
    std::string_view code;
};

// A dot may stand inside an id, but not first and not twice in a row. An empty text is still a
// text and gets INVALID_ID, whereas the number 5 fails on its type. The non-ascii row is an
// ordinary literal because a raw one would pass \xc3 on as four characters instead of one byte.
constexpr ValueCase kIdCases[] = {
    {"letters digits dots hyphens", R"("openai.main-2_x")", ""},
    {"begins with a dot", R"(".hidden")", "INVALID_ID"},
    {"two dots", R"("a..b")", "INVALID_ID"},
    {"a space", R"("a b")", "INVALID_ID"},
    {"empty", R"("")", "INVALID_ID"},
    {"non-ascii", "\"caf\xc3\xa9\"", "INVALID_ID"},
    {"a number", "5", "STRING_REQUIRED"},
};

TEST(OnboardingRules, ChecksIdentifiers) {
    for (const auto& c : kIdCases)
        EXPECT_EQ(code_of(check_onboarding_id(json_of(c.value))), c.code) << c.name;
}

constexpr ValueCase kEmailCases[] = {
    {"shortest", R"("a@b.co")", ""},
    {"plus and dots", R"("ana.lima+home@mail.example.org")", ""},
    {"one-letter top label", R"("a@b.c")", "INVALID_EMAIL"},
    {"one label", R"("a@localhost")", "INVALID_EMAIL"},
    {"two at-signs", R"("a@b@c.co")", "INVALID_EMAIL"},
    {"local begins with a dot", R"(".a@b.co")", "INVALID_EMAIL"},
    {"two dots in local", R"("a..b@b.co")", "INVALID_EMAIL"},
    {"label begins with a hyphen", R"("a@-b.co")", "INVALID_EMAIL"},
    {"non-ascii", "\"\xc3\xa9@b.co\"", "INVALID_EMAIL"},
    {"no at-sign", R"("ab.co")", "INVALID_EMAIL"},
    {"empty label", R"("a@b..co")", "INVALID_EMAIL"},
};

TEST(OnboardingRules, ChecksMailAddresses) {
    for (const auto& c : kEmailCases)
        EXPECT_EQ(code_of(check_onboarding_email(json_of(c.value))), c.code) << c.name;
}

// The default preferences with one member changed.
Json preferences_with(std::string_view key, std::string_view value) {
    // Takes a copy of the member, so the change stays within one case. The key should name an
    // existing member, as operator[] adds an absent one instead of failing.
    Json preferences = default_onboarding_state()["preferences"];
    preferences[std::string(key)] = json_of(value);
    return preferences;
}

// The value replaces the member as a whole. A row about one limit therefore spells out all three
// limits, with the other two kept in range.
struct PreferenceCase {
    std::string_view name;
    std::string_view key;
    std::string_view value;
    std::string_view code;
};

// The ids "openai" and "local" are the ones that the binding cases further down refer to.
constexpr std::string_view kTwoSources =
    R"([{"id": "openai", "provider": "OpenAI", "label": "Work"}, {"id": "local", "provider": "Local", "label": "Box"}])";

constexpr PreferenceCase kPreferenceCases[] = {
    {"defaults", "plan", R"("BASIC")", ""},
    {"unknown pronoun", "pronouns", R"("IT")", "INVALID_CHOICE"},
    {"thinking null", "thinking", "null", ""},
    {"thinking lower case", "thinking", R"("local")", "INVALID_CHOICE"},
    {"two sources", "sources", kTwoSources, ""},
    {"duplicate source", "sources",
     R"([{"id": "a", "provider": "Local", "label": "x"}, {"id": "a", "provider": "Custom", "label": "y"}])",
     "DUPLICATE_SOURCE"},
    {"unknown provider", "sources", R"([{"id": "a", "provider": "openai", "label": "x"}])", "INVALID_CHOICE"},
    {"source with a member more", "sources", R"([{"id": "a", "provider": "Local", "label": "x", "k": 1}])",
     "UNKNOWN_OR_MISSING_FIELD"},
    {"active source unknown", "active_source_ids", R"(["openai"])", "ACTIVE_SOURCE_BINDING"},
    {"budget whole", "limits", R"({"daily_budget": 100000, "workers": 1, "timeout_seconds": 30})", ""},
    {"budget fraction", "limits", R"({"daily_budget": 0.5, "workers": 1, "timeout_seconds": 30})", ""},
    {"budget over", "limits", R"({"daily_budget": 100000.5, "workers": 1, "timeout_seconds": 30})",
     "INVALID_BUDGET"},
    {"budget negative", "limits", R"({"daily_budget": -1, "workers": 1, "timeout_seconds": 30})",
     "INVALID_BUDGET"},
    {"budget text", "limits", R"({"daily_budget": "5", "workers": 1, "timeout_seconds": 30})",
     "INVALID_BUDGET"},
    {"workers 9", "limits", R"({"daily_budget": null, "workers": 9, "timeout_seconds": 30})",
     "INVALID_INTEGER"},
    {"timeout 121", "limits", R"({"daily_budget": null, "workers": 1, "timeout_seconds": 121})",
     "INVALID_INTEGER"},
    {"age 120", "user_age", "120", ""},
    {"age 121", "user_age", "121", "INVALID_INTEGER"},
    {"age 30.0", "user_age", "30.0", "INVALID_INTEGER"},
    {"nine interests", "interests", R"(["a","b","c","d","e","f","g","h","i"])", "COLLECTION_LIMIT"},
    {"blank interest", "interests", R"(["  "])", "INTEREST_REQUIRED"},
    {"repeated interests", "interests", R"(["chess","chess"])", ""},
    {"teasers as text", "plearn_teasers", R"("false")", "BOOLEAN_REQUIRED"},
    {"mail", "mail", R"([{"id": "m1", "address": "a@b.co", "kind": "WORK"}])", ""},
    {"mail shared address", "mail",
     R"([{"id": "m1", "address": "a@b.co", "kind": "WORK"}, {"id": "m2", "address": "a@b.co", "kind": "OTHER"}])",
     ""},
    {"mail duplicate id", "mail",
     R"([{"id": "m1", "address": "a@b.co", "kind": "WORK"}, {"id": "m1", "address": "c@b.co", "kind": "OTHER"}])",
     "DUPLICATE_MAIL"},
    {"family blank name", "family", R"([{"name": " ", "relation": "x"}])", "FAMILY_NAME_REQUIRED"},
    {"family", "family", R"([{"name": "Rui", "relation": ""}])", ""},
    {"interests not a list", "interests", R"("chess")", "ARRAY_REQUIRED"},
};

TEST(OnboardingRules, ValidatesPreferences) {
    for (const auto& c : kPreferenceCases)
        EXPECT_EQ(code_of(validate_onboarding_preferences(preferences_with(c.key, c.value))), c.code)
            << c.name;
}

// Active ids and workers both point at source ids, so these cases set them together instead of
// changing one member.
struct BindingCase {
    std::string_view name;
    std::string_view active;
    std::string_view workers;
    std::string_view code;
};

// "three active" also repeats an id, yet expects COLLECTION_LIMIT, which fixes the order: the
// count is checked before the repeats. Several workers may use one source. A role of blanks fails
// with the binding code even though its source "local" exists.
constexpr BindingCase kBindingCases[] = {
    {"bound", R"(["openai", "local"])",
     R"([{"role": "coder", "source_id": "local"}, {"role": "x", "source_id": "local"}])", ""},
    {"three active", R"(["openai", "local", "openai"])", "[]", "COLLECTION_LIMIT"},
    {"active named twice", R"(["openai", "openai"])", "[]", "ACTIVE_SOURCE_BINDING"},
    {"worker role of blanks", "[]", R"([{"role": "   ", "source_id": "local"}])", "WORKER_SOURCE_BINDING"},
    {"worker of an unknown source", "[]", R"([{"role": "coder", "source_id": "other"}])",
     "WORKER_SOURCE_BINDING"},
};

TEST(OnboardingRules, BindsActiveSourcesAndWorkersToSources) {
    for (const auto& c : kBindingCases) {
        // All three members are in place before the single call to validate, since ids are judged
        // against the sources of the same object.
        Json preferences = preferences_with("sources", kTwoSources);
        preferences["active_source_ids"] = json_of(c.active);
        preferences["workers"] = json_of(c.workers);
        EXPECT_EQ(code_of(validate_onboarding_preferences(preferences)), c.code) << c.name;
    }
}

// Both values belong to the member named by key; human_intro is the owner's answer that goes with
// the new value.
struct PermissionCase {
    std::string_view name;
    std::string_view human_intro;
    std::string_view key;
    std::string_view before;
    std::string_view after;
    std::string_view code;
};

// Without a YES, a detail may be cleared or reduced but not added or changed. From ["a","b"] to
// ["b","a"] nothing is new, so it passes; from ["a"] to ["a","c"] the "c" is new and needs
// permission. The code for a wrong type tells the sides apart: STATE_INVALID for the old value,
// ARRAY_REQUIRED for the new one.
constexpr PermissionCase kPermissionCases[] = {
    {"age set without permission", "NOT_NOW", "user_age", "null", "30",
     "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
    {"identity cleared", "NOT_NOW", "user_identity", R"("maker")", R"("")", ""},
    {"comfort cleared", "UNSET", "tech_comfort", R"("ADVANCED")", "null", ""},
    {"identity changed", "UNSET", "user_identity", R"("maker")", R"("writer")",
     "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
    {"age set with permission", "YES", "user_age", "null", "30", ""},
    {"interests shrink", "NOT_NOW", "interests", R"(["a","b"])", R"(["b"])", ""},
    {"interests reorder", "NOT_NOW", "interests", R"(["a","b"])", R"(["b","a"])", ""},
    {"interests gain", "NOT_NOW", "interests", R"(["a"])", R"(["a","c"])",
     "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
    {"interests gain with permission", "YES", "interests", R"(["a"])", R"(["a","c"])", ""},
    {"interests before not a list", "NOT_NOW", "interests", R"("a")", R"([])", "STATE_INVALID"},
    {"interests after not a list", "NOT_NOW", "interests", R"([])", R"("a")", "ARRAY_REQUIRED"},
};

TEST(OnboardingRules, NeedsTheOwnersPermissionForPersonalDetails) {
    for (const auto& c : kPermissionCases) {
        Json before = default_onboarding_state()["preferences"];
        before[std::string(c.key)] = json_of(c.before);
        // Starting from a copy of before leaves the tested member and human_intro as the only
        // possible differences.
        Json after = before;
        after[std::string(c.key)] = json_of(c.after);
        // The answer is written to the new preferences only, so a YES that arrives together with
        // the detail already counts.
        after["human_intro"] = std::string(c.human_intro);
        EXPECT_EQ(code_of(check_human_intro_permission(before, after)), c.code) << c.name;
    }
}

// In milliseconds, like completed_at_ms. Times equal to it are accepted and kNow + 1 is refused,
// so the limit is inclusive.
constexpr std::uint64_t kNow = 1'750'000'000'000;

// Returns the same value at every call, so a time set by a row and the limit it is held against
// cannot drift apart.
std::optional<std::uint64_t> fixed_now() {
    return kNow;
}

struct StateCase {
    std::string_view name;
    // A plain function pointer, to which only lambdas without captures convert. The rows can still
    // use kNow because it is a constant at namespace scope.
    void (*change)(Json& state);
    std::string_view code;
};

// Completion is a set of members that must agree: the flag, a time not in the future, and the
// review screen of the welcome phase. The rows break one part at a time, such as a time without
// the flag.
const StateCase kStateCases[] = {
    {"default", [](Json&) {}, ""},
    {"completed at review",
     [](Json& s) {
         s["phase"] = "welcome";
         s["sub"] = "review";
         s["completed"] = true;
         s["completed_at_ms"] = kNow;
     },
     ""},
    {"completed in the future",
     [](Json& s) {
         s["phase"] = "welcome";
         s["sub"] = "review";
         s["completed"] = true;
         s["completed_at_ms"] = kNow + 1;
     },
     "COMPLETION_INVALID"},
    {"completed elsewhere",
     [](Json& s) {
         s["completed"] = true;
         s["completed_at_ms"] = kNow;
     },
     "COMPLETION_INVALID"},
    {"open with a time", [](Json& s) { s["completed_at_ms"] = kNow; }, "COMPLETION_INVALID"},
    {"member more", [](Json& s) { s["extra"] = 1; }, "UNKNOWN_OR_MISSING_FIELD"},
    {"member missing", [](Json& s) { s.erase("sub"); }, "UNKNOWN_OR_MISSING_FIELD"},
    {"welcome seen",
     [](Json& s) {
         // A braced list holding one pair that starts with a string becomes an object with one
         // member: a key of 64 characters and its time.
         s["welcome_home_seen"] = {{std::string(64, 'a'), kNow}};
     },
     ""},
    {"welcome seen in the future",
     [](Json& s) {
         s["welcome_home_seen"] = {{std::string(64, 'a'), kNow + 1}};
     },
     "STATE_INVALID"},
    {"welcome seen upper-case key",
     [](Json& s) {
         // Differs from the accepted row only in letter case, so the refusal can come from nothing
         // else.
         s["welcome_home_seen"] = {{std::string(64, 'A'), kNow}};
     },
     "STATE_INVALID"},
    {"welcome seen not an object", [](Json& s) { s["welcome_home_seen"] = Json::array(); }, "STATE_INVALID"},
    {"other schema", [](Json& s) { s["schema"] = "ormin.selka.onboarding.v2"; }, "STATE_INVALID"},
    {"generation 2^53", [](Json& s) { s["generation"] = 9'007'199'254'740'992U; }, "INVALID_INTEGER"},
    {"plain I-07",
     [](Json& s) {
         // Validation refuses this screen name, while the upgrade turns it into "I-07A". A stored
         // record therefore has to be upgraded before it is validated.
         s["phase"] = "intelligence";
         s["sub"] = "I-07";
     },
     "INVALID_PHASE_SCREEN"},
    {"phase not a text", [](Json& s) { s["phase"] = 1; }, "PHASE_REQUIRED"},
    {"screen not a text", [](Json& s) { s["sub"] = nullptr; }, "SCREEN_REQUIRED"},
    {"screen of another phase",
     [](Json& s) {
         s["phase"] = "mail";
         s["sub"] = "vault";
     },
     "INVALID_PHASE_SCREEN"},
};

TEST(OnboardingRules, ValidatesTheWholeState) {
    for (const auto& c : kStateCases) {
        // Built anew for each row, so that one change does not carry over into the next.
        Json state = default_onboarding_state();
        c.change(state);
        EXPECT_EQ(code_of(validate_onboarding_state(state, fixed_now)), c.code) << c.name;
    }
}

TEST(OnboardingRules, BringsEarlierRecordsUpToDate) {
    Json state = default_onboarding_state();
    state["phase"] = "intelligence";
    state["sub"] = "I-07";
    // Takes out the six members that an earlier record lacks; the upgrade must put them back with
    // their default values.
    for (const char* key :
         {"profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"})
        state["preferences"].erase(key);
    // The upgrade edits its argument in place and returns only success or an error, so the checks
    // below read the same object.
    ASSERT_TRUE(upgrade_onboarding_state(state));
    EXPECT_EQ(state["sub"], "I-07A");
    EXPECT_TRUE(json_equal(state["preferences"], default_onboarding_state()["preferences"]));
    EXPECT_TRUE(validate_onboarding_state(state, fixed_now));

    // The opposite case: a member that is present keeps its value, even where it differs from the
    // default.
    Json kept = default_onboarding_state();
    kept["preferences"]["interests"] = Json::array({"chess"});
    ASSERT_TRUE(upgrade_onboarding_state(kept));
    EXPECT_EQ(kept["preferences"]["interests"], Json::array({"chess"})) << "present members are not touched";

    // A root that is no object and a preferences member that is no object get different codes.
    Json list = Json::array();
    EXPECT_EQ(code_of(upgrade_onboarding_state(list)), "OBJECT_REQUIRED");
    Json no_preferences = default_onboarding_state();
    no_preferences["preferences"] = "x";
    EXPECT_EQ(code_of(upgrade_onboarding_state(no_preferences)), "STATE_INVALID");
}

} // namespace
} // namespace selka
