#pragma once

// The family calendar as iCalendar text, the form every calendar program reads: one
// VCALENDAR with one VEVENT per stored event, in stored order, every line ending CR LF,
// content lines folded at 75 octets without splitting a UTF-8 sequence. The writer reads
// the stored events as data: a member that is missing or not a text is written empty,
// and nothing it meets can make it throw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kCalendarFileName = "selka-calendar.ics";

// The host-like word after the at sign of every event's UID. Fixed once: a calendar
// program that imported an earlier export matches the events again by their UIDs.
inline constexpr std::string_view kCalendarUidDomain = "selka.local";

// The most octets a physical line holds before its CR LF.
inline constexpr std::size_t kCalendarLineOctets = 75;

// The last instant a four-digit year can write: 9999-12-31T23:59:59Z.
inline constexpr std::uint64_t kLastFourDigitYearSecs = 253'402'300'799;

// The calendar text of the state's `events` (a missing or non-list member has none).
std::string render_family_calendar(const Json& state);

// The text as a SUMMARY or DESCRIPTION value: backslash doubled, then "\;" "\," for the
// separators, "\n" for a line feed; carriage returns dropped.
std::string escape_calendar_text(std::string_view text);

// Appends one content line folded at 75 octets (CR LF and one space before a character
// that would pass them; a character is never split) and the closing CR LF. Bytes that
// are not valid UTF-8 count as one character each.
void append_folded_line(std::string& buffer, std::string_view line);

// An event time as the calendar's UTC basic form: the stored text with every "-" and
// ":" removed ("2026-03-01T09:00:00Z" gives "20260301T090000Z").
std::string calendar_basic_time(std::string_view stored_time);

// The DTSTAMP value of an event created at `created_at` (Unix seconds), in the same UTC
// basic form; a value that is not a non-negative integer, or lies past the year 9999,
// gives the epoch, so the text stays the same for the same state.
std::string calendar_stamp(const Json& created_at);

} // namespace selka
