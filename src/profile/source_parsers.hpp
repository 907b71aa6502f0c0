#pragma once

// Reading candidate facts out of one of the owner's files: the file is cut into records
// by its format, and every record goes through the fact merge. A parser only cuts and
// labels; the merge judges every value.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "profile/calendar_zones.hpp"
#include "profile/refresh_context.hpp"

namespace selka {

inline constexpr std::string_view kIcalParser = "ical-v1";
inline constexpr std::string_view kLabeledTextParser = "labeled-text-v1";
inline constexpr std::string_view kCsvParser = "csv-v1";
inline constexpr std::string_view kJsonParser = "json-v1";

// Bounds of a CSV table; a table that passes one is refused whole.
inline constexpr std::size_t kMostCsvFieldBytes = 4'096;
inline constexpr std::size_t kMostCsvFields = 64;
inline constexpr std::size_t kMostCsvRows = 2'000;

// One file as the scan hands it over.
struct ProfileSourceFile {
    std::string_view text;           // the whole file, UTF-8 as is_readable_source_text reads it
    std::string_view extension;      // lowercased, without the dot
    const Json& source;              // the ProfileSource record the file belongs to
    std::string_view source_sha256;  // of the file's bytes
    std::string_view reference_base; // the file's reference within the source
};

// What a file gave: the parser's name and the refresh's working copy with the file's
// facts, counts and limits in it.
struct ParsedSource {
    std::string_view parser;
    RefreshContext context;
};

// True when the file's text is UTF-8 as its format reads it: a calendar once its folded
// lines are joined, since a fold may fall between the bytes of one character; any other
// file as it stands.
bool is_readable_source_text(std::string_view text, std::string_view extension);

// Reads the file into a copy of `context`. Nothing when the file is refused (token-like
// text anywhere, an extension of no known format, a credential label or key, a CSV table
// that breaks its grammar or bounds, a text that is not one JSON document): the caller's
// context then holds nothing of the file, since only the copy was ever changed.
std::optional<ParsedSource> parse_profile_source(const RefreshContext& context,
                                                 const ProfileSourceFile& file);

// Merges a structured record under its category: singular kinds ("event") under their
// category, a "profile" record as its name and its place, anything else unchanged.
void map_profile_json(RefreshContext& context, std::string_view category, const Json& record,
                      const Json& source, std::string_view source_sha256, std::string_view record_ref,
                      std::string_view parser);

// True when any object in the value, at any depth, has a credential key. Walks with its
// own stack, so no document can exhaust the thread's.
bool has_credential_key(const Json& value);

// An iCalendar DATE ("20240501") or UTC DATE-TIME ("20240501T093000Z") value as
// "2024-05-01" or "2024-05-01T09:30:00Z"; nothing for any other form or a day that does
// not exist.
std::optional<std::string> ical_date_value(std::string_view value);

// A zoned wall-clock time "YYYYMMDDTHHMMSS": its fields when they name an existing day
// and a time of day.
std::optional<CalendarLocalTime> ical_local_time(std::string_view value);

} // namespace selka
