#pragma once

// The moments that a calendar's zoned local times name. A calendar program writes a
// timed event as a local time with the name of its zone: a name of the computer's zone
// database ("Europe/Berlin"), a Windows zone name ("W. Europe Standard Time"), or a name
// the file defines itself in a VTIMEZONE block. The database's own files are read whole by
// the zone reader (cctz, in Abseil's time library), Windows names are mapped into the
// database by the Unicode library's table, and the file's definitions are cut into their
// blocks here, their dates and rules read by the calendar library, and worked out by
// their own rules, in time bounded by their size.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace selka {

// A wall-clock time of the calendar format ("20261224T090000"), its fields as written.
struct CalendarLocalTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The zones of one calendar file, resolved on first use and kept for the file.
class CalendarZones {
public:
    // `lines`: the calendar's unfolded lines, which must outlive this object; their
    // VTIMEZONE blocks are read only when a name neither the database nor the Windows
    // table knows is asked for.
    explicit CalendarZones(std::span<const std::string_view> lines);
    ~CalendarZones();
    CalendarZones(const CalendarZones&) = delete;
    CalendarZones& operator=(const CalendarZones&) = delete;

    // "YYYY-MM-DDTHH:MM:SSZ", the moment the local time names in the zone `tzid` (its
    // text trimmed, as a definition's name is): a time that a clock change skips is read
    // with the offset in force before the change, a time it repeats as its first
    // occurrence. Nothing when no zone of that name is known, or the moment falls outside
    // the years 1 to 9999.
    std::optional<std::string> utc_of(std::string_view tzid, const CalendarLocalTime& local);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TEXT value of the calendar format with its escapes undone in one pass: "\\", "\,"
// and "\;" stand for themselves, "\n" and "\N" for a line feed; any other backslash
// stays as it is.
std::string calendar_text(std::string_view escaped);

} // namespace selka
