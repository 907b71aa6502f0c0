/*
 * Turns the stored events into iCalendar text by appending to one buffer: the fixed header, a
 * block for each event, then the closing line. Event values are first escaped or reduced to the
 * basic time form, then folded as whole content lines, so the property name counts towards the
 * line length. The text depends on the state alone and reads no clock, so exporting the same state
 * twice gives the same bytes.
 */
#include "family/family_calendar.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFoldBreak = "\r\n ";

// The lines of the calendar that are never folded: they are short and fixed.
constexpr std::string_view kCalendarHeader[] = {
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    "PRODID:-//Norrowmere//Selka Local Calendar//EN",
    "CALSCALE:GREGORIAN",
};
constexpr std::string_view kCalendarEnd = "END:VCALENDAR";
constexpr std::string_view kEventBegin = "BEGIN:VEVENT";
constexpr std::string_view kEventEnd = "END:VEVENT";

void append_plain_line(std::string& buffer, std::string_view line) {
    buffer.append(line);
    buffer.append(kLineEnd);
}

// The member's text, or the empty text when it is missing or no text.
std::string_view text_of(const Json& event, std::string_view key) {
    const std::string* text = string_member(event, key);
    // The view points into the event, so it must not outlive it.
    return text == nullptr ? std::string_view() : std::string_view(*text);
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts)
        joined.append(part);
    return joined;
}

void append_event(std::string& buffer, const Json& event) {
    append_plain_line(buffer, kEventBegin);
    // Built from the stored id, so the UID stays the same from one export to the next as long as
    // the id does.
    append_folded_line(buffer, concat({"UID:", text_of(event, "id"), "@", kCalendarUidDomain}));
    append_folded_line(buffer, "DTSTAMP:" + calendar_stamp(member_or_null(event, "created_at")));
    append_folded_line(buffer, "DTSTART:" + calendar_basic_time(text_of(event, "start")));
    append_folded_line(buffer, "DTEND:" + calendar_basic_time(text_of(event, "end")));
    // Escaping comes before folding: a line feed in the title becomes the two characters "\n" and
    // cannot end the content line early.
    append_folded_line(buffer, "SUMMARY:" + escape_calendar_text(text_of(event, "title")));
    append_folded_line(buffer, "DESCRIPTION:" + escape_calendar_text(text_of(event, "notes")));
    append_plain_line(buffer, kEventEnd);
}

} // namespace

std::string render_family_calendar(const Json& state) {
    std::string buffer;
    // Reserves room for the fixed lines only; the buffer grows as events are added.
    std::size_t header_size = kCalendarEnd.size() + kLineEnd.size();
    for (std::string_view line : kCalendarHeader)
        header_size += line.size() + kLineEnd.size();
    buffer.reserve(header_size);
    for (std::string_view line : kCalendarHeader)
        append_plain_line(buffer, line);
    const Json& events = member_or_null(state, "events");
    // With no event list the result is still a complete calendar, made of the header and the
    // closing line.
    if (events.is_array())
        for (const Json& event : events)
            append_event(buffer, event);
    append_plain_line(buffer, kCalendarEnd);
    return buffer;
}

std::string escape_calendar_text(std::string_view text) {
    // One pass gives the same text as the replacements one after another: the backslash
    // is doubled first, so none that a later replacement inserts is doubled again.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            escaped.append("\\\\");
            break;
        case ';':
            escaped.append("\\;");
            break;
        case ',':
            escaped.append("\\,");
            break;
        case '\n':
            escaped.append("\\n");
            break;
        // Dropped, so a CR LF pair in the text becomes a single "\n".
        case '\r':
            break;
        default:
            escaped.push_back(c);
        }
    }
    return escaped;
}

// A line of 88 ASCII characters becomes one of 75 octets and one of 14, the leading space
// included. A three-byte character that starts after 73 octets moves whole to the next line, since
// 73 + 3 passes 75; after 72 it still fits.
void append_folded_line(std::string& buffer, std::string_view line) {
    std::size_t octets = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        // A byte that does not decode is taken alone, which also guarantees that the loop moves
        // forward.
        if (!utf8_decode_at(line, pos)) pos = start + 1;
        const std::size_t length = pos - start;
        if (octets + length > kCalendarLineOctets) {
            buffer.append(kFoldBreak);
            octets = 1; // the space that begins the continuation
        }
        buffer.append(line.substr(start, length));
        octets += length;
    }
    buffer.append(kLineEnd);
}

std::string calendar_basic_time(std::string_view stored_time) {
    // The text is not validated here: an empty time gives an empty value, and any other characters
    // are kept.
    std::string basic;
    basic.reserve(stored_time.size());
    std::copy_if(stored_time.begin(), stored_time.end(), std::back_inserter(basic),
                 [](char c) { return c != '-' && c != ':'; });
    return basic;
}

std::string calendar_stamp(const Json& created_at) {
    std::uint64_t seconds = non_negative_integer(created_at).value_or(0);
    // The bound keeps the year at four digits and the cast below in range. One second past it,
    // 253402300800, gives "19700101T000000Z".
    if (seconds > kLastFourDigitYearSecs) seconds = 0;
    return calendar_basic_time(format_rfc3339_utc(static_cast<std::int64_t>(seconds)));
}

} // namespace selka
