#include "profile/calendar_zones.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <variant>
#include <vector>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <libical/ical.h>
#include <unicode/ucal.h>

#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"
#include "profile/profile_values.hpp"

namespace selka {
namespace {

using Seconds = std::chrono::sys_seconds;
using std::chrono::days;
using std::chrono::seconds;

// How far from a local time its zone's offsets are looked at: further than any offset
// from UTC, so the offsets before and after a clock change near the time are both seen.
constexpr std::chrono::hours kOffsetWindow{36};
// Windows zone names are ASCII and short; the table's longest is under 40 characters.
constexpr std::size_t kMostWindowsNameChars = 64;
constexpr std::int32_t kZoneIdCapacity = 128;
// Bounds of a zone a calendar defines: a zone's whole history is a few dozen periods of
// standard and summer time, and a change on or after a day of a month names a week.
constexpr std::size_t kMostObservances = 100;
constexpr std::size_t kMostChangeDaysOfMonth = 7;
// A rule bounded by a count of changes counts at most this many: no zone's rule has been
// in force for a thousand years.
constexpr int kMostCountedChanges = 1'000;
// The Gregorian calendar, weekdays included, repeats every 400 years.
constexpr int kCalendarCycleYears = 400;

// A regular file of the zone database below its root (links followed, as "UTC" may be
// one). The name is judged before it is joined to the root, so no TZID names a path
// outside the database.
bool is_database_file(std::string_view name) {
    if (!is_zone_file_name(name)) return false;
    const std::string path = std::string(kZoneInfoRoot) + "/" + std::string(name);
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The zone database's own file for a name, read whole by the zone reader (every
// transition it holds and its closing rule for the years past them). The reader is
// handed the file's full path, so it reads this database and no other; it keeps every
// zone it has read for the life of the process, and only names of files that exist reach
// it, so what it keeps is bounded by the database.
std::optional<absl::TimeZone> database_zone(std::string_view name) {
    if (!is_database_file(name)) return std::nullopt;
    absl::TimeZone zone;
    if (!absl::LoadTimeZone(std::string(kZoneInfoRoot) + "/" + std::string(name), &zone)) return std::nullopt;
    return zone;
}

// The database name the Unicode library's table gives a Windows zone name (its
// territory-neutral mapping), or nothing.
std::optional<std::string> database_name_of_windows_zone(std::string_view name) {
    if (name.empty() || name.size() > kMostWindowsNameChars) return std::nullopt;
    std::vector<UChar> windows;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        windows.push_back(static_cast<UChar>(c));
    }
    std::array<UChar, kZoneIdCapacity> id{};
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        ucal_getTimeZoneIDForWindowsID(windows.data(), static_cast<std::int32_t>(windows.size()), nullptr,
                                       id.data(), kZoneIdCapacity, &status);
    if (U_FAILURE(status) || length <= 0 || length >= kZoneIdCapacity) return std::nullopt;
    std::string database;
    for (std::int32_t i = 0; i < length; ++i)
        database.push_back(static_cast<char>(id[static_cast<std::size_t>(i)]));
    return database;
}

struct ComponentDeleter {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

template <std::size_t N>
std::size_t listed(const short (&values)[N]) {
    std::size_t count = 0;
    while (count < N && values[count] != ICAL_RECURRENCE_ARRAY_MAX)
        ++count;
    return count;
}

// An hour, minute or second list that names only the start's own value changes nothing
// in a yearly rule, and is read as absent.
template <std::size_t N>
bool repeats_only(const short (&values)[N], int own) {
    const std::size_t count = listed(values);
    return count == 0 || (count == 1 && values[0] == own);
}

int year_of(Seconds wall) {
    return static_cast<int>(std::chrono::year_month_day{std::chrono::floor<days>(wall)}.year());
}

// The day of a date or date-time, as written (not yet judged).
std::chrono::year_month_day date_of(const icaltimetype& time) {
    return {std::chrono::year(time.year), std::chrono::month(static_cast<unsigned>(time.month)),
            std::chrono::day(static_cast<unsigned>(time.day))};
}

// A date or date-time the definition can use: a day that exists in the years 1 to 9999
// and a time of day.
bool is_readable_time(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || time.year < 1 || time.year > 9999 || time.month < 1 || time.day < 1)
        return false;
    return date_of(time).ok() &&
           (time.is_date != 0 || (time.hour >= 0 && time.hour <= 23 && time.minute >= 0 &&
                                  time.minute <= 59 && time.second >= 0 && time.second <= 60));
}

// The wall-clock time of a readable date-time; a date alone is its midnight.
Seconds wall_of(const icaltimetype& time) {
    Seconds wall = std::chrono::sys_days(date_of(time));
    if (time.is_date == 0)
        wall += std::chrono::hours(time.hour) + std::chrono::minutes(time.minute) + seconds(time.second);
    return wall;
}

bool is_utc_time(const icaltimetype& time) {
    return time.is_date == 0 && (icaltime_is_utc(time) != 0 || time.zone == icaltimezone_get_utc_timezone());
}

// A yearly rule of a zone's changes: the day it names in each year its interval steps
// to (a month, a weekday with or without its place in the month or year, days of the
// month), at the time of day of its start.
struct ChangeRule {
    Seconds start;   // the observance's DTSTART, a wall-clock time
    seconds from{0}; // TZOFFSETFROM: the offset its wall-clock times are written in
    seconds to{0};   // TZOFFSETTO
    int interval = 1;
    std::optional<Seconds> until; // last wall-clock time it may name
    unsigned month = 0;           // 0: none given
    int weekday = -1;             // 0 Sunday … 6 Saturday; -1: none given
    int ordinal = 0;              // the weekday's place, 0 for every one
    std::vector<int> month_days;
    unsigned start_month = 0; // the DTSTART's month and day, the rule's defaults
    unsigned start_day = 0;
    // Whether a year (counted modulo the calendar's cycle) holds a day the rule names: 0
    // not yet known, 1 it does, -1 it does not. Found when first asked, so a rule that
    // names a day in every year costs no more than the years asked for.
    mutable std::array<std::int8_t, kCalendarCycleYears> years{};

    int start_year() const { return year_of(start); }
    seconds time_of_day() const { return start - std::chrono::floor<days>(start); }

    bool names(const std::chrono::year_month_day& date) const {
        const int y = static_cast<int>(date.year());
        const unsigned m = static_cast<unsigned>(date.month());
        const unsigned d = static_cast<unsigned>(date.day());
        if (month != 0) {
            if (m != month) return false;
        } else if (weekday < 0 && month_days.empty() && m != start_month) {
            return false;
        }
        const unsigned month_length = static_cast<unsigned>(
            std::chrono::year_month_day_last{date.year() / date.month() / std::chrono::last}.day());
        if (!month_days.empty()) {
            const bool listed_day = std::any_of(month_days.begin(), month_days.end(), [&](int named) {
                return named > 0 ? d == static_cast<unsigned>(named)
                                 : static_cast<int>(month_length) + named + 1 == static_cast<int>(d);
            });
            if (!listed_day) return false;
        } else if (weekday < 0 && d != start_day) {
            return false;
        }
        if (weekday < 0) return true;
        const std::chrono::sys_days day{date};
        if (static_cast<int>(std::chrono::weekday{day}.c_encoding()) != weekday) return false;
        if (ordinal == 0) return true;
        // The place counts within the month when a month is given, else within the year.
        int place = 0;
        if (month != 0) {
            place = ordinal > 0 ? static_cast<int>((d - 1) / 7 + 1)
                                : -static_cast<int>((month_length - d) / 7 + 1);
        } else {
            const std::chrono::sys_days first{std::chrono::year(y) / 1 / 1};
            const std::chrono::sys_days last{std::chrono::year(y) / 12 / 31};
            place = ordinal > 0 ? static_cast<int>((day - first).count() / 7 + 1)
                                : -static_cast<int>((last - day).count() / 7 + 1);
        }
        return place == ordinal;
    }

    // The one month a change can fall in, or 0 when the rule names days of every month.
    unsigned only_month() const {
        if (month != 0) return month;
        return weekday < 0 && month_days.empty() ? start_month : 0;
    }

    // The days of year `y` the rule may name, as the first and last of that span.
    std::pair<std::chrono::sys_days, std::chrono::sys_days> span_of(int y) const {
        const unsigned m = only_month();
        const std::chrono::year year(y);
        if (m == 0) return {std::chrono::sys_days{year / 1 / 1}, std::chrono::sys_days{year / 12 / 31}};
        return {std::chrono::sys_days{year / std::chrono::month(m) / 1},
                std::chrono::sys_days{year / std::chrono::month(m) / std::chrono::last}};
    }

    // Days the rule may name are looked at a week apart when it names a weekday.
    days step() const { return days(weekday < 0 ? 1 : 7); }
    // The first day from `day` on (or, going back, from `day` back) that is the rule's
    // weekday, or `day` itself when it names none.
    std::chrono::sys_days to_weekday(std::chrono::sys_days day, bool back) const {
        if (weekday < 0) return day;
        const int today = static_cast<int>(std::chrono::weekday{day}.c_encoding());
        return back ? day - days((today - weekday + 7) % 7) : day + days((weekday - today + 7) % 7);
    }

    // The latest wall-clock time of a change in year `y` at or before `limit`.
    std::optional<Seconds> latest_in_year(int y, Seconds limit) const {
        auto [first, day] = span_of(y);
        first = std::max(first, std::chrono::floor<days>(start));
        day = std::min(day, std::chrono::floor<days>(limit));
        for (day = to_weekday(day, true); day >= first; day -= step()) {
            const Seconds wall = day + time_of_day();
            if (wall > limit || wall < start) continue;
            if (names(std::chrono::year_month_day{day})) return wall;
        }
        return std::nullopt;
    }

    bool has_days_in(int y) const {
        std::int8_t& known = years[static_cast<std::size_t>(
            ((y % kCalendarCycleYears) + kCalendarCycleYears) % kCalendarCycleYears)];
        if (known == 0) {
            known = -1;
            const auto [first, last] = span_of(y);
            for (std::chrono::sys_days day = to_weekday(first, false); day <= last; day += step()) {
                if (names(std::chrono::year_month_day{day})) {
                    known = 1;
                    break;
                }
            }
        }
        return known > 0;
    }

    // The latest change the rule names at or before the moment `at`, as a wall-clock
    // time. The years before are looked at from the latest down, by the
    // rule's interval, through one cycle of the calendar at most: a rule naming no day in
    // a whole cycle names none ever.
    std::optional<Seconds> latest_at_or_before(Seconds at) const {
        Seconds limit = at + from;
        if (until && *until < limit) limit = *until;
        if (limit < start) return std::nullopt;
        const int first = start_year();
        int y = year_of(limit);
        y -= (y - first) % interval;
        for (int step = 0; step < kCalendarCycleYears && y >= first; ++step, y -= interval) {
            if (!has_days_in(y)) continue;
            if (const auto found = latest_in_year(y, limit)) return found;
        }
        return std::nullopt;
    }

    // The wall-clock time of the `count`-th occurrence, the start counting as the first;
    // nothing when the rule stops before.
    std::optional<Seconds> counted_end(int count) const {
        int seen = 1;
        if (seen >= count) return start;
        for (int y = start_year(); y <= 9999; y += interval) {
            if (!has_days_in(y)) continue;
            const auto [first, last] = span_of(y);
            for (std::chrono::sys_days day = to_weekday(first, false); day <= last; day += step()) {
                const Seconds wall = day + time_of_day();
                if (wall <= start || !names(std::chrono::year_month_day{day})) continue;
                if (++seen >= count) return wall;
            }
        }
        return std::nullopt;
    }
};

// A change the definition lists as it stands: an observance's DTSTART or an RDATE.
struct ListedChange {
    Seconds at; // the moment, UTC
    seconds from{0};
    seconds to{0};
};

// A zone a calendar file defines, worked out by its own rules. The work for one moment is
// bounded by the definition's size alone: the changes it lists are searched, and each
// rule is asked for its latest change before the moment directly, never expanded from
// its start.
class DefinedZone {
public:
    seconds offset_at(Seconds moment) const {
        std::optional<std::pair<Seconds, seconds>> latest;
        const auto later =
            std::upper_bound(listed_.begin(), listed_.end(), moment,
                             [](Seconds at, const ListedChange& change) { return at < change.at; });
        if (later != listed_.begin()) latest.emplace(std::prev(later)->at, std::prev(later)->to);
        for (const ChangeRule& rule : rules_) {
            const auto wall = rule.latest_at_or_before(moment);
            if (!wall) continue;
            const Seconds at = *wall - rule.from;
            if (!latest || at >= latest->first) latest.emplace(at, rule.to);
        }
        if (latest) return latest->second;
        // Before its first change a zone is at the offset that change starts from.
        return listed_.empty() ? seconds(0) : listed_.front().from;
    }

    // Nothing when the definition is not one this reader takes whole.
    static std::optional<DefinedZone> read(icalcomponent* timezone) {
        DefinedZone zone;
        std::size_t observances = 0;
        for (const icalcomponent_kind kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
            for (icalcomponent* part = icalcomponent_get_first_component(timezone, kind); part != nullptr;
                 part = icalcomponent_get_next_component(timezone, kind)) {
                if (++observances > kMostObservances || !zone.add_observance(part)) return std::nullopt;
            }
        }
        if (observances == 0) return std::nullopt;
        std::sort(zone.listed_.begin(), zone.listed_.end(),
                  [](const ListedChange& a, const ListedChange& b) { return a.at < b.at; });
        return zone;
    }

private:
    bool add_observance(icalcomponent* part) {
        icalproperty* start_property = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
        icalproperty* from_property = icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY);
        icalproperty* to_property = icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY);
        if (start_property == nullptr || from_property == nullptr || to_property == nullptr) return false;
        const icaltimetype start = icalproperty_get_dtstart(start_property);
        if (!is_readable_time(start)) return false;
        // Exceptions to a change's dates are no zone's.
        if (icalcomponent_get_first_property(part, ICAL_EXDATE_PROPERTY) != nullptr ||
            icalcomponent_get_first_property(part, ICAL_EXRULE_PROPERTY) != nullptr) {
            return false;
        }
        const seconds from(icalproperty_get_tzoffsetfrom(from_property));
        const seconds to(icalproperty_get_tzoffsetto(to_property));
        // A start the file writes in UTC (the format wants a wall-clock time) is moved
        // into the offset it starts from, so its rules' days are days of the zone.
        const Seconds start_wall = is_utc_time(start) ? wall_of(start) + from : wall_of(start);
        listed_.push_back({start_wall - from, from, to});
        for (icalproperty* date = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY);
             date != nullptr; date = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype value = icalproperty_get_rdate(date);
            icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
            if (!is_readable_time(time)) return false;
            // A date alone changes at the start's time of day.
            Seconds wall = wall_of(time);
            if (time.is_date != 0) wall += start_wall - std::chrono::floor<days>(start_wall);
            listed_.push_back({is_utc_time(time) ? wall : wall - from, from, to});
        }
        for (icalproperty* property = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY);
             property != nullptr; property = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            auto rule = change_rule(icalproperty_get_rrule(property), start_wall, from, to);
            if (!rule) return false;
            rules_.push_back(std::move(*rule));
        }
        return true;
    }

    // A zone's offset changes once or twice a year, on a day named by a month and a
    // weekday or days of the month ("the last Sunday of March", "the Friday before April
    // 2"); a rule of another shape is no zone's, and its definition is not read.
    static std::optional<ChangeRule> change_rule(const icalrecurrencetype& rule, Seconds start_wall,
                                                 seconds from, seconds to) {
        const std::chrono::hh_mm_ss start_time{start_wall - std::chrono::floor<days>(start_wall)};
        const bool zone_shape =
            rule.freq == ICAL_YEARLY_RECURRENCE && rule.interval >= 1 && rule.rscale == nullptr &&
            repeats_only(rule.by_second, static_cast<int>(start_time.seconds().count())) &&
            repeats_only(rule.by_minute, static_cast<int>(start_time.minutes().count())) &&
            repeats_only(rule.by_hour, static_cast<int>(start_time.hours().count())) &&
            listed(rule.by_year_day) == 0 && listed(rule.by_week_no) == 0 && listed(rule.by_set_pos) == 0 &&
            listed(rule.by_month) <= 1 && listed(rule.by_day) <= 1 &&
            listed(rule.by_month_day) <= kMostChangeDaysOfMonth && rule.count <= kMostCountedChanges &&
            !(rule.count > 0 && !icaltime_is_null_time(rule.until));
        if (!zone_shape) return std::nullopt;
        ChangeRule change;
        change.start = start_wall;
        const std::chrono::year_month_day start_date{std::chrono::floor<days>(start_wall)};
        change.start_month = static_cast<unsigned>(start_date.month());
        change.start_day = static_cast<unsigned>(start_date.day());
        change.from = from;
        change.to = to;
        change.interval = rule.interval;
        if (listed(rule.by_month) == 1) {
            if (icalrecurrencetype_month_is_leap(rule.by_month[0]) != 0) return std::nullopt;
            const int month = icalrecurrencetype_month_month(rule.by_month[0]);
            if (month < 1 || month > 12) return std::nullopt;
            change.month = static_cast<unsigned>(month);
        }
        if (listed(rule.by_day) == 1) {
            change.weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[0])) - 1;
            change.ordinal = icalrecurrencetype_day_position(rule.by_day[0]);
            if (change.weekday < 0 || change.weekday > 6) return std::nullopt;
        }
        for (std::size_t i = 0; i < listed(rule.by_month_day); ++i) {
            const int day = rule.by_month_day[i];
            if (day == 0 || day < -31 || day > 31) return std::nullopt;
            change.month_days.push_back(day);
        }
        // A weekday's place beside days of the month has no single reading.
        if (change.ordinal != 0 && !change.month_days.empty()) return std::nullopt;
        if (!icaltime_is_null_time(rule.until)) {
            if (!is_readable_time(rule.until)) return std::nullopt;
            Seconds until = wall_of(rule.until);
            if (rule.until.is_date != 0) until += std::chrono::hours(24) - seconds(1);
            // A UTC end is read in the offset the rule's changes are written in.
            if (is_utc_time(rule.until)) until += from;
            change.until = until;
        } else if (rule.count > 0) {
            change.until = change.counted_end(rule.count);
        }
        return change;
    }

    std::vector<ListedChange> listed_;
    std::vector<ChangeRule> rules_;
};

// An offset as the calendar format writes one: a sign, then hours and minutes and
// perhaps seconds, two digits each.
bool is_utc_offset_text(std::string_view text) {
    if (text.size() != 5 && text.size() != 7) return false;
    if (text[0] != '+' && text[0] != '-') return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    return two(1) <= 23 && two(3) <= 59 && (text.size() == 5 || two(5) <= 59);
}

// A content line's value: what follows the first ':' outside a quoted parameter value.
std::string_view line_value(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) return line.substr(i + 1);
    }
    return {};
}

bool names_property(std::string_view lowered, std::string_view name) {
    return lowered.starts_with(name) && lowered.size() > name.size() &&
           (lowered[name.size()] == ':' || lowered[name.size()] == ';');
}

// A zone of either kind: the database's, read by the zone reader, or one the file
// defines.
using Zone = std::variant<absl::TimeZone, DefinedZone>;

// The moment a wall-clock time names in a zone the file defines. Of the offsets in force
// around it, each that gives back the same wall-clock time is a reading; the earliest
// moment is the first occurrence of a repeated time. A skipped time has no reading, and
// takes the offset in force before the change.
Seconds moment_of(const DefinedZone& zone, Seconds wall) {
    const seconds before = zone.offset_at(wall - kOffsetWindow);
    const seconds after = zone.offset_at(wall + kOffsetWindow);
    std::optional<Seconds> first;
    const std::array<seconds, 2> offsets{before, after};
    // One offset all around is one reading to check.
    for (std::size_t i = 0; i < (before == after ? 1U : 2U); ++i) {
        const seconds offset = offsets[i];
        const Seconds moment = wall - offset;
        if (zone.offset_at(moment) != offset) continue;
        if (!first || moment < *first) first = moment;
    }
    return first.value_or(wall - before);
}

// The same reading through the database's zone reader: a skipped time's `pre` is read
// with the offset before the change, a repeated one's `pre` is its first occurrence.
Seconds moment_of(const absl::TimeZone& zone, Seconds wall) {
    const std::chrono::year_month_day date{std::chrono::floor<days>(wall)};
    const std::chrono::hh_mm_ss time{wall - std::chrono::floor<days>(wall)};
    const absl::CivilSecond civil(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                  static_cast<unsigned>(date.day()), time.hours().count(),
                                  time.minutes().count(), time.seconds().count());
    return Seconds(seconds(absl::ToUnixSeconds(zone.At(civil).pre)));
}

} // namespace

struct CalendarZones::Impl {
    std::span<const std::string_view> lines;
    // Every name asked for, with its zone or nothing when none was found.
    std::map<std::string, std::optional<Zone>, std::less<>> named;
    // The file's definitions by their first block's name: the block's text, or nothing
    // when its offsets are not written as offsets. Each is read only when its name is
    // asked for, so a file pays for the definitions its events use.
    std::optional<std::map<std::string, std::optional<std::string>, std::less<>>> defined;

    const Zone* zone(std::string_view tzid) {
        if (const auto found = named.find(tzid); found != named.end())
            return found->second ? &*found->second : nullptr;
        std::optional<Zone> zone;
        if (auto database = database_zone(tzid)) {
            zone.emplace(std::move(*database));
        } else if (const auto windows = database_name_of_windows_zone(tzid)) {
            if (auto mapped = database_zone(*windows)) zone.emplace(std::move(*mapped));
        }
        if (!zone) {
            if (auto own = defined_zone(tzid)) zone.emplace(std::move(*own));
        }
        const auto& kept = named.emplace(std::string(tzid), std::move(zone)).first->second;
        return kept ? &*kept : nullptr;
    }

    // A zone the file defines (each name is asked for once). The first definition of a
    // name holds, read or not.
    std::optional<DefinedZone> defined_zone(std::string_view tzid) {
        if (!defined) defined = definition_texts();
        const auto found = defined->find(tzid);
        if (found == defined->end() || !found->second) return std::nullopt;
        ComponentPtr component(icalparser_parse_string(found->second->c_str()));
        if (!component || icalcomponent_isa(component.get()) != ICAL_VTIMEZONE_COMPONENT ||
            icalcomponent_count_errors(component.get()) > 0) {
            return std::nullopt;
        }
        return DefinedZone::read(component.get());
    }

    std::map<std::string, std::optional<std::string>, std::less<>> definition_texts() const {
        std::map<std::string, std::optional<std::string>, std::less<>> texts;
        std::optional<std::string> block;
        std::optional<std::string> name;
        bool offsets_written_right = true;
        for (const std::string_view line : lines) {
            const std::string lowered = ascii_lower(trim_unicode_whitespace(line));
            if (lowered == "begin:vtimezone") {
                block.emplace();
                name.reset();
                offsets_written_right = true;
            }
            if (!block) continue;
            block->append(line).append("\r\n");
            // The definition's name as the events' TZID parameters are read: its text,
            // trimmed.
            if (!name && names_property(lowered, "tzid"))
                name = std::string(trim_unicode_whitespace(line_value(line)));
            // The calendar library reads a malformed offset as +0000; such a definition
            // is not read.
            if (names_property(lowered, "tzoffsetfrom") || names_property(lowered, "tzoffsetto"))
                offsets_written_right =
                    offsets_written_right && is_utc_offset_text(trim_unicode_whitespace(line_value(line)));
            if (lowered != "end:vtimezone") continue;
            std::optional<std::string> text = std::move(block);
            block.reset();
            if (!name || name->empty()) continue;
            if (!offsets_written_right) text.reset();
            texts.try_emplace(std::move(*name), std::move(text));
        }
        return texts;
    }
};

CalendarZones::CalendarZones(std::span<const std::string_view> lines) : impl_(std::make_unique<Impl>()) {
    impl_->lines = lines;
}

CalendarZones::~CalendarZones() = default;

std::optional<std::string> CalendarZones::utc_of(std::string_view tzid, const CalendarLocalTime& local) {
    const std::chrono::year_month_day date{std::chrono::year(local.year), std::chrono::month(local.month),
                                           std::chrono::day(local.day)};
    if (!date.ok()) return std::nullopt;
    const Zone* zone = impl_->zone(trim_unicode_whitespace(tzid));
    if (zone == nullptr) return std::nullopt;
    const Seconds wall = std::chrono::sys_days(date) + std::chrono::hours(local.hour) +
                         std::chrono::minutes(local.minute) + seconds(local.second);
    const Seconds moment = std::visit([&](const auto& z) { return moment_of(z, wall); }, *zone);
    const std::string text = format_rfc3339_utc(moment.time_since_epoch().count());
    if (!is_date_or_utc_datetime(text)) return std::nullopt;
    return text;
}

} // namespace selka
