/*
 * Checks untrusted JSON values for the family records and returns either the accepted value or one
 * FamilyCode. The checks build on each other: the line check runs the text check first, and the
 * id, email, date, link and list checks start from the line check. Review actions are dispatched
 * by name to a payload builder, which refuses unknown members and then assembles a new object from
 * the checked ones. TRY leaves the function at the first refusal, so the order of the checks
 * decides which code the caller sees.
 */
#include "family/family_checks.hpp"

#include <algorithm>
#include <array>

#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr char32_t kTab = 0x09;
constexpr char32_t kLineFeed = 0x0A;

// The limits of the review actions' payload members.
constexpr std::size_t kDraftLimit = 16'384;
constexpr std::size_t kTitleLimit = 200;
constexpr std::size_t kNoteLimit = 4096;

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHostEnds = "/?#";
// With these refused, the host part can hold no port, user name, percent escape or backslash, and
// what remains is compared with the allowed hosts as it stands.
constexpr std::string_view kForbiddenHostChars = "%:@\\";
constexpr std::string_view kReservedAddressChars = "<>,;\"\\";

// The earliest and latest years a family date may name.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 9999;

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

enum class Controls { AllowTabAndLineFeed, NoneAllowed };

// True when every scalar is well formed and no control character is there that `rule`
// forbids. Text built in code may hold broken UTF-8; it cannot be shown to be clean.
bool controls_allowed(std::string_view text, Controls rule) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves pos past the scalar it read, which is what advances this loop.
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) return false;
        if (!is_control_scalar(*scalar)) continue;
        if (rule == Controls::AllowTabAndLineFeed && (*scalar == kTab || *scalar == kLineFeed)) continue;
        return false;
    }
    return true;
}

bool starts_with_credential(std::string_view text) {
    return text.starts_with(kProjectKeyPrefix) || text.starts_with(kVendorKeyPrefix);
}

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scalar = utf8_decode_at(text, pos);
        // Broken UTF-8 counts as white space, so the caller refuses it too.
        if (!scalar || is_white_space_scalar(*scalar)) return true;
    }
    return false;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number written by the decimal digits of text[from, from + count), or nothing when
// any of them is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t from, std::size_t count) {
    // Callers check the text length first, because substr throws when `from` lies past the end.
    // With at most four digits the value cannot overflow: "2026" builds up as 2, 20, 202, 2026.
    int value = 0;
    for (char c : text.substr(from, count)) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Steps 2 to 5 of the date check on a line text: the shape, then the fields' digits,
// then their ranges. Nothing here is lenient: no sign, no space, no other separator.
bool is_family_date(std::string_view text) {
    // Comes first because the separator check reads fixed positions up to 19 without a bounds
    // check.
    if (text.size() != kFamilyDateLength) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    constexpr std::array<std::pair<std::size_t, char>, 6> separators = {
        {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, 'Z'}}};
    for (const auto& [position, expected] : separators)
        if (text[position] != expected) return false;
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2);
    const auto minute = digits_at(text, 14, 2);
    const auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (*year < kFirstYear || *year > kLastYear) return false;
    // Settles month and day together, so 2026-02-29 is refused and 2028-02-29 accepted.
    if (!is_gregorian_date(*year, *month, *day)) return false;
    // Hour 24 and the leap second 60 are refused.
    return *hour <= 23 && *minute <= 59 && *second <= 59;
}

// The payload member as a text of at most `limit` bytes (absent counts as null).
FamilyResult<std::string> text_member(const Json& payload, std::string_view name, std::size_t limit) {
    return check_family_text(member_or_null(payload, name), limit);
}

FamilyResult<std::string> line_member(const Json& payload, std::string_view name, std::size_t limit) {
    return check_family_line_text(member_or_null(payload, name), limit);
}

FamilyResult<Json> draft_payload(const Json& payload) {
    constexpr std::array<std::string_view, 1> names = {"text"};
    TRY(check_family_keys(payload, names));
    std::string text = TRY(text_member(payload, "text", kDraftLimit));
    // Trimmed only for this test: a draft of nothing but spaces and line feeds is refused, while
    // an accepted one keeps its outer white space.
    if (trim_unicode_whitespace(text).empty()) return fail(kFamilyEmptyDraft);
    return Json{{"text", std::move(text)}};
}

FamilyResult<Json> memory_payload(const Json& payload) {
    constexpr std::array<std::string_view, 2> names = {"title", "text"};
    TRY(check_family_keys(payload, names));
    // The title has to be a single line; the text may hold tabs and line feeds. Neither is
    // required to be non-empty.
    std::string title = TRY(line_member(payload, "title", kTitleLimit));
    std::string text = TRY(text_member(payload, "text", kDraftLimit));
    return Json{{"text", std::move(text)}, {"title", std::move(title)}};
}

FamilyResult<Json> mobile_payload(const Json& payload) {
    constexpr std::array<std::string_view, 1> names = {"note"};
    TRY(check_family_keys(payload, names));
    std::string note = TRY(text_member(payload, "note", kNoteLimit));
    return Json{{"note", std::move(note)}};
}

FamilyResult<Json> event_payload(const Json& payload) {
    constexpr std::array<std::string_view, 4> names = {"title", "start", "end", "notes"};
    TRY(check_family_keys(payload, names));
    std::string start = TRY(check_family_date(member_or_null(payload, "start")));
    std::string end = TRY(check_family_date(member_or_null(payload, "end")));
    // Comparing the texts orders the times, because both passed the date check and so have the
    // same width, zero-padded fields from year to second, and a closing Z. Equal times are
    // refused, so an event cannot have zero length.
    if (!(start < end)) return fail(kFamilyDateRange);
    std::string title = TRY(line_member(payload, "title", kTitleLimit));
    std::string notes = TRY(text_member(payload, "notes", kNoteLimit));
    return Json{{"end", std::move(end)},
                {"notes", std::move(notes)},
                {"start", std::move(start)},
                {"title", std::move(title)}};
}

FamilyResult<Json> empty_payload(const Json& payload) {
    // With no names allowed, only an empty object passes; null gives kFamilyObjectRequired.
    TRY(check_family_keys(payload, {}));
    return Json::object();
}

} // namespace

FamilyResult<std::string> check_family_text(const Json& value, std::size_t limit) {
    // A missing member arrives here as null, so this is also the answer for a required field that
    // was left out.
    if (!value.is_string()) return fail(kFamilyStringRequired);
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts bytes, not characters, and is checked before the text is scanned.
    if (text.size() > limit) return fail(kFamilyInvalidText);
    if (text.empty()) return text;
    // Runs before the credential test, so a text that fails both gives kFamilyInvalidText.
    if (!controls_allowed(text, Controls::AllowTabAndLineFeed)) return fail(kFamilyInvalidText);
    if (starts_with_credential(text)) return fail(kFamilyCredentialNotAllowed);
    return text;
}

FamilyResult<std::string> check_family_line_text(const Json& value, std::size_t limit) {
    std::string text = TRY(check_family_text(value, limit));
    // The first pass let tabs and line feeds through; this second one refuses them with the same
    // code.
    if (!controls_allowed(text, Controls::NoneAllowed)) return fail(kFamilyInvalidText);
    return text;
}

FamilyResult<std::string> check_family_id(const Json& value) {
    std::string id = TRY(check_family_line_text(value, kFamilyIdLimit));
    if (id.empty()) return fail(kFamilyIdRequired);
    return id;
}

FamilyResult<std::string> check_family_email(const Json& value) {
    std::string address = TRY(check_family_line_text(value, kFamilyEmailLimit));
    const auto at = address.find('@');
    // Exactly one at sign is allowed, and the next check wants something on both sides of it:
    // "a@b" passes, "@b" and "a@" do not.
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos)
        return fail(kFamilyInvalidEmail);
    if (at == 0 || at + 1 == address.size()) return fail(kFamilyInvalidEmail);
    if (has_white_space(address) || address.find_first_of(kReservedAddressChars) != std::string::npos)
        return fail(kFamilyInvalidEmail);
    return address;
}

FamilyResult<std::string> check_family_date(const Json& value) {
    // The limit is the exact length, so an overlong text gives kFamilyInvalidText, while a short
    // or malformed one gives kFamilyDate.
    std::string date = TRY(check_family_line_text(value, kFamilyDateLength));
    if (!is_family_date(date)) return fail(kFamilyDate);
    return date;
}

FamilyResult<Json> check_family_url(const Json& value, std::span<const std::string> allowed_hosts) {
    // Null and the empty text both mean that there is no link, and both are answered with JSON
    // null, so callers have one form to handle.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return Json();
    std::string url = TRY(check_family_line_text(value, kFamilyUrlLimit));
    if (!url.starts_with(kHttpsScheme)) return fail(kFamilyUrl);
    const std::string_view rest = std::string_view(url).substr(kHttpsScheme.size());
    const std::string_view host = rest.substr(0, rest.find_first_of(kHostEnds));
    if (host.empty() || host.find_first_of(kForbiddenHostChars) != std::string_view::npos)
        return fail(kFamilyUrlHost);
    // The match is on the whole host, byte for byte: neither a subdomain nor another letter case
    // of a listed host passes, and an empty list refuses every host.
    if (std::find(allowed_hosts.begin(), allowed_hosts.end(), host) == allowed_hosts.end())
        return fail(kFamilyUrlHost);
    // The host view points into the url, so the url may be moved only now that the checks are
    // done.
    return Json(std::move(url));
}

// Refuses unknown members only. A missing one passes here and is caught by the check of its own
// value.
FamilyResult<void> check_family_keys(const Json& value, std::span<const std::string_view> allowed) {
    if (!value.is_object()) return fail(kFamilyObjectRequired);
    for (const auto& member : value.items())
        if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end())
            return fail(kFamilyUnknownField);
    return {};
}

FamilyResult<std::vector<std::string>> check_family_text_list(const Json& value, std::size_t max_count) {
    if (!value.is_array()) return fail(kFamilyArrayRequired);
    // Checked before the reserve, so the input cannot make it allocate for more than max_count
    // texts.
    if (value.size() > max_count) return fail(kFamilyLimit);
    std::vector<std::string> texts;
    texts.reserve(value.size());
    // One refused element refuses the whole list, with that element's code.
    for (const Json& element : value)
        texts.push_back(TRY(check_family_line_text(element, kFamilyListElementLimit)));
    return texts;
}

// Action names match exactly, and an unknown one is refused without looking at the payload. On
// success the result holds only the members its builder names.
FamilyResult<Json> check_action_payload(std::string_view action, const Json& payload) {
    if (action == "JUNK" || action == "BLACKLIST") return empty_payload(payload);
    if (action == "AUTO_REPLY" || action == "WRITE_EMAIL") return draft_payload(payload);
    if (action == "FILE_MEMORY") return memory_payload(payload);
    if (action == "MOBILE_SYNC") return mobile_payload(payload);
    if (action == "CALENDAR_EVENT") return event_payload(payload);
    return fail(kFamilyAction);
}

// The lenient counterpart of check_family_text_list: a value that is no list gives no texts, other
// elements are skipped, and neither content nor length is checked.
std::vector<std::string> collect_text_elements(const Json& list) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    for (const Json& element : list)
        if (element.is_string()) texts.push_back(element.get_ref<const std::string&>());
    return texts;
}

} // namespace selka
