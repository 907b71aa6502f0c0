/*
 * Turns one loose JSON record into the fixed members kept for its category, or into nothing.
 * normalize_profile_fact picks the builder by category; the builder reads its members through the
 * helpers, which supply fallbacks and check lengths and forms. One member that breaks its rule
 * drops the whole record, so no partial fact leaves here. Built facts use the same member names
 * the builders read first, which lets a stored fact be judged again.
 */
#include "profile/profile_facts.hpp"
#include "platform/json_full.hpp"

#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kMostNameChars = 80;
constexpr std::size_t kMostPostalChars = 16;
constexpr std::size_t kMostPlaceLabelChars = 160;
constexpr std::size_t kMostRelationChars = 80;
constexpr std::size_t kMostTitleChars = 200;
// Fits the longer of the two accepted forms exactly: "2026-12-24T09:00:00Z" has 20 characters, a
// bare date 10.
constexpr std::size_t kMostMomentChars = 20;
constexpr std::size_t kMostDueDateChars = 10;
constexpr std::size_t kCurrencyChars = 3;
constexpr std::size_t kMostNextStepChars = 1000;
constexpr std::size_t kMostTopicChars = 80;
constexpr std::size_t kMostInterestLabelChars = 200;
constexpr std::size_t kMostZoneLabelChars = 100;

using Fact = std::optional<Json>;

// The member, or `fallback` when the record has no member `key` (a member present as
// null is not missing).
const Json* member_or(const Json& record, std::string_view key, const Json* fallback) {
    const Json* found = find_member(record, key);
    return found != nullptr ? found : fallback;
}

// Static, because member_or hands out the address of its fallback and callers read through it
// afterwards; a temporary would leave them a dangling pointer.
const Json& null_value() {
    static const Json kNull;
    return kNull;
}

const Json& empty_text() {
    static const Json kEmpty = "";
    return kEmpty;
}

// clean_profile_text of the member, a missing member reading as `fallback`.
std::optional<std::string> clean_member(const Json& record, std::string_view key, std::size_t max_chars,
                                        const Json& fallback = null_value()) {
    return clean_profile_text(*member_or(record, key, &fallback), max_chars);
}

// A missing member is passed on as null, so absence and an explicit null meet the same check.
std::optional<std::string> required_member(const Json& record, std::string_view key, std::size_t max_chars) {
    return clean_required_text(*member_or(record, key, &null_value()), max_chars);
}

// A member whose absence, null or empty text means "none".
bool is_absent_or_blank(const Json* member) {
    // Only a text of length zero counts as blank; one made of spaces goes on to the caller's check
    // of the value.
    return member == nullptr || member->is_null() ||
           (member->is_string() && member->get_ref<const std::string&>().empty());
}

// A status word: `fallback` when the member is not a text (missing included); otherwise
// exactly one of `words`.
template <std::size_t N>
std::optional<std::string> status_word(const Json& record, const std::array<std::string_view, N>& words,
                                       std::string_view fallback) {
    const Json* member = find_member(record, "status");
    if (member == nullptr || !member->is_string()) return std::string(fallback);
    const std::string& word = member->get_ref<const std::string&>();
    for (const std::string_view allowed : words) {
        if (word == allowed) return word;
    }
    // An unlisted text is refused, not replaced: for a payment, a status of 7 reads as "RECORDED",
    // but "paid" matches no word because case counts, and the record is dropped.
    return std::nullopt;
}

// Tested byte by byte, so a character outside ASCII fails on its first UTF-8 byte.
bool is_postal_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == ' ';
}

// Checks the form alone, with no list of currencies: "EUR" passes, "eur" and "EU" do not.
bool has_currency_form(std::string_view code) {
    if (code.size() != kCurrencyChars) return false;
    for (const char c : code) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// The stems are written in lower case, so the topic is lowered before the search. A stem matches
// anywhere in a word: "Geopolitics" is caught by "politic".
bool has_sensitive_stem(std::string_view topic) {
    const std::string lowered = unicode_full_lower(topic);
    for (const std::string_view stem : SENSITIVE_TOPIC_STEMS) {
        if (lowered.find(stem) != std::string::npos) return true;
    }
    return false;
}

// The record itself is the name here, not an object with a name member.
Fact name_fact(const Json& record) {
    auto name = clean_required_text(record, kMostNameChars);
    if (!name) return std::nullopt;
    return Json(std::move(*name));
}

Fact place_fact(const Json& record) {
    auto country = normalize_country_code(find_member(record, "country"));
    auto postal = clean_member(record, "postal", kMostPostalChars, empty_text());
    // `location` is read only when `label` is missing; a label present as null still hides it.
    const Json* label_source = member_or(record, "label", member_or(record, "location", &empty_text()));
    auto label = clean_profile_text(*label_source, kMostPlaceLabelChars);
    if (!country || !postal || !label) return std::nullopt;
    for (const char c : *postal) {
        if (!is_postal_byte(c)) return std::nullopt;
    }
    // Each of the three may be empty alone, but a place with none of them says nothing and is
    // dropped.
    if (country->empty() && postal->empty() && label->empty()) return std::nullopt;
    // The coordinates are always written as null; any that the record carries are not read.
    return Json{{"country", std::move(*country)},
                {"postal", std::move(*postal)},
                {"label", std::move(*label)},
                {"latitude", nullptr},
                {"longitude", nullptr}};
}

Fact family_fact(const Json& record) {
    auto name = required_member(record, "name", kMostNameChars);
    auto relation = clean_member(record, "relation", kMostRelationChars, empty_text());
    if (!name || !relation) return std::nullopt;
    return Json{{"name", std::move(*name)}, {"relation", std::move(*relation)}};
}

Fact event_fact(const Json& record, const ZoneRules& zones) {
    auto title = required_member(record, "title", kMostTitleChars);
    auto start = required_member(record, "start", kMostMomentChars);
    if (!title || !start || !is_date_or_utc_datetime(*start)) return std::nullopt;

    Json end = nullptr;
    // No end is kept as null, but an end that is given and invalid drops the event. An end equal
    // to the start passes.
    if (const Json* given = find_member(record, "end"); !is_absent_or_blank(given)) {
        auto text = clean_required_text(*given, kMostMomentChars);
        // Byte order is time order for these fixed-width forms; a date sorts before any
        // time on its own day, so an end date on the day of a timed start is refused.
        if (!text || !is_date_or_utc_datetime(*text) || *text < *start) return std::nullopt;
        end = std::move(*text);
    }
    Json timezone = nullptr;
    // The zone is stored beside the moments and shifts neither of them.
    if (const Json* given = find_member(record, "timezone"); !is_absent_or_blank(given)) {
        auto zone = is_known_timezone(*given, zones);
        if (!zone) return std::nullopt;
        timezone = std::move(*zone);
    }
    return Json{
        {"title", std::move(*title)}, {"start", std::move(*start)}, {"end", end}, {"timezone", timezone}};
}

Fact payment_fact(const Json& record) {
    const Json* title_source = member_or(record, "title", member_or(record, "description", &null_value()));
    auto title = clean_required_text(*title_source, kMostTitleChars);
    // There is no default date: whatever cleaning makes of a missing one must still pass
    // is_calendar_date below.
    auto due_date = clean_member(record, "due_date", kMostDueDateChars);
    // The result has two levels: an empty outer value refuses the record, while an empty inner one
    // means no amount and is stored as null.
    auto amount = normalize_amount(find_member(record, "amount"));
    constexpr std::array<std::string_view, 3> kWords = {"PAID", "CANCELLED", "RECORDED"};
    auto status = status_word(record, kWords, "RECORDED");
    if (!title || !due_date || !is_calendar_date(*due_date) || !amount || !status) return std::nullopt;

    Json currency = nullptr;
    if (const Json* given = find_member(record, "currency"); !is_absent_or_blank(given)) {
        auto code = clean_profile_text(*given, kCurrencyChars);
        if (!code || !has_currency_form(*code)) return std::nullopt;
        currency = std::move(*code);
    }
    return Json{{"title", std::move(*title)},
                {"due_date", std::move(*due_date)},
                {"amount", amount->has_value() ? Json(std::move(**amount)) : Json(nullptr)},
                {"currency", currency},
                {"status", std::move(*status)}};
}

// Only the title is required: a missing status becomes "IDEA" and a missing next step an empty
// text, yet either one drops the project when it is present and breaks its rule.
Fact project_fact(const Json& record) {
    constexpr std::array<std::string_view, 3> kWords = {"IDEA", "DONE", "ACTIVE"};
    auto status = status_word(record, kWords, "IDEA");
    auto title = required_member(record, "title", kMostTitleChars);
    auto next_step = clean_member(record, "next_step", kMostNextStepChars, empty_text());
    if (!status || !title || !next_step) return std::nullopt;
    return Json{
        {"title", std::move(*title)}, {"next_step", std::move(*next_step)}, {"status", std::move(*status)}};
}

Fact interest_fact(const Json& record) {
    const Json* topic_source = find_member(record, "topic");
    // A bare text may stand for the whole record: "Sailing" gives the topic "Sailing" and, having
    // no label member, the same label.
    if (topic_source == nullptr) topic_source = record.is_string() ? &record : &null_value();
    auto topic = clean_required_text(*topic_source, kMostTopicChars);
    if (!topic || has_sensitive_stem(*topic)) return std::nullopt;
    // A named copy, since clean_member takes the fallback by reference and `topic` is moved from
    // only at the end. The label falls back to the cleaned topic, not to the text as it came.
    const Json topic_value = *topic;
    auto label = clean_member(record, "label", kMostInterestLabelChars, topic_value);
    if (!label) return std::nullopt;
    return Json{{"topic", std::move(*topic)}, {"label", std::move(*label)}};
}

Fact timezone_fact(const Json& record, const ZoneRules& zones) {
    auto zone = is_known_timezone(*member_or(record, "zone", &null_value()), zones);
    auto country = normalize_country_code(find_member(record, "country"));
    auto label = clean_member(record, "label", kMostZoneLabelChars, empty_text());
    if (!zone || !country || !label) return std::nullopt;
    // Stores the name that is_known_timezone returned, not the member as given.
    return Json{{"zone", std::move(*zone)}, {"country", std::move(*country)}, {"label", std::move(*label)}};
}

} // namespace

// Only events and timezones consult `zones`. A category added to kProfileCategories needs a branch
// here too, or each of its records falls through to the last return and is dropped.
std::optional<Json> normalize_profile_fact(std::string_view category, const Json& record,
                                           const ZoneRules& zones) {
    if (category == "name") return name_fact(record);
    if (category == "place") return place_fact(record);
    if (category == "family") return family_fact(record);
    if (category == "events") return event_fact(record, zones);
    if (category == "payments") return payment_fact(record);
    if (category == "projects") return project_fact(record);
    if (category == "interests") return interest_fact(record);
    if (category == "timezones") return timezone_fact(record, zones);
    return std::nullopt;
}

} // namespace selka
