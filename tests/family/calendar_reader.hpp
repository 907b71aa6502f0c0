#pragma once

// A strict iCalendar reader of the tests' own, written from the format's rules and
// sharing nothing with the writer under test: it splits the text at CR LF, refuses a
// physical line over 75 octets or one that is not UTF-8 on its own (a fold inside a
// character), unfolds, reads each content line's name and value, nests the components,
// unescapes TEXT values (refusing an unescaped "," or ";" and any unknown escape),
// requires VERSION and PRODID of the calendar and exactly one UID and one DTSTAMP in
// every VEVENT, and reads date-times in the UTC basic form into instants by a day count
// of its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka::test {

struct CalendarEventReading {
    std::string uid;
    std::int64_t stamp = 0; // DTSTAMP's instant
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string summary;
    std::string description;
    std::map<std::string, std::string> properties; // every property, value as written
};

struct CalendarReading {
    std::map<std::string, std::string> calendar; // the VCALENDAR's own properties
    std::vector<CalendarEventReading> events;
};

struct CalendarReaderOptions {
    // Off only for texts that are not UTF-8 to begin with: then lines are measured in
    // octets but not decoded.
    bool require_utf8 = true;
};

namespace calendar_reader_detail {

inline bool decodes_as_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            scalar = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            scalar = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            scalar = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            scalar = (scalar << 6) | (next & 0x3Fu);
        }
        const std::uint32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
        if (scalar < smallest || scalar > 0x10FFFFu || (scalar >= 0xD800u && scalar <= 0xDFFFu)) return false;
        i += length;
    }
    return true;
}

// Days from 1970-01-01 to the date (Gregorian), by counting whole years and months.
inline std::int64_t days_since_epoch(int year, int month, int day) {
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::int64_t days = 0;
    for (int y = 1970; y < year; ++y)
        days += leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m)
        days += kMonthDays[m - 1] + (m == 2 && leap(year) ? 1 : 0);
    return days + day - 1;
}

// "YYYYMMDDTHHMMSSZ" (a UTC DATE-TIME) as seconds since the epoch, years 1970 to 9999.
inline std::optional<std::int64_t> utc_instant(std::string_view value) {
    if (value.size() != 16 || value[8] != 'T' || value[15] != 'Z') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int n = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (value[i] < '0' || value[i] > '9') return std::nullopt;
            n = n * 10 + (value[i] - '0');
        }
        return n;
    };
    const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*day > kMonthDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
    return days_since_epoch(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

// A TEXT value unescaped: "\\" "\;" "\," "\n" "\N"; anything else after a backslash, and
// a "," or ";" standing alone, are errors.
inline tl::expected<std::string, std::string> unescape_text(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ',' || c == ';') return tl::make_unexpected("unescaped separator in a TEXT value");
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++i == value.size()) return tl::make_unexpected("a TEXT value ends in a backslash");
        switch (value[i]) {
        case '\\':
            text.push_back('\\');
            break;
        case ';':
            text.push_back(';');
            break;
        case ',':
            text.push_back(',');
            break;
        case 'n':
        case 'N':
            text.push_back('\n');
            break;
        default:
            return tl::make_unexpected("unknown escape in a TEXT value");
        }
    }
    return text;
}

inline bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace calendar_reader_detail

// The physical lines of the text, each without its CR LF; an error for a bare CR or LF,
// a text that does not end in CR LF, or a line over 75 octets.
inline tl::expected<std::vector<std::string>, std::string>
calendar_physical_lines(std::string_view text, CalendarReaderOptions options = {}) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        if (end == std::string_view::npos) return tl::make_unexpected("the text does not end in CR LF");
        const std::string_view line = text.substr(from, end - from);
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return tl::make_unexpected("a bare CR or LF inside a line");
        if (line.size() > 75)
            return tl::make_unexpected("a line of " + std::to_string(line.size()) + " octets");
        if (options.require_utf8 && !calendar_reader_detail::decodes_as_utf8(line))
            return tl::make_unexpected("a line that is not UTF-8 on its own: " + std::string(line));
        lines.emplace_back(line);
        from = end + 2;
    }
    return lines;
}

// The content lines after unfolding (a line beginning with a space or a tab continues
// the one before it, without that character).
inline tl::expected<std::vector<std::string>, std::string>
unfold_calendar(std::string_view text, CalendarReaderOptions options = {}) {
    auto physical = calendar_physical_lines(text, options);
    if (!physical) return tl::make_unexpected(physical.error());
    std::vector<std::string> logical;
    for (const std::string& line : *physical) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (logical.empty()) return tl::make_unexpected("a continuation line opens the text");
            logical.back().append(line, 1);
            continue;
        }
        logical.push_back(line);
    }
    return logical;
}

inline tl::expected<CalendarReading, std::string> read_calendar(std::string_view text,
                                                                CalendarReaderOptions options = {}) {
    using namespace calendar_reader_detail;
    auto lines = unfold_calendar(text, options);
    if (!lines) return tl::make_unexpected(lines.error());
    CalendarReading reading;
    std::vector<std::string> open; // component names, outermost first
    CalendarEventReading event;
    std::map<std::string, int> event_counts;
    for (const std::string& line : *lines) {
        std::size_t name_end = 0;
        while (name_end < line.size() && is_name_char(line[name_end]))
            ++name_end;
        if (name_end == 0) return tl::make_unexpected("a content line without a name: " + line);
        std::string name = line.substr(0, name_end);
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Parameters: skipped, with quoted values read whole.
        std::size_t pos = name_end;
        while (pos < line.size() && line[pos] == ';') {
            bool quoted = false;
            for (++pos; pos < line.size(); ++pos) {
                if (line[pos] == '"') quoted = !quoted;
                if (!quoted && (line[pos] == ';' || line[pos] == ':')) break;
            }
        }
        if (pos >= line.size() || line[pos] != ':')
            return tl::make_unexpected("a content line without ':': " + line);
        const std::string value = line.substr(pos + 1);
        for (char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7F)
                return tl::make_unexpected("a control character in the value of " + name);
        }
        if (name == "BEGIN") {
            if (open.empty() && value != "VCALENDAR")
                return tl::make_unexpected("the text does not open a VCALENDAR");
            if (value == "VEVENT") {
                if (open.size() != 1) return tl::make_unexpected("a VEVENT outside the calendar");
                event = CalendarEventReading();
                event_counts.clear();
            }
            open.push_back(value);
            continue;
        }
        if (name == "END") {
            if (open.empty() || open.back() != value)
                return tl::make_unexpected("END:" + value + " closes nothing open");
            open.pop_back();
            if (value == "VEVENT") {
                if (event_counts["UID"] != 1 || event_counts["DTSTAMP"] != 1)
                    return tl::make_unexpected("a VEVENT needs exactly one UID and one DTSTAMP");
                reading.events.push_back(event);
            }
            if (open.empty() && &line != &lines->back())
                return tl::make_unexpected("text after END:VCALENDAR");
            continue;
        }
        if (open.empty()) return tl::make_unexpected("a property outside the calendar");
        if (open.size() == 1) {
            reading.calendar[name] = value;
            continue;
        }
        if (open.back() != "VEVENT") continue;
        ++event_counts[name];
        event.properties[name] = value;
        if (name == "UID") {
            if (value.empty()) return tl::make_unexpected("an empty UID");
            event.uid = value;
        } else if (name == "DTSTAMP") {
            auto stamp = utc_instant(value);
            if (!stamp) return tl::make_unexpected("DTSTAMP is no UTC date-time: " + value);
            event.stamp = *stamp;
        } else if (name == "DTSTART") {
            event.start = utc_instant(value);
        } else if (name == "DTEND") {
            event.end = utc_instant(value);
        } else if (name == "SUMMARY" || name == "DESCRIPTION") {
            auto text_value = unescape_text(value);
            if (!text_value) return tl::make_unexpected(text_value.error());
            (name == "SUMMARY" ? event.summary : event.description) = *text_value;
        }
    }
    if (!open.empty()) return tl::make_unexpected("the calendar is not closed");
    if (reading.calendar["VERSION"] != "2.0" || reading.calendar["PRODID"].empty())
        return tl::make_unexpected("the calendar needs VERSION:2.0 and a PRODID");
    return reading;
}

} // namespace selka::test
