#include "profile/calendar_zones.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <vector>

#include <libical/ical.h>
#include <unicode/ucal.h>

#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"
#include "profile/profile_values.hpp"

namespace selka {
namespace {

using Seconds = std::chrono::sys_seconds;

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

struct ZoneDeleter {
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using ZonePtr = std::unique_ptr<icaltimezone, ZoneDeleter>;

struct ComponentDeleter {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

// A zone made of a VTIMEZONE component, which it then owns; nothing when the component
// names no zone.
ZonePtr zone_of(ComponentPtr component) {
    if (!component) return nullptr;
    ZonePtr zone(icaltimezone_new());
    if (!zone || icaltimezone_set_component(zone.get(), component.get()) == 0) return nullptr;
    component.release();
    return zone;
}

// The zone database's own rules for a name, read by the zone library. The name is
// judged before it is joined to the database's directory.
ZonePtr database_zone(std::string_view name) {
    if (!is_zone_file_name(name)) return nullptr;
    return zone_of(ComponentPtr(icaltzutil_fetch_timezone(std::string(name).c_str())));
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

template <std::size_t N>
std::size_t listed(const short (&values)[N]) {
    std::size_t count = 0;
    while (count < N && values[count] != ICAL_RECURRENCE_ARRAY_MAX)
        ++count;
    return count;
}

// A zone's offset changes once or twice a year, on a day named by a month and a weekday
// or days of the month ("the last Sunday of March", "the Friday before April 2"). The
// zone library works out every change from a rule's start up to the year asked for, so
// a rule that changes more often (hourly, or on every day of a month) would hold the
// refresh for minutes; such a definition is no zone's and is not read.
bool is_zone_change_rule(const icalrecurrencetype& rule) {
    return rule.freq == ICAL_YEARLY_RECURRENCE && listed(rule.by_second) == 0 &&
           listed(rule.by_minute) == 0 && listed(rule.by_hour) == 0 && listed(rule.by_year_day) == 0 &&
           listed(rule.by_week_no) == 0 && listed(rule.by_set_pos) == 0 && listed(rule.by_month) <= 1 &&
           listed(rule.by_day) <= 1 && listed(rule.by_month_day) <= kMostChangeDaysOfMonth;
}

// A zone a file defines must say when each of its offsets starts and what it is (the
// zone library reads a definition without them as UTC), by rules a zone's changes follow.
// A definition holding a value the library could not read is not read at all (the
// caller counts the library's errors): half a zone gives wrong moments.
bool defines_its_offsets(icalcomponent* timezone) {
    std::size_t observances = 0;
    for (const icalcomponent_kind kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
        for (icalcomponent* part = icalcomponent_get_first_component(timezone, kind); part != nullptr;
             part = icalcomponent_get_next_component(timezone, kind)) {
            icalproperty* start = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
            if (start == nullptr || icaltime_is_null_time(icalproperty_get_dtstart(start))) return false;
            if (icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY) == nullptr ||
                icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY) == nullptr) {
                return false;
            }
            for (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY);
                 rule != nullptr; rule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
                if (!is_zone_change_rule(icalproperty_get_rrule(rule))) return false;
            }
            if (++observances > kMostObservances) return false;
        }
    }
    return observances > 0;
}

icaltimetype ical_utc_time(Seconds moment) {
    const auto day = std::chrono::floor<std::chrono::days>(moment);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{moment - day};
    icaltimetype value = icaltime_null_time();
    value.year = static_cast<int>(date.year());
    value.month = static_cast<int>(static_cast<unsigned>(date.month()));
    value.day = static_cast<int>(static_cast<unsigned>(date.day()));
    value.hour = static_cast<int>(time.hours().count());
    value.minute = static_cast<int>(time.minutes().count());
    value.second = static_cast<int>(time.seconds().count());
    value.is_date = 0;
    value.zone = icaltimezone_get_utc_timezone();
    return value;
}

std::chrono::seconds offset_at(icaltimezone* zone, Seconds moment) {
    icaltimetype utc = ical_utc_time(moment);
    int is_daylight = 0;
    return std::chrono::seconds(icaltimezone_get_utc_offset_of_utc_time(zone, &utc, &is_daylight));
}

// The moment a wall-clock time names in a zone. Of the offsets in force around it, each
// that gives back the same wall-clock time is a reading; the earliest moment is the first
// occurrence of a repeated time. A skipped time has no reading, and takes the offset in
// force before the change.
Seconds moment_of(icaltimezone* zone, Seconds wall) {
    const std::chrono::seconds before = offset_at(zone, wall - kOffsetWindow);
    const std::chrono::seconds after = offset_at(zone, wall + kOffsetWindow);
    std::optional<Seconds> first;
    for (const std::chrono::seconds offset : {before, after}) {
        const Seconds moment = wall - offset;
        if (offset_at(zone, moment) != offset) continue;
        if (!first || moment < *first) first = moment;
    }
    return first.value_or(wall - before);
}

} // namespace

struct CalendarZones::Impl {
    std::span<const std::string_view> lines;
    // Every name asked for, with its zone or null when none was found.
    std::map<std::string, ZonePtr, std::less<>> named;
    std::optional<std::map<std::string, ZonePtr, std::less<>>> defined;

    icaltimezone* zone(std::string_view tzid) {
        if (const auto found = named.find(tzid); found != named.end()) return found->second.get();
        ZonePtr zone = database_zone(tzid);
        if (!zone) {
            if (const auto database = database_name_of_windows_zone(tzid)) zone = database_zone(*database);
        }
        if (!zone) zone = defined_zone(tzid);
        return named.emplace(std::string(tzid), std::move(zone)).first->second.get();
    }

    // A zone the file defines, taken out of the file's definitions (each name is asked
    // for once). The first definition of a name holds.
    ZonePtr defined_zone(std::string_view tzid) {
        if (!defined) defined = read_definitions();
        const auto found = defined->find(tzid);
        if (found == defined->end()) return nullptr;
        return std::move(found->second);
    }

    std::map<std::string, ZonePtr, std::less<>> read_definitions() const {
        std::map<std::string, ZonePtr, std::less<>> zones;
        std::optional<std::string> block;
        for (const std::string_view line : lines) {
            const std::string name = ascii_lower(trim_unicode_whitespace(line));
            if (name == "begin:vtimezone") block.emplace();
            if (!block) continue;
            block->append(line).append("\r\n");
            if (name != "end:vtimezone") continue;
            ComponentPtr component(icalparser_parse_string(block->c_str()));
            block.reset();
            if (!component || icalcomponent_isa(component.get()) != ICAL_VTIMEZONE_COMPONENT ||
                icalcomponent_count_errors(component.get()) > 0 || !defines_its_offsets(component.get())) {
                continue;
            }
            ZonePtr zone = zone_of(std::move(component));
            if (!zone) continue;
            const char* tzid = icaltimezone_get_tzid(zone.get());
            if (tzid == nullptr) continue;
            zones.try_emplace(tzid, std::move(zone));
        }
        return zones;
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
    icaltimezone* zone = impl_->zone(tzid);
    if (zone == nullptr) return std::nullopt;
    const Seconds wall = std::chrono::sys_days(date) + std::chrono::hours(local.hour) +
                         std::chrono::minutes(local.minute) + std::chrono::seconds(local.second);
    const std::string text = format_rfc3339_utc(moment_of(zone, wall).time_since_epoch().count());
    if (!is_date_or_utc_datetime(text)) return std::nullopt;
    return text;
}

} // namespace selka
