#pragma once

// The checks every value passes before it enters the family records: texts, single-line
// texts, ids, e-mail addresses, dates, web addresses, member sets, lists of texts and the
// payload of each review action. A check takes one JSON value and answers the accepted
// value (a copy, for payloads in their normal form) or one family code; it never changes
// what it was given and never looks at the stored records. When a check fails, its first
// failing step decides the code. Lengths count UTF-8 bytes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

// A family failure: "FAMILY_" and an upper-case word, never a path or a system error.
using FamilyCode = std::string_view;

template <typename T>
using FamilyResult = tl::expected<T, FamilyCode>;

inline constexpr FamilyCode kFamilyStringRequired = "FAMILY_STRING_REQUIRED";
inline constexpr FamilyCode kFamilyInvalidText = "FAMILY_INVALID_TEXT";
inline constexpr FamilyCode kFamilyCredentialNotAllowed = "FAMILY_CREDENTIAL_NOT_ALLOWED";
inline constexpr FamilyCode kFamilyIdRequired = "FAMILY_ID_REQUIRED";
inline constexpr FamilyCode kFamilyInvalidEmail = "FAMILY_INVALID_EMAIL";
inline constexpr FamilyCode kFamilyDate = "FAMILY_DATE";
inline constexpr FamilyCode kFamilyDateRange = "FAMILY_DATE_RANGE";
inline constexpr FamilyCode kFamilyUrl = "FAMILY_URL";
inline constexpr FamilyCode kFamilyUrlHost = "FAMILY_URL_HOST";
inline constexpr FamilyCode kFamilyObjectRequired = "FAMILY_OBJECT_REQUIRED";
inline constexpr FamilyCode kFamilyUnknownField = "FAMILY_UNKNOWN_FIELD";
inline constexpr FamilyCode kFamilyArrayRequired = "FAMILY_ARRAY_REQUIRED";
inline constexpr FamilyCode kFamilyLimit = "FAMILY_LIMIT";
inline constexpr FamilyCode kFamilyEmptyDraft = "FAMILY_EMPTY_DRAFT";
inline constexpr FamilyCode kFamilyAction = "FAMILY_ACTION";

// The beginnings of two AI vendors' published API keys. A family text that starts with
// either is a pasted credential and is refused; the test is case-sensitive and looks
// only at the text's first bytes.
inline constexpr std::string_view kProjectKeyPrefix = "sk-proj-"; // 8 bytes
inline constexpr std::string_view kVendorKeyPrefix = "sk-ant-";   // 7 bytes

// The byte limits the checks themselves fix.
inline constexpr std::size_t kFamilyIdLimit = 512;
inline constexpr std::size_t kFamilyEmailLimit = 254;
inline constexpr std::size_t kFamilyDateLength = 20;
inline constexpr std::size_t kFamilyUrlLimit = 2048;
inline constexpr std::size_t kFamilyListElementLimit = 512;

// A JSON string of at most `limit` bytes with no control character but TAB and LF, not
// beginning with a credential prefix. STRING_REQUIRED, INVALID_TEXT, CREDENTIAL_NOT_ALLOWED.
FamilyResult<std::string> check_family_text(const Json& value, std::size_t limit);

// check_family_text, then no control character at all (TAB and LF refused too).
FamilyResult<std::string> check_family_line_text(const Json& value, std::size_t limit);

// A line text of 1 to 512 bytes: those codes, ID_REQUIRED for the empty text.
FamilyResult<std::string> check_family_id(const Json& value);

// A line text of at most 254 bytes with exactly one "@", text on both sides, no white
// space and none of < > , ; " \. Returned unchanged. INVALID_EMAIL.
FamilyResult<std::string> check_family_email(const Json& value);

// "YYYY-MM-DDTHH:MM:SSZ", a real UTC time from 1970 to 9999, checked field by field.
// Returned unchanged; such texts sort chronologically byte by byte. DATE.
FamilyResult<std::string> check_family_date(const Json& value);

// Null, a missing member or "" give null (no address); otherwise a line text of at most
// 2048 bytes beginning "https://" (URL) whose host, up to the first "/", "?" or "#", is
// non-empty, carries no "%", ":", "@" or "\" and is one of `allowed_hosts` byte for byte
// (URL_HOST). Returned unchanged.
FamilyResult<Json> check_family_url(const Json& value, std::span<const std::string> allowed_hosts);

// An object whose every member name is one of `allowed` (absent ones are not reported
// here). OBJECT_REQUIRED, UNKNOWN_FIELD (the member is not named).
FamilyResult<void> check_family_keys(const Json& value, std::span<const std::string_view> allowed);

// A list of at most `max_count` line texts of at most 512 bytes each, in order,
// duplicates kept. ARRAY_REQUIRED, LIMIT (before any element is looked at), then the
// first element's failure.
FamilyResult<std::vector<std::string>> check_family_text_list(const Json& value, std::size_t max_count);

// The payload of a review action in its normal form: exactly the action's members with
// their accepted values. ACTION for any action but the seven (compared exactly), then the
// member set, then the members in their order; EMPTY_DRAFT for a reply that is only white
// space, DATE_RANGE for an event that does not end after it starts.
FamilyResult<Json> check_action_payload(std::string_view action, const Json& payload);

// The elements of a list that are texts, in order; everything else (and a value that is
// no list) is skipped silently.
std::vector<std::string> collect_text_elements(const Json& list);

} // namespace selka
