/*
 * Defines which onboarding records are acceptable, and builds or upgrades records to that shape.
 * Small checks for text, ids, lists, choices and integers feed the checks for each kind of record,
 * which feed the preference check and finally the check of the whole state. The first broken rule
 * ends a check and its code travels up unchanged through TRY, except where a caller substitutes
 * its own, so the order of checks decides which code is reported. The tables are constant and the
 * clock is passed in. An older record lacking later preferences passes validation only after the
 * upgrade step.
 */
#include "onboarding/onboarding_rules.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>

#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/json_members.hpp"
#include "platform/secret_text.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

using Words = std::span<const std::string_view>;

// A full record must hold all of these, while a save may send any subset. A new key also needs a
// default in default_onboarding_state and in upgrade_onboarding_state, or new and stored records
// fail validation.
constexpr std::array<std::string_view, 21> kPreferenceKeys = {
    "selka_name",
    "pronouns",
    "user_name",
    "location",
    "thinking",
    "sources",
    "active_source_ids",
    "route",
    "plan",
    "workers",
    "limits",
    "mail",
    "family",
    "trust",
    "plearn_teasers",
    "profile_permission",
    "human_intro",
    "user_identity",
    "user_age",
    "tech_comfort",
    "interests",
};

// The optional key must stay last, because validate_onboarding_state requires every entry except
// the final one.
constexpr std::array<std::string_view, 8> kStateKeys = {
    "schema",    "generation",      "phase",       "sub",
    "completed", "completed_at_ms", "preferences", "welcome_home_seen",
};

constexpr std::array<std::string_view, 3> kPronouns = {"HE", "THEY", "SHE"};
constexpr std::array<std::string_view, 3> kThinking = {"LOCAL", "ONLINE", "BOTH"};
constexpr std::array<std::string_view, 4> kRoutes = {"LOCAL_FIRST", "ONLINE_FIRST", "SELKA_CHOOSES",
                                                     "ASK_BEFORE_SWITCHING"};
constexpr std::array<std::string_view, 2> kPlans = {"BASIC", "CODER"};
constexpr std::array<std::string_view, 3> kTrust = {"ASK", "PREAPPROVED", "HAND_OFF"};
constexpr std::array<std::string_view, 3> kProfilePermissions = {"UNSET", "ALLOW", "DENY"};
constexpr std::array<std::string_view, 3> kHumanIntro = {"UNSET", "YES", "NOT_NOW"};
constexpr std::array<std::string_view, 4> kTechComfort = {"JUST_WORK", "KNOW_MY_WAY", "ADVANCED", "BUILDER"};
constexpr std::array<std::string_view, 9> kProviders = {
    "OpenAI", "Anthropic", "Google", "Mistral", "DeepSeek", "OpenRouter", "Cohere", "Local", "Custom"};
constexpr std::array<std::string_view, 4> kMailKinds = {"WORK", "PERSONAL", "PRIVATE", "OTHER"};

// An initializer_list does not own its elements. The table below is initialized from braces at
// namespace scope, which keeps the lists behind it alive for the whole run; an entry assigned from
// a temporary list would dangle.
struct PhaseScreens {
    std::string_view phase;
    std::initializer_list<std::string_view> screens;
};

// The walk-through; there is no plain "I-07" (records that hold it are brought up to date).
const PhaseScreens kPhaseScreens[] = {
    {"machine", {"identity"}},
    {"selka", {"meet", "identity", "protection"}},
    {"intelligence",
     {"I-00", "I-01", "I-02", "I-03", "I-04", "I-05", "I-06", "I-07A", "I-07B", "I-08", "I-09", "I-10",
      "I-11"}},
    {"mail", {"main"}},
    {"you", {"welcome", "main", "about", "profile"}},
    {"people", {"main"}},
    {"trust", {"main", "vault"}},
    {"welcome", {"review"}},
};

constexpr std::size_t kMostSelkaNameChars = 24;
constexpr std::size_t kMostUserNameChars = 80;
constexpr std::size_t kMostLocationChars = 100;
constexpr std::size_t kMostIdentityChars = 40;
constexpr std::uint64_t kMostAge = 120;
constexpr std::size_t kMostInterests = 8;
constexpr std::size_t kMostInterestChars = 40;
constexpr std::size_t kMostSources = 2'097'152;
constexpr std::size_t kMostActiveSources = 2;
constexpr std::size_t kMostWorkers = 8;
constexpr std::size_t kMostWorkerRoleChars = 40;
constexpr std::size_t kMostLabelChars = 80;
// A double so that fractional amounts compare directly; it must stay a whole number, because
// is_budget also casts it to an integer for whole amounts.
constexpr double kMostDailyBudget = 100'000;
constexpr std::uint64_t kMostPlannedWorkers = 8;
constexpr std::uint64_t kMostTimeoutSeconds = 120;
constexpr std::size_t kMostMailRecords = 2'097'152;
constexpr std::size_t kMostFamilyRecords = 2'000;
constexpr std::size_t kMostFamilyChars = 80;
constexpr std::size_t kMostIdChars = 80;
constexpr std::size_t kMostEmailChars = 254;
constexpr std::size_t kMostEmailLocalChars = 64;
constexpr std::size_t kMostDomainLabelChars = 63;
constexpr std::size_t kMostSeenScreens = 1'000;
constexpr std::size_t kSeenKeyHexDigits = 64;
constexpr std::size_t kMostBytesPerChar = 4;

tl::unexpected<OnboardingCode> fail(OnboardingCode code) {
    return tl::make_unexpected(code);
}

OnboardingResult<void> require(bool rule_holds, OnboardingCode code) {
    if (!rule_holds) return fail(code);
    return {};
}

// The value must already be known to be a string, as get_ref throws on any other type. Callers
// test the type or run a text check first.
const std::string& text_of(const Json& value) {
    return value.get_ref<const std::string&>();
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && text_of(value) == expected;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A text that passes the text test and is not blank once trimmed.
OnboardingResult<void> check_filled_text(const Json& value, std::size_t n, OnboardingCode blank) {
    TRY(check_onboarding_text(value, n));
    // The blank code comes from the caller, so an empty family name and an empty interest are told
    // apart. Trimming is only for this test, and the stored text keeps its outer spaces.
    return require(!trim_unicode_whitespace(text_of(value)).empty(), blank);
}

OnboardingResult<void> check_nullable_choice(const Json& value, Words choices) {
    if (value.is_null()) return {};
    return check_onboarding_choice(value, choices);
}

bool is_email_local_char(char c) {
    return is_ascii_alnum(c) || std::string_view(".!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Accepts 1 to 63 letters, digits or hyphens, with no hyphen at either end, so "a-b" passes and
// "-ab" does not.
bool is_domain_label(std::string_view label) {
    if (label.empty() || label.size() > kMostDomainLabelChars) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool is_email_address(std::string_view text) {
    if (text.size() > kMostEmailChars) return false;
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass as ASCII.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    const std::size_t at = text.find('@');
    // Exactly one at sign is allowed, so the split into local part and domain below has a single
    // meaning.
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty() || local.size() > kMostEmailLocalChars || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos ||
        !std::all_of(local.begin(), local.end(), is_email_local_char)) {
        return false;
    }
    if (domain.empty()) return false;
    std::size_t labels = 0;
    std::string_view last;
    std::size_t start = 0;
    // Walks the domain label by label and leaves the final label in last. For "a.bc" it sees "a"
    // and then "bc", giving two labels with a two-character ending, which passes. "a.b" fails on
    // the short ending, and "a." fails because the label after the dot is empty.
    while (true) {
        const std::size_t dot = domain.find('.', start);
        last = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_domain_label(last)) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2 && last.size() >= 2;
}

// The ids of the source records, already checked by then.
std::set<std::string> source_ids(const Json& sources) {
    std::set<std::string> ids;
    for (const Json& source : sources)
        ids.insert(text_of(source["id"]));
    return ids;
}

// The id check must come before the insert, because text_of needs a string. Ids are unique within
// the list, whereas two sources may share a provider or a label.
OnboardingResult<void> check_sources(const Json& sources) {
    TRY(check_onboarding_list(sources, kMostSources));
    std::set<std::string> seen;
    for (const Json& source : sources) {
        TRY(check_onboarding_keys(source, {"id", "provider", "label"}, true));
        TRY(check_onboarding_id(source["id"]));
        TRY(require(seen.insert(text_of(source["id"])).second, kOnbDuplicateSource));
        TRY(check_onboarding_choice(source["provider"], kProviders));
        TRY(check_onboarding_text(source["label"], kMostLabelChars));
    }
    return {};
}

OnboardingResult<void> check_active_sources(const Json& active, const std::set<std::string>& sources) {
    TRY(check_onboarding_list(active, kMostActiveSources));
    std::set<std::string> seen;
    for (const Json& id : active) {
        TRY(check_onboarding_id(id));
        // The membership test runs first, and an unknown id and a repeated one give the same code.
        // An empty list passes, so no source has to be active.
        TRY(require(sources.contains(text_of(id)) && seen.insert(text_of(id)).second,
                    kOnbActiveSourceBinding));
    }
    return {};
}

OnboardingResult<void> check_workers(const Json& workers, const std::set<std::string>& sources) {
    TRY(check_onboarding_list(workers, kMostWorkers));
    for (const Json& worker : workers) {
        TRY(check_onboarding_keys(worker, {"role", "source_id"}, true));
        TRY(check_filled_text(worker["role"], kMostWorkerRoleChars, kOnbWorkerSourceBinding));
        const Json& source_id = worker["source_id"];
        // Only the success of the id check is used, so a malformed id reports the binding code and
        // not its own. Several workers may name the same source.
        TRY(require(check_onboarding_id(source_id).has_value() && sources.contains(text_of(source_id)),
                    kOnbWorkerSourceBinding));
    }
    return {};
}

// Null is accepted as a budget. Whole amounts are compared as integers and the rest as doubles:
// 100000 and 99999.5 pass, while 100001 and -1 do not.
bool is_budget(const Json& value) {
    if (value.is_null()) return true;
    if (!value.is_number()) return false;
    if (const auto whole = non_negative_integer(value))
        return *whole <= static_cast<std::uint64_t>(kMostDailyBudget);
    if (value.is_number_integer()) return false; // a negative integer
    const double amount = value.get<double>();
    return amount >= 0 && amount <= kMostDailyBudget;
}

OnboardingResult<void> check_limits(const Json& limits) {
    TRY(check_onboarding_keys(limits, {"daily_budget", "workers", "timeout_seconds"}, true));
    TRY(require(is_budget(limits["daily_budget"]), kOnbInvalidBudget));
    // Zero is refused for both counts: workers run from 1 to 8 and the timeout from 1 to 120
    // seconds.
    TRY(check_onboarding_integer(limits["workers"], 1, kMostPlannedWorkers));
    return check_onboarding_integer(limits["timeout_seconds"], 1, kMostTimeoutSeconds);
}

OnboardingResult<void> check_mail(const Json& mail) {
    TRY(check_onboarding_list(mail, kMostMailRecords));
    std::set<std::string> seen;
    for (const Json& record : mail) {
        TRY(check_onboarding_keys(record, {"id", "address", "kind"}, true));
        TRY(check_onboarding_id(record["id"]));
        // Uniqueness is by record id, not by address, so one address may appear under two ids.
        TRY(require(seen.insert(text_of(record["id"])).second, kOnbDuplicateMail));
        TRY(check_onboarding_email(record["address"]));
        TRY(check_onboarding_choice(record["kind"], kMailKinds));
    }
    return {};
}

// Only the name has to be filled in; the relation may be empty. Records carry no id, so two people
// with the same name and relation are accepted.
OnboardingResult<void> check_family(const Json& family) {
    TRY(check_onboarding_list(family, kMostFamilyRecords));
    for (const Json& person : family) {
        TRY(check_onboarding_keys(person, {"name", "relation"}, true));
        TRY(check_filled_text(person["name"], kMostFamilyChars, kOnbFamilyNameRequired));
        TRY(check_onboarding_text(person["relation"], kMostFamilyChars));
    }
    return {};
}

// A positive integer time that has already come; the clock is read for each value.
bool is_past_time(const Json& value, const OnboardingClock& now) {
    const auto time = non_negative_integer(value);
    if (!time || *time == 0) return false;
    const auto current = now();
    // A clock that gives no time makes the value fail, so a record with a completion time cannot
    // pass validation without a working clock. A time equal to the current one counts as past.
    return current && *time <= *current;
}

OnboardingResult<void> check_welcome_home_seen(const Json& seen, const OnboardingClock& now) {
    TRY(require(seen.is_object(), kOnbStateInvalid));
    TRY(require(seen.size() <= kMostSeenScreens, kOnbCollectionLimit));
    for (const auto& [key, time] : seen.items()) {
        // Each key must be 64 lowercase hex digits and each value a time that has come. One bad
        // entry refuses the whole map.
        TRY(require(is_lower_hex(key, kSeenKeyHexDigits) && is_past_time(time, now), kOnbStateInvalid));
    }
    return {};
}

} // namespace

std::optional<std::uint64_t> system_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A system time before the epoch has no unsigned form, so the clock reports nothing and
    // callers treat that as a failure.
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

std::span<const std::string_view> onboarding_preference_keys() {
    return kPreferenceKeys;
}

OnboardingResult<void> check_onboarding_keys(const Json& value, std::span<const std::string_view> keys,
                                             bool all_required) {
    const auto fault = check_member_set(value, keys, all_required);
    if (!fault) return {};
    // Tells a value of the wrong type apart from an object with the wrong members. Unknown and
    // missing members share one code.
    return fail(*fault == MemberSetFault::NotAnObject ? kOnbObjectRequired : kOnbUnknownOrMissingField);
}

OnboardingResult<void> check_onboarding_keys(const Json& value, std::initializer_list<std::string_view> keys,
                                             bool all_required) {
    // The span only points into the caller's braced list, which lives until the call ends, so it
    // must not be kept.
    return check_onboarding_keys(value, std::span(keys.begin(), keys.size()), all_required);
}

OnboardingResult<void> check_onboarding_text(const Json& value, std::size_t n) {
    if (!value.is_string()) return fail(kOnbStringRequired);
    const std::string& text = text_of(value);
    const auto chars = utf8_scalar_count(text);
    // The limit n counts characters, not bytes. With n at 24, 24 two-byte letters take 48 bytes
    // and pass, while 25 plain letters fail. Text that cannot be counted and text with control
    // characters get the same code.
    if (!chars || *chars > n || text.size() > kMostBytesPerChar * n || has_control_char(text)) {
        return fail(kOnbInvalidText);
    }
    // The marker test reads the trimmed text: a bearer word that ends the text followed
    // only by white space is no credential, as nothing follows it.
    return require(!refuse_token_like_text(trim_unicode_whitespace(text)), kOnbCredentialNotAllowed);
}

// The text check comes first, so text_of below has a string to read. An id such as "a.b-1" passes,
// while an empty id, ".a" and "a..b" are refused.
OnboardingResult<void> check_onboarding_id(const Json& value) {
    TRY(check_onboarding_text(value, kMostIdChars));
    const std::string& id = text_of(value);
    const bool allowed_chars = std::all_of(
        id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
    return require(!id.empty() && allowed_chars && id.front() != '.' && id.find("..") == std::string::npos,
                   kOnbInvalidId);
}

OnboardingResult<void> check_onboarding_email(const Json& value) {
    TRY(check_onboarding_text(value, kMostEmailChars));
    return require(is_email_address(text_of(value)), kOnbInvalidEmail);
}

OnboardingResult<void> check_onboarding_list(const Json& value, std::size_t n) {
    if (!value.is_array()) return fail(kOnbArrayRequired);
    return require(value.size() <= n, kOnbCollectionLimit);
}

// The match is exact and case-sensitive, so "Local" is a provider but "local" is not. The type
// test must stay first, since text_of throws on anything but a string.
OnboardingResult<void> check_onboarding_choice(const Json& value, Words choices) {
    return require(value.is_string() &&
                       std::find(choices.begin(), choices.end(), text_of(value)) != choices.end(),
                   kOnbInvalidChoice);
}

// Both ends are included. A negative number or a value of another type yields no number and fails
// with the same code as one out of range.
OnboardingResult<void> check_onboarding_integer(const Json& value, std::uint64_t low, std::uint64_t high) {
    const auto number = non_negative_integer(value);
    return require(number && *number >= low && *number <= high, kOnbInvalidInteger);
}

OnboardingResult<void> check_phase_screen(const Json& phase, const Json& sub) {
    if (!phase.is_string()) return fail(kOnbPhaseRequired);
    if (!sub.is_string()) return fail(kOnbScreenRequired);
    for (const PhaseScreens& entry : kPhaseScreens) {
        if (text_of(phase) != entry.phase) continue;
        const bool listed =
            std::find(entry.screens.begin(), entry.screens.end(), text_of(sub)) != entry.screens.end();
        // The first row with the phase decides, so a phase must not be split over two rows. For
        // example, "mail" with "main" passes, "mail" with "vault" fails, and an unknown phase
        // falls through to the same code.
        return require(listed, kOnbInvalidPhaseScreen);
    }
    return fail(kOnbInvalidPhaseScreen);
}

OnboardingResult<void> validate_onboarding_preferences(const Json& p) {
    // Must come first: the lookups below read a const object by name and need every key to be
    // present.
    TRY(check_onboarding_keys(p, kPreferenceKeys, true));
    TRY(check_onboarding_text(p["selka_name"], kMostSelkaNameChars));
    TRY(check_onboarding_text(p["user_name"], kMostUserNameChars));
    TRY(check_onboarding_text(p["location"], kMostLocationChars));
    TRY(check_onboarding_choice(p["pronouns"], kPronouns));
    TRY(check_onboarding_choice(p["route"], kRoutes));
    TRY(check_onboarding_choice(p["plan"], kPlans));
    TRY(check_onboarding_choice(p["trust"], kTrust));
    TRY(check_onboarding_choice(p["profile_permission"], kProfilePermissions));
    TRY(check_nullable_choice(p["thinking"], kThinking));
    TRY(check_onboarding_choice(p["human_intro"], kHumanIntro));
    TRY(check_onboarding_text(p["user_identity"], kMostIdentityChars));
    // Null means no age is held and skips the range check; otherwise 0 to 120 is accepted.
    if (!p["user_age"].is_null()) TRY(check_onboarding_integer(p["user_age"], 0, kMostAge));
    TRY(check_nullable_choice(p["tech_comfort"], kTechComfort));
    TRY(check_onboarding_list(p["interests"], kMostInterests));
    for (const Json& interest : p["interests"])
        TRY(check_filled_text(interest, kMostInterestChars, kOnbInterestRequired));
    TRY(require(p["plearn_teasers"].is_boolean(), kOnbBooleanRequired));
    TRY(check_sources(p["sources"]));
    // Collected only after check_sources has passed, because source_ids reads each id as a string
    // without testing it. The active ids and the workers are then checked against this set, so
    // removing a source that either still names makes the whole record fail.
    const std::set<std::string> sources = source_ids(p["sources"]);
    TRY(check_active_sources(p["active_source_ids"], sources));
    TRY(check_workers(p["workers"], sources));
    TRY(check_limits(p["limits"]));
    TRY(check_mail(p["mail"]));
    return check_family(p["family"]);
}

OnboardingResult<void> validate_onboarding_state(const Json& state, const OnboardingClock& now) {
    // This pass refuses unknown keys only, as the set includes an optional one. The loop below
    // covers the missing keys, and both are needed before the lookups by name further down.
    TRY(check_onboarding_keys(state, kStateKeys, false));
    // Every key but the optional last one must be there.
    for (const std::string_view key : std::span(kStateKeys).first(kStateKeys.size() - 1)) {
        if (!state.contains(std::string(key))) return fail(kOnbUnknownOrMissingField);
    }
    if (const auto seen = state.find("welcome_home_seen"); seen != state.end()) {
        TRY(check_welcome_home_seen(*seen, now));
    }
    TRY(require(is_text(state["schema"], kOnboardingStateSchema) && state["completed"].is_boolean(),
                kOnbStateInvalid));
    TRY(check_onboarding_integer(state["generation"], 0, kOnboardingMostGeneration));
    TRY(check_phase_screen(state["phase"], state["sub"]));
    TRY(validate_onboarding_preferences(state["preferences"]));

    const Json& completed_at = state["completed_at_ms"];
    // The completed flag, the screen and the time must agree. A completed record sits on the
    // review screen with a past time, and any other record has a null time. The complete and save
    // operations set or clear the flag and the time together to keep this true.
    if (state["completed"].get<bool>()) {
        return require(is_text(state["phase"], "welcome") && is_text(state["sub"], "review") &&
                           is_past_time(completed_at, now),
                       kOnbCompletionInvalid);
    }
    return require(completed_at.is_null(), kOnbCompletionInvalid);
}

// Decides by the permission in the new preferences, so one save may grant it and fill in the
// answers together. Without a YES, stored answers may stay or be cleared but not replaced: an age
// of 30 may remain 30 or become null, but not 31.
OnboardingResult<void> check_human_intro_permission(const Json& before, const Json& after) {
    if (is_text(member_or_null(after, "human_intro"), "YES")) return {};
    for (const std::string_view key : {"user_identity", "user_age", "tech_comfort"}) {
        const Json& now_value = member_or_null(after, key);
        // Unchanged values pass, so withdrawing the permission does not force the earlier answers
        // to be erased.
        if (json_equal(now_value, member_or_null(before, key))) continue;
        TRY(require(now_value.is_null() || is_text(now_value, ""), kOnbHumanIntroPermissionRequired));
    }
    const Json& interests_before = member_or_null(before, "interests");
    const Json& interests_after = member_or_null(after, "interests");
    TRY(require(interests_before.is_array(), kOnbStateInvalid));
    TRY(require(interests_after.is_array(), kOnbArrayRequired));
    // Without permission, interests may be dropped or reordered, but each one left must already be
    // in the earlier list. From chess and music, music alone passes, while music and hiking is
    // refused.
    for (const Json& interest : interests_after) {
        const bool known = std::any_of(interests_before.begin(), interests_before.end(),
                                       [&](const Json& earlier) { return json_equal(earlier, interest); });
        TRY(require(known, kOnbHumanIntroPermissionRequired));
    }
    return {};
}

// Edits the record in place and leaves its generation alone. The screen is changed before the
// preferences are tested, so on failure the caller may hold a partly changed state and should not
// use it.
OnboardingResult<void> upgrade_onboarding_state(Json& state) {
    if (!state.is_object()) return fail(kOnbObjectRequired);
    if (is_text(member_or_null(state, "phase"), "intelligence") &&
        is_text(member_or_null(state, "sub"), "I-07")) {
        state["sub"] = "I-07A";
    }
    const auto preferences = state.find("preferences");
    if (preferences == state.end() || !preferences->is_object()) return fail(kOnbStateInvalid);
    // Preferences added after the first version, with the defaults a new record has.
    const std::pair<std::string_view, Json> added[] = {
        {"profile_permission", "UNSET"}, {"human_intro", "UNSET"},  {"user_identity", ""},
        {"user_age", nullptr},           {"tech_comfort", nullptr}, {"interests", Json::array()},
    };
    for (const auto& [key, fallback] : added) {
        // Fills in absent keys only. A stored value, null included, is kept, so running the
        // upgrade again changes nothing.
        if (!preferences->contains(std::string(key))) (*preferences)[std::string(key)] = fallback;
    }
    return {};
}

// The defaults must themselves pass validate_onboarding_state, so a change to a rule or a key list
// has to be matched here. The optional welcome_home_seen is left out.
Json default_onboarding_state() {
    Json preferences = {
        {"selka_name", "Selka"},
        {"pronouns", "THEY"},
        {"user_name", ""},
        {"location", ""},
        {"thinking", nullptr},
        {"sources", Json::array()},
        {"active_source_ids", Json::array()},
        {"route", "SELKA_CHOOSES"},
        {"plan", "BASIC"},
        {"workers", Json::array()},
        {"limits", {{"daily_budget", nullptr}, {"workers", 1U}, {"timeout_seconds", 30U}}},
        {"mail", Json::array()},
        {"family", Json::array()},
        {"trust", "ASK"},
        {"plearn_teasers", false},
        {"profile_permission", "UNSET"},
        {"human_intro", "UNSET"},
        {"user_identity", ""},
        {"user_age", nullptr},
        {"tech_comfort", nullptr},
        {"interests", Json::array()},
    };
    // Generation 0 is what the first change to a new record must expect, and that change writes 1.
    // The phase and screen must be a pair listed in kPhaseScreens, and the null time goes with
    // completed being false.
    return Json{{"schema", kOnboardingStateSchema},
                {"generation", 0U},
                {"phase", "machine"},
                {"sub", "identity"},
                {"completed", false},
                {"completed_at_ms", nullptr},
                {"preferences", std::move(preferences)}};
}

} // namespace selka
