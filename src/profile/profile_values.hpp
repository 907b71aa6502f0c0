#pragma once

// The value rules of the local profile: which texts, dates, amounts, country codes and
// time-zone names may stand in a profile fact, a source's path or label, or any other
// text the profile keeps. Every rule is pure apart from the time-zone name's file query.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kZoneInfoRoot = "/usr/share/zoneinfo";
inline constexpr std::size_t kMostZoneNameChars = 100;

// How a time-zone name is judged known.
struct ZoneRules {
    // The zone database's directory: a name is known when a regular file of that name is
    // found below it.
    std::string root = std::string(kZoneInfoRoot);
    // False: a name that keeps the name rules counts as known without the database. A
    // stored profile is judged so, because a system update that drops a zone name from
    // the database must not make the owner's whole profile unreadable for ever.
    bool require_database_entry = true;
};

// The text without white space at both ends, when the value is a JSON string of at most
// `max_chars` characters (counted before trimming) holding no control character and no
// token-like text; nothing otherwise. The result may be empty.
std::optional<std::string> clean_profile_text(const Json& value, std::size_t max_chars);

// clean_profile_text, and the result is not empty.
std::optional<std::string> clean_required_text(const Json& value, std::size_t max_chars);

// "YYYY-MM-DD", exactly 10 ASCII bytes, naming a day that exists (year at least 1).
bool is_calendar_date(std::string_view text);

// A calendar date, or exactly "YYYY-MM-DDTHH:MM:SSZ" naming an existing day and a time
// from 00:00:00 to 23:59:59: no fraction, no offset but "Z".
bool is_date_or_utc_datetime(std::string_view text);

// An amount refused: the whole record that carries it is dropped.
struct AmountRefused {};

// The amount of a payment as text: nothing (no member, null or the empty text), or 1 to
// 15 ASCII digits optionally followed by "." and 1 or 2 digits. A JSON number is taken
// as its JSON text. `member` is null when the record has no such member.
tl::expected<std::optional<std::string>, AmountRefused> normalize_amount(const Json* member);

// A country as two letters A-Z, or the empty text when the member is missing (null
// pointer), null, or clean text that trims to nothing; nothing when refused.
std::optional<std::string> normalize_country_code(const Json* member);

// True when the name may be joined to the zone database's root: not empty, made of A-Z,
// a-z, 0-9, "+", "-", "/" and "_", not beginning with "/" and holding no "..".
bool is_zone_file_name(std::string_view name);

// The trimmed zone name when the value is clean text of at most 100 characters made of
// A-Z, a-z, 0-9, "+", "-", "/" and "_", not beginning with "/" and holding no "..", that
// is "UTC" or holds a "/"; and, when the rules require it, names a regular file below
// the zone database's root (links followed, as "UTC" may be one). Any failure of the
// file query makes the zone unknown.
std::optional<std::string> is_known_timezone(const Json& value, const ZoneRules& zones = {});

} // namespace selka
