#include "profile/calendar_zones.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>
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

// An offset as the format writes one stays under a day, so every moment a wall-clock
// time may name lies within a day of it.
constexpr std::chrono::hours kMostOffset{24};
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
// A definition lists at most this many changes (its blocks' starts and dates): the zone
// with the longest history the database holds has changed about 250 times.
constexpr std::size_t kMostListedChanges = 1'000;
// The Gregorian calendar, weekdays included, repeats every 400 years.
constexpr int kCalendarCycleYears = 400;
// A year's days fall on the weekdays in one of 14 ways (`year_kind`).
constexpr std::size_t kYearKinds = 14;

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

// A year's days fall on the weekdays in one of 14 ways: common or leap, and the weekday
// of its first day. Which days a yearly rule names in a year depends on that alone.
constexpr std::size_t year_kind(int y) {
    const std::chrono::year year(y);
    const unsigned first = std::chrono::weekday{std::chrono::sys_days{year / 1 / 1}}.c_encoding();
    return (year.is_leap() ? 7U : 0U) + first;
}

// The year's place in the calendar's cycle.
std::size_t cycle_place(int y) {
    return static_cast<std::size_t>(((y % kCalendarCycleYears) + kCalendarCycleYears) % kCalendarCycleYears);
}

// The kind of each year of the cycle, by its place.
constexpr std::array<std::uint8_t, kCalendarCycleYears> kCycleKinds = [] {
    std::array<std::uint8_t, kCalendarCycleYears> made{};
    for (int place = 0; place < kCalendarCycleYears; ++place)
        made[static_cast<std::size_t>(place)] = static_cast<std::uint8_t>(year_kind(2000 + place));
    return made;
}();

// How many years of the cycle are of each kind.
constexpr std::array<std::size_t, kYearKinds> kKindsInCycle = [] {
    std::array<std::size_t, kYearKinds> counts{};
    for (const std::uint8_t kind : kCycleKinds)
        ++counts[kind];
    return counts;
}();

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
    // Found once, when the rule is read: how many days it names in a year of each kind.
    // And, for each place of the cycle, how many of the rule's steps back the nearest
    // year holding one of its days lies (kNoYear when none does), found when first asked
    // and kept, so that a lookup goes straight to the year it needs whatever day the rule
    // names.
    static constexpr std::int16_t kNoYear = -1;
    static constexpr std::int16_t kNotFound = -2;
    std::array<std::uint8_t, kYearKinds> days_in_kind{};
    mutable std::array<std::int16_t, kCalendarCycleYears> steps_back{};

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

    // The one day of year `y` that a weekday's place in the year names, if the year has it.
    std::optional<std::chrono::sys_days> day_of_place_in_year(int y) const {
        const std::chrono::sys_days first{std::chrono::year(y) / 1 / 1};
        const std::chrono::sys_days last{std::chrono::year(y) / 12 / 31};
        const auto on = [&](std::chrono::sys_days day) {
            return static_cast<int>(std::chrono::weekday{day}.c_encoding());
        };
        const std::chrono::sys_days day =
            ordinal > 0 ? first + days((weekday - on(first) + 7) % 7) + days(7 * (ordinal - 1))
                        : last - days((on(last) - weekday + 7) % 7) - days(7 * (-ordinal - 1));
        if (day < first || day > last) return std::nullopt;
        return day;
    }

    // Days of month `m` of year `y` that the rule may name, in order: every day it names
    // is among them, and `names` judges each.
    std::size_t days_to_judge(int y, unsigned m, std::array<unsigned, kMostChangeDaysOfMonth>& out) const {
        const unsigned only = only_month();
        if (only != 0 && m != only) return 0;
        const std::chrono::year_month year_month{std::chrono::year(y), std::chrono::month(m)};
        const unsigned length =
            static_cast<unsigned>(std::chrono::year_month_day_last{year_month / std::chrono::last}.day());
        std::size_t count = 0;
        // Kept in order, each day once.
        const auto add = [&](unsigned d) {
            std::size_t at = 0;
            while (at < count && out[at] < d)
                ++at;
            if (count == out.size() || (at < count && out[at] == d)) return;
            for (std::size_t i = count; i > at; --i)
                out[i] = out[i - 1];
            out[at] = d;
            ++count;
        };
        if (weekday >= 0) {
            const int first =
                static_cast<int>(std::chrono::weekday{std::chrono::sys_days{year_month / 1}}.c_encoding());
            for (unsigned d = 1 + static_cast<unsigned>((weekday - first + 7) % 7); d <= length; d += 7)
                add(d);
        } else if (month_days.empty()) {
            if (start_day <= length) add(start_day);
        } else {
            for (const int named : month_days) {
                const int d = named > 0 ? named : static_cast<int>(length) + named + 1;
                if (d >= 1 && d <= static_cast<int>(length)) add(static_cast<unsigned>(d));
            }
        }
        return count;
    }

    // Hands `visit` each day of year `y` the rule names in the months up to `last_month`,
    // latest first when `latest_first`, until it returns true; true when it did.
    template <typename Visit>
    bool each_day(int y, unsigned last_month, bool latest_first, Visit visit) const {
        if (weekday >= 0 && ordinal != 0 && month == 0) {
            const auto day = day_of_place_in_year(y);
            if (!day) return false;
            const std::chrono::year_month_day date{*day};
            return static_cast<unsigned>(date.month()) <= last_month && names(date) && visit(date);
        }
        for (unsigned step = 0; step < last_month; ++step) {
            const unsigned m = latest_first ? last_month - step : step + 1;
            std::array<unsigned, kMostChangeDaysOfMonth> found{};
            const std::size_t count = days_to_judge(y, m, found);
            for (std::size_t i = 0; i < count; ++i) {
                const std::chrono::year_month_day date{
                    std::chrono::year(y), std::chrono::month(m),
                    std::chrono::day(found[latest_first ? count - 1 - i : i])};
                if (names(date) && visit(date)) return true;
            }
        }
        return false;
    }

    std::size_t days_named_in(int y) const {
        std::size_t count = 0;
        each_day(y, 12, false, [&](const std::chrono::year_month_day&) {
            ++count;
            return false;
        });
        return count;
    }

    std::size_t days_in(std::size_t place) const { return days_in_kind[kCycleKinds[place]]; }

    // How far the rule's years step through the cycle's places at a time: from any place
    // they come back to it after `kCalendarCycleYears / gcd` steps, through the places
    // that leave its remainder by the gcd.
    std::size_t cycle_step() const { return static_cast<std::size_t>(interval % kCalendarCycleYears); }
    std::size_t next_place(std::size_t place) const {
        place += cycle_step();
        return place >= kCalendarCycleYears ? place - kCalendarCycleYears : place;
    }
    std::size_t places_in_round() const {
        return kCalendarCycleYears / std::gcd(static_cast<std::size_t>(kCalendarCycleYears), cycle_step());
    }

    // Counts the days of each kind of year (a year of each kind lies in any 28 in a row).
    void index_years() {
        std::array<bool, kYearKinds> counted{};
        for (int y = 2000; y < 2028; ++y) {
            const std::size_t kind = year_kind(y);
            if (counted[kind]) continue;
            counted[kind] = true;
            days_in_kind[kind] = static_cast<std::uint8_t>(days_named_in(y));
        }
        steps_back.fill(kNotFound);
    }

    // How many steps back from `place` the nearest place holding a day lies: at most one
    // round of the places the interval steps through, walked once per place.
    std::int16_t steps_back_from(std::size_t place) const {
        std::int16_t& known = steps_back[place];
        if (known != kNotFound) return known;
        known = kNoYear;
        const std::size_t back = kCalendarCycleYears - cycle_step();
        std::size_t at = place;
        for (std::size_t steps = 0; steps < places_in_round(); ++steps) {
            if (days_in(at) > 0) {
                known = static_cast<std::int16_t>(steps);
                break;
            }
            at += back;
            if (at >= kCalendarCycleYears) at -= kCalendarCycleYears;
        }
        return known;
    }

    // The latest wall-clock time of a change in year `y` at or before `limit`.
    std::optional<Seconds> latest_in_year(int y, Seconds limit) const {
        const std::chrono::year_month_day limit_date{std::chrono::floor<days>(limit)};
        const unsigned last_month =
            static_cast<int>(limit_date.year()) == y ? static_cast<unsigned>(limit_date.month()) : 12U;
        std::optional<Seconds> found;
        each_day(y, last_month, true, [&](const std::chrono::year_month_day& date) {
            const Seconds wall = std::chrono::sys_days(date) + time_of_day();
            if (wall > limit) return false;
            // An earlier day before the start is earlier still.
            if (wall >= start) found = wall;
            return true;
        });
        return found;
    }

    // The latest change the rule names at or before the moment `at`, as a wall-clock
    // time. The nearest year at or before the moment's that holds one of the rule's days
    // is found by its place in the cycle; at most three years are looked into: the
    // moment's own (its days may all come later), the one before that holds a day, and
    // the start's (its days may come before the start).
    std::optional<Seconds> latest_at_or_before(Seconds at) const {
        Seconds limit = at + from;
        if (until && *until < limit) limit = *until;
        if (limit < start) return std::nullopt;
        const int first = start_year();
        int y = year_of(limit);
        y -= (y - first) % interval;
        while (y >= first) {
            const std::int16_t steps = steps_back_from(cycle_place(y));
            if (steps == kNoYear) return std::nullopt;
            y -= steps * interval;
            if (y < first) return std::nullopt;
            if (const auto found = latest_in_year(y, limit)) return found;
            y -= interval;
        }
        return std::nullopt;
    }

    // The wall-clock time of the `count`-th occurrence, the start counting as the first;
    // nothing when the rule stops before. The start's year is walked day by day (its days
    // before the start do not count); after it, whole rounds of the cycle's places the
    // interval steps through are counted at once by the days their years' kinds hold,
    // and the last round year by year: at most two rounds of 400 steps.
    std::optional<Seconds> counted_end(int count) const {
        std::size_t seen = 1;
        const auto wanted = static_cast<std::size_t>(std::max(count, 1));
        if (seen >= wanted) return start;
        std::optional<Seconds> end;
        const auto walk = [&](int y) {
            each_day(y, 12, false, [&](const std::chrono::year_month_day& date) {
                const Seconds wall = std::chrono::sys_days(date) + time_of_day();
                if (wall <= start || ++seen < wanted) return false;
                end = wall;
                return true;
            });
        };
        walk(start_year());
        if (end) return end;
        const int first = start_year() + interval;
        if (first > 9999) return std::nullopt;
        const std::size_t length = places_in_round();
        std::size_t round = 0;
        if (length == kCalendarCycleYears) {
            // A round through every place of the cycle holds each kind of year as often as
            // the cycle does.
            for (std::size_t kind = 0; kind < kYearKinds; ++kind)
                round += kKindsInCycle[kind] * days_in_kind[kind];
        } else {
            for (std::size_t place = cycle_place(first) % (kCalendarCycleYears / length);
                 place < kCalendarCycleYears; place += kCalendarCycleYears / length)
                round += days_in(place);
        }
        if (round == 0) return std::nullopt;
        // Whole rounds that end before the wanted day.
        const std::size_t rounds = (wanted - seen - 1) / round;
        const long long skipped = static_cast<long long>(rounds) * static_cast<long long>(length) * interval;
        if (first + skipped > 9999) return std::nullopt;
        seen += rounds * round;
        int y = first + static_cast<int>(skipped);
        for (std::size_t place = cycle_place(y); y <= 9999; place = next_place(place), y += interval) {
            const std::size_t here = days_in(place);
            if (seen + here < wanted) {
                seen += here;
                continue;
            }
            walk(y);
            return end;
        }
        return std::nullopt;
    }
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

// Whether `text` starts with `lower` (written in lower case), its letters in any case.
bool starts_with_any_case(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (ascii_lower(text[i]) != lower[i]) return false;
    return true;
}

bool equals_any_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && starts_with_any_case(text, lower);
}

// Whether the (trimmed) line sets the property `name`, written in lower case.
bool names_property(std::string_view line, std::string_view name) {
    return starts_with_any_case(line, name) && line.size() > name.size() &&
           (line[name.size()] == ':' || line[name.size()] == ';');
}

// One STANDARD or DAYLIGHT block of a definition, its values as its lines write them.
struct ObservanceText {
    std::optional<std::string_view> start; // the block's first DTSTART, TZOFFSETFROM, TZOFFSETTO
    std::optional<std::string_view> from;
    std::optional<std::string_view> to;
    std::vector<std::string_view> dates; // each RDATE's list of values
    std::vector<std::string_view> rules; // each RRULE
    bool exceptions = false;             // an EXDATE or EXRULE
};

// The blocks of a definition's lines (from its BEGIN to its END), the standard ones first
// and then the daylight ones, each kind in file order; nothing when a line inside is no
// content line (it has no value) or a block is left open. Components nested in the
// definition or in a block are passed over. The lines are cut here, and only the values
// the zone uses are handed to the calendar library's readers: its parse of a whole
// definition cost several times a refresh of the same bytes.
std::optional<std::vector<ObservanceText>> observances_of(std::span<const std::string_view> block) {
    std::vector<ObservanceText> standard;
    std::vector<ObservanceText> daylight;
    ObservanceText* open = nullptr;
    std::size_t nested = 0;
    for (std::size_t i = 1; i + 1 < block.size(); ++i) {
        const std::string_view line = block[i];
        const std::string_view trimmed = trim_unicode_whitespace(line);
        if (trimmed.empty()) continue;
        if (starts_with_any_case(trimmed, "begin:")) {
            const bool is_standard = equals_any_case(trimmed, "begin:standard");
            if (open == nullptr && nested == 0 &&
                (is_standard || equals_any_case(trimmed, "begin:daylight"))) {
                open = &(is_standard ? standard : daylight).emplace_back();
            } else {
                ++nested;
            }
            continue;
        }
        if (starts_with_any_case(trimmed, "end:")) {
            if (nested > 0) {
                --nested;
            } else if (open != nullptr) {
                open = nullptr;
            } else {
                return std::nullopt;
            }
            continue;
        }
        if (line.find(':') == std::string_view::npos) return std::nullopt;
        if (open == nullptr || nested > 0) continue;
        const std::string_view value = line_value(line);
        if (names_property(trimmed, "dtstart")) {
            if (!open->start) open->start = value;
        } else if (names_property(trimmed, "tzoffsetfrom")) {
            if (!open->from) open->from = value;
        } else if (names_property(trimmed, "tzoffsetto")) {
            if (!open->to) open->to = value;
        } else if (names_property(trimmed, "rdate")) {
            open->dates.push_back(value);
        } else if (names_property(trimmed, "rrule")) {
            open->rules.push_back(value);
        } else if (names_property(trimmed, "exdate") || names_property(trimmed, "exrule")) {
            open->exceptions = true;
        }
    }
    if (open != nullptr || nested > 0) return std::nullopt;
    standard.insert(standard.end(), std::make_move_iterator(daylight.begin()),
                    std::make_move_iterator(daylight.end()));
    return standard;
}

// A date or date-time value as the calendar library reads it (a null time when it is
// neither).
icaltimetype time_value(std::string_view text) {
    return icaltime_from_string(std::string(trim_unicode_whitespace(text)).c_str());
}

// An offset written as `is_utc_offset_text` takes it.
seconds offset_value(std::string_view written) {
    const std::string_view text = trim_unicode_whitespace(written);
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const seconds size =
        std::chrono::hours(two(1)) + std::chrono::minutes(two(3)) + seconds(text.size() == 7 ? two(5) : 0);
    return text[0] == '-' ? -size : size;
}

// A change the definition lists as it stands: an observance's DTSTART or an RDATE.
struct ListedChange {
    Seconds at; // the moment, UTC
    seconds from{0};
    seconds to{0};
};

// A change near a wall-clock time, from the list or a rule. Of changes at the same
// moment the later one in `rank` holds, as in `offset_at`: the listed ones in file
// order, then the rules in theirs.
struct NearChange {
    Seconds at;
    std::size_t rank = 0;
    seconds to{0};
};

bool comes_before(const NearChange& a, const NearChange& b) {
    return a.at != b.at ? a.at < b.at : a.rank < b.rank;
}

// A zone a calendar file defines, worked out by its own rules. The work for one moment is
// bounded by the definition's size alone: the changes it lists are searched, and each
// rule is asked for its latest change before the moment directly, never expanded from
// its start.
class DefinedZone {
public:
    seconds offset_at(Seconds moment) const {
        std::optional<std::pair<Seconds, seconds>> latest;
        const auto later = std::upper_bound(listed_.begin(), listed_.end(), moment, listed_after);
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

    // The moment a wall-clock time names. Every change within a day of it is found, so
    // the periods between them, each at one offset, are known however close they lie. A
    // period holds a reading when the wall time read at its offset falls within it; the
    // earliest reading is the first occurrence of a repeated time. A time no period holds
    // is skipped by a change, and is read with the offset in force before that change.
    Seconds moment_of(Seconds wall) const {
        const Seconds low = wall - kMostOffset;
        const Seconds high = wall + kMostOffset;
        const std::vector<NearChange> changes = changes_within(low, high);
        seconds offset = offset_at(low);
        Seconds period_start = low;
        std::optional<Seconds> skipped;
        for (std::size_t i = 0;;) {
            const Seconds period_end = i < changes.size() ? changes[i].at : high + seconds(1);
            const Seconds reading = wall - offset;
            if (reading >= period_start && reading < period_end) return reading;
            if (i == changes.size()) break;
            const seconds before = offset;
            while (i < changes.size() && changes[i].at == period_end)
                offset = changes[i++].to;
            if (!skipped && wall >= period_end + before && wall < period_end + offset)
                skipped = wall - before;
            period_start = period_end;
        }
        // Every wall time has a reading or lies in a change's gap; the offset at the
        // window's start is only a guard.
        return skipped.value_or(wall - offset_at(low));
    }

    // Nothing when the definition is not one this reader takes whole.
    static std::optional<DefinedZone> read(std::span<const std::string_view> block) {
        const auto observances = observances_of(block);
        if (!observances || observances->empty() || observances->size() > kMostObservances)
            return std::nullopt;
        DefinedZone zone;
        // Every rule is asked for its changes at every moment: a definition has at most
        // as many as it may have blocks.
        std::size_t rules = 0;
        for (const ObservanceText& observance : *observances)
            rules += observance.rules.size();
        if (rules > kMostObservances) return std::nullopt;
        zone.rules_.reserve(rules);
        for (const ObservanceText& observance : *observances) {
            if (!zone.add_observance(observance)) return std::nullopt;
        }
        if (zone.listed_.size() > kMostListedChanges) return std::nullopt;
        // Of changes at the same moment the last one the file lists holds.
        std::stable_sort(zone.listed_.begin(), zone.listed_.end(),
                         [](const ListedChange& a, const ListedChange& b) { return a.at < b.at; });
        return zone;
    }

private:
    static bool listed_after(Seconds at, const ListedChange& change) { return at < change.at; }

    // The changes with moments in (`low`, `high`], in order: the listed ones found by
    // search, and each rule's asked for from `high` back (a rule names at most one change
    // a day, so at most three).
    std::vector<NearChange> changes_within(Seconds low, Seconds high) const {
        std::vector<NearChange> changes;
        const auto first = std::upper_bound(listed_.begin(), listed_.end(), low, listed_after);
        const auto last = std::upper_bound(first, listed_.end(), high, listed_after);
        for (auto change = first; change != last; ++change)
            changes.push_back({change->at, static_cast<std::size_t>(change - listed_.begin()), change->to});
        const auto listed_count = static_cast<std::ptrdiff_t>(changes.size());
        for (std::size_t i = 0; i < rules_.size(); ++i) {
            const ChangeRule& rule = rules_[i];
            for (Seconds at = high;;) {
                const auto wall = rule.latest_at_or_before(at);
                if (!wall || *wall - rule.from <= low) break;
                changes.push_back({*wall - rule.from, listed_.size() + i, rule.to});
                at = *wall - rule.from - seconds(1);
            }
        }
        std::sort(changes.begin() + listed_count, changes.end(), comes_before);
        std::inplace_merge(changes.begin(), changes.begin() + listed_count, changes.end(), comes_before);
        return changes;
    }

    bool add_observance(const ObservanceText& part) {
        if (!part.start || !part.from || !part.to || part.exceptions) return false;
        const icaltimetype start = time_value(*part.start);
        if (!is_readable_time(start)) return false;
        const seconds from = offset_value(*part.from);
        const seconds to = offset_value(*part.to);
        // A start the file writes in UTC (the format wants a wall-clock time) is moved
        // into the offset it starts from, so its rules' days are days of the zone.
        const Seconds start_wall = is_utc_time(start) ? wall_of(start) + from : wall_of(start);
        listed_.push_back({start_wall - from, from, to});
        for (const std::string_view dates : part.dates) {
            // A list of dates, date-times or periods, a period by its start.
            for (std::size_t at = 0; at <= dates.size();) {
                const std::size_t comma = std::min(dates.find(',', at), dates.size());
                const std::string_view value = dates.substr(at, comma - at);
                at = comma + 1;
                const icaltimetype time = time_value(value.substr(0, value.find('/')));
                if (!is_readable_time(time) || listed_.size() == kMostListedChanges) return false;
                // A date alone changes at the start's time of day.
                Seconds wall = wall_of(time);
                if (time.is_date != 0) wall += start_wall - std::chrono::floor<days>(start_wall);
                listed_.push_back({is_utc_time(time) ? wall : wall - from, from, to});
            }
        }
        for (const std::string_view text : part.rules) {
            icalrecurrencetype rule = icalrecurrencetype_from_string(std::string(text).c_str());
            // A calendar scale of its own is no zone's; the library hands over its name.
            const bool own_scale = rule.rscale != nullptr;
            icalmemory_free_buffer(rule.rscale);
            rule.rscale = nullptr;
            // Built where it is kept: its tables of years are not small.
            if (own_scale || !read_rule(rule, start_wall, from, to, rules_.emplace_back())) return false;
        }
        return true;
    }

    // A zone's offset changes once or twice a year, on a day named by a month and a
    // weekday or days of the month ("the last Sunday of March", "the Friday before April
    // 2"); a rule of another shape is no zone's, and its definition is not read.
    static bool read_rule(const icalrecurrencetype& rule, Seconds start_wall, seconds from, seconds to,
                          ChangeRule& change) {
        const std::chrono::hh_mm_ss start_time{start_wall - std::chrono::floor<days>(start_wall)};
        const bool zone_shape =
            rule.freq == ICAL_YEARLY_RECURRENCE && rule.interval >= 1 &&
            repeats_only(rule.by_second, static_cast<int>(start_time.seconds().count())) &&
            repeats_only(rule.by_minute, static_cast<int>(start_time.minutes().count())) &&
            repeats_only(rule.by_hour, static_cast<int>(start_time.hours().count())) &&
            listed(rule.by_year_day) == 0 && listed(rule.by_week_no) == 0 && listed(rule.by_set_pos) == 0 &&
            listed(rule.by_month) <= 1 && listed(rule.by_day) <= 1 &&
            listed(rule.by_month_day) <= kMostChangeDaysOfMonth && rule.count <= kMostCountedChanges &&
            !(rule.count > 0 && !icaltime_is_null_time(rule.until));
        if (!zone_shape) return false;
        change.start = start_wall;
        const std::chrono::year_month_day start_date{std::chrono::floor<days>(start_wall)};
        change.start_month = static_cast<unsigned>(start_date.month());
        change.start_day = static_cast<unsigned>(start_date.day());
        change.from = from;
        change.to = to;
        change.interval = rule.interval;
        if (listed(rule.by_month) == 1) {
            if (icalrecurrencetype_month_is_leap(rule.by_month[0]) != 0) return false;
            const int month = icalrecurrencetype_month_month(rule.by_month[0]);
            if (month < 1 || month > 12) return false;
            change.month = static_cast<unsigned>(month);
        }
        if (listed(rule.by_day) == 1) {
            change.weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[0])) - 1;
            change.ordinal = icalrecurrencetype_day_position(rule.by_day[0]);
            if (change.weekday < 0 || change.weekday > 6) return false;
        }
        for (std::size_t i = 0; i < listed(rule.by_month_day); ++i) {
            const int day = rule.by_month_day[i];
            if (day == 0 || day < -31 || day > 31) return false;
            change.month_days.push_back(day);
        }
        // A weekday's place beside days of the month has no single reading.
        if (change.ordinal != 0 && !change.month_days.empty()) return false;
        if (!icaltime_is_null_time(rule.until)) {
            if (!is_readable_time(rule.until)) return false;
            Seconds until = wall_of(rule.until);
            if (rule.until.is_date != 0) until += std::chrono::hours(24) - seconds(1);
            // A UTC end is read in the offset the rule's changes are written in.
            if (is_utc_time(rule.until)) until += from;
            change.until = until;
        }
        change.index_years();
        if (rule.count > 0) change.until = change.counted_end(rule.count);
        return true;
    }

    std::vector<ListedChange> listed_;
    std::vector<ChangeRule> rules_;
};

// A zone of either kind: the database's, read by the zone reader, or one the file
// defines.
using Zone = std::variant<absl::TimeZone, DefinedZone>;

Seconds moment_of(const DefinedZone& zone, Seconds wall) {
    return zone.moment_of(wall);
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
    // The file's definitions by their first block's name: the block's lines (from its
    // BEGIN to its END), or nothing when its offsets are not written as offsets. Each is
    // read only when its name is asked for, so a file pays for the definitions its
    // events use.
    std::optional<std::map<std::string, std::optional<std::span<const std::string_view>>, std::less<>>>
        defined;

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
        if (!defined) defined = definitions();
        const auto found = defined->find(tzid);
        if (found == defined->end() || !found->second) return std::nullopt;
        return DefinedZone::read(*found->second);
    }

    std::map<std::string, std::optional<std::span<const std::string_view>>, std::less<>> definitions() const {
        std::map<std::string, std::optional<std::span<const std::string_view>>, std::less<>> found;
        constexpr std::size_t kOutside = SIZE_MAX;
        std::size_t begin = kOutside;
        std::optional<std::string> name;
        bool offsets_written_right = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            const std::string_view trimmed = trim_unicode_whitespace(line);
            if (equals_any_case(trimmed, "begin:vtimezone")) {
                begin = i;
                name.reset();
                offsets_written_right = true;
            }
            if (begin == kOutside) continue;
            // The definition's name as the events' TZID parameters are read: its value
            // is a text, so with its escapes undone ("Bangkok\, Hanoi" names the zone
            // a parameter writes "Bangkok, Hanoi"), trimmed.
            if (!name && names_property(trimmed, "tzid"))
                name = std::string(trim_unicode_whitespace(calendar_text(line_value(line))));
            // A definition with an offset that is not written as one is not read.
            if (names_property(trimmed, "tzoffsetfrom") || names_property(trimmed, "tzoffsetto"))
                offsets_written_right =
                    offsets_written_right && is_utc_offset_text(trim_unicode_whitespace(line_value(line)));
            if (!equals_any_case(trimmed, "end:vtimezone")) continue;
            std::optional<std::span<const std::string_view>> block = lines.subspan(begin, i + 1 - begin);
            begin = kOutside;
            if (!name || name->empty()) continue;
            if (!offsets_written_right) block.reset();
            found.try_emplace(std::move(*name), block);
        }
        return found;
    }
};

CalendarZones::CalendarZones(std::span<const std::string_view> lines) : impl_(std::make_unique<Impl>()) {
    impl_->lines = lines;
}

CalendarZones::~CalendarZones() = default;

std::string calendar_text(std::string_view escaped) {
    std::string text;
    text.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char next = i + 1 < escaped.size() ? escaped[i + 1] : '\0';
        if (escaped[i] != '\\' ||
            (next != '\\' && next != ',' && next != ';' && next != 'n' && next != 'N')) {
            text.push_back(escaped[i]);
            continue;
        }
        text.push_back(next == 'n' || next == 'N' ? '\n' : next);
        ++i;
    }
    return text;
}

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
