// Zoned wall-clock times of the computer's zone database against the zone files' own
// reading: a table of times the database's history makes hard (changes moved by a
// government at short notice, rules of the zone files' closing line past their last
// transition, skipped and repeated hours), and a differential against Python's zoneinfo
// (tests/profile/zoneinfo_reference.py) over every name of the database.
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "profile/calendar_zones.hpp"
#include "profile/python_reference.hpp"
#include "profile/source_parsers.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// "YYYYMMDDTHHMMSS" as the calendar writes a local time; the tables hold only good ones.
CalendarLocalTime local_time(std::string_view text) {
    return ical_local_time(text).value_or(CalendarLocalTime{});
}

// A definition's text cut into its lines, as the parser hands them over.
std::vector<std::string_view> lines_of(const std::string& text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A wall-clock time in a zone and the moment it names.
struct ZonedCase {
    const char* zone;
    const char* local;
    const char* utc;
};

void expect_moments(CalendarZones& zones, std::span<const ZonedCase> cases) {
    for (const ZonedCase& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local);
        EXPECT_EQ(zones.utc_of(c.zone, local_time(c.local)).value_or("none"), c.utc);
    }
}

TEST(CalendarZones, ReadsDatabaseZonesAsTheirFilesDo) {
    const ZonedCase cases[] = {
        {"Africa/Cairo", "19740107T120000", "1974-01-07T10:00:00Z"},
        {"Pacific/Easter", "20210115T120000", "2021-01-15T17:00:00Z"},
        // The second of the two 01:30s is the zone library's; the calendar format takes
        // the first.
        {"Asia/Jerusalem", "20161030T013000", "2016-10-29T22:30:00Z"},
        // A time the change of 1 April 1983 skips takes the offset before the change.
        {"Europe/Moscow", "19830401T003000", "1983-03-31T21:30:00Z"},
        // Summer time past the file's last transition comes from its closing rule.
        {"America/St_Johns", "20380715T120000", "2038-07-15T14:30:00Z"},
        {"America/St_Johns", "21000715T120000", "2100-07-15T14:30:00Z"},
        {"Asia/Tehran", "20190701T120000", "2019-07-01T07:30:00Z"},
        {"Asia/Damascus", "19960115T120000", "1996-01-15T10:00:00Z"},
        {"Europe/London", "19780115T120000", "1978-01-15T12:00:00Z"},
        {"Asia/Shanghai", "19880115T120000", "1988-01-15T04:00:00Z"},
        {"America/Sao_Paulo", "20140715T120000", "2014-07-15T15:00:00Z"},
        {"America/Asuncion", "19770115T120000", "1977-01-15T15:00:00Z"},
        {"Pacific/Fiji", "20120115T120000", "2012-01-14T23:00:00Z"},
        {"Asia/Gaza", "20170330T120000", "2017-03-30T09:00:00Z"},
        // A Windows name goes through the Unicode library's table into the database.
        {"Newfoundland Standard Time", "20380715T120000", "2038-07-15T14:30:00Z"},
    };
    CalendarZones zones({});
    expect_moments(zones, cases);
}

TEST(CalendarZones, AgreesWithZoneinfoOverTheWholeDatabase) {
    test::TempDir dir("selka-zoneinfo");
    const auto expected = dir.path() / "expected.txt";
    auto child = ChildProcess::spawn(
        test::python_reference("zoneinfo_reference.py", expected.string(), ChildStdio::inherit()));
    ASSERT_TRUE(child) << "python3 could not be started";
    const auto exit = child->wait();
    ASSERT_TRUE(exit && exit->kind == ChildExit::Kind::Exited && exit->value == 0) << "the reference failed";

    std::ifstream lines(expected);
    CalendarZones zones({});
    std::size_t read = 0;
    std::size_t differing = 0;
    std::ostringstream first_differences;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string zone, local, utc;
        fields >> zone >> local >> utc;
        ++read;
        const std::string ours = zones.utc_of(zone, local_time(local)).value_or("none");
        if (ours == utc) continue;
        if (++differing <= 20)
            first_differences << zone << " " << local << ": " << ours << ", zoneinfo " << utc << "\n";
    }
    // Every name, two noons a year for 91 years, and the changes.
    EXPECT_GT(read, 500U * 182U);
    EXPECT_EQ(differing, 0U) << first_differences.str();
}

// A definition of the kind mail programs write, its rules running from 1601, against the
// database's zone whose closing rule says the same: every year's changes must agree, from
// the zone files' last transition to the year 9999.
TEST(CalendarZones, ReadsAFileDefinitionsRulesForCenturiesAsTheDatabaseDoes) {
    struct Rules {
        const char* database;
        const char* standard; // month;BYDAY, the time of the change, TZOFFSETFROM, TZOFFSETTO
        const char* daylight;
    };
    const Rules zones[] = {
        {"America/New_York",
         "11;BYDAY=1SU\r\nDTSTART:16011104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500",
         "3;BYDAY=2SU\r\nDTSTART:16010311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400"},
        {"Europe/Berlin",
         "10;BYDAY=-1SU\r\nDTSTART:16011028T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100",
         "3;BYDAY=-1SU\r\nDTSTART:16010325T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200"},
        {"Australia/Sydney",
         "4;BYDAY=1SU\r\nDTSTART:16010401T030000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1000",
         "10;BYDAY=1SU\r\nDTSTART:16011007T020000\r\nTZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100"},
        {"America/St_Johns",
         "11;BYDAY=1SU\r\nDTSTART:16011104T020000\r\nTZOFFSETFROM:-0230\r\nTZOFFSETTO:-0330",
         "3;BYDAY=2SU\r\nDTSTART:16010311T020000\r\nTZOFFSETFROM:-0330\r\nTZOFFSETTO:-0230"},
    };
    for (const Rules& zone : zones) {
        SCOPED_TRACE(zone.database);
        const std::string text =
            std::string("BEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\nRRULE:FREQ=YEARLY;BYMONTH=") +
            zone.standard +
            "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nRRULE:FREQ=YEARLY;BYMONTH=" + zone.daylight +
            "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
        const std::vector<std::string_view> lines = lines_of(text);
        CalendarZones own(lines);
        CalendarZones database({});
        std::size_t differing = 0;
        std::ostringstream first_differences;
        // Every Sunday of the months that change, in the hours around the changes, and
        // two noons, in years spread from 2038 to 9999.
        for (int year = 2038; year <= 9999; year += 13) {
            std::vector<CalendarLocalTime> times = {{year, 1, 15, 12, 0, 0}, {year, 7, 15, 12, 0, 0}};
            for (const unsigned month : {3U, 4U, 10U, 11U}) {
                const std::chrono::year_month first{std::chrono::year(year), std::chrono::month(month)};
                for (unsigned day = 1; day <= 31; ++day) {
                    const std::chrono::year_month_day date = first / std::chrono::day(day);
                    if (!date.ok() ||
                        std::chrono::weekday(std::chrono::sys_days(date)) != std::chrono::Sunday)
                        continue;
                    for (const int hour : {0, 1, 2, 3})
                        times.push_back({year, month, day, hour, 30, 0});
                }
            }
            for (const CalendarLocalTime& time : times) {
                const std::string ours = own.utc_of("Own", time).value_or("none");
                const std::string theirs = database.utc_of(zone.database, time).value_or("none");
                if (ours == theirs) continue;
                if (++differing <= 10)
                    first_differences << time.year << "-" << time.month << "-" << time.day << " " << time.hour
                                      << ":30: " << ours << ", the database " << theirs << "\n";
            }
        }
        EXPECT_EQ(differing, 0U) << first_differences.str();
    }
}

// Definitions whose changes lie a day, a few hours or a weekday apart, each time read as
// the rules say when written out by hand: the offset in force at the wall time, the one
// before the change for a time a change skips, the first occurrence of a repeated time.
TEST(CalendarZones, ReadsChangesCloseTogetherAsTheirRulesSay) {
    const std::string text =
        // +0100 all year, but +0200 for one day: from 2024-03-30 02:00 (01:00Z) to
        // 2024-03-31 02:00 of summer time (00:00Z).
        "BEGIN:VTIMEZONE\r\nTZID:A Day\r\nBEGIN:STANDARD\r\nDTSTART:20240101T000000\r\n"
        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
        "DTSTART:20240330T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20240331T020000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "END:STANDARD\r\nEND:VTIMEZONE\r\n"
        // UTC, but +0300 for two hours: from 01:00Z to 03:00Z on 2024-06-01. Wall times
        // 01:00-03:00 are skipped, 03:00-04:00 occur once (after the change back),
        // 04:00-06:00 twice.
        "BEGIN:VTIMEZONE\r\nTZID:Two Hours\r\nBEGIN:STANDARD\r\nDTSTART:20240101T000000\r\n"
        "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
        "DTSTART:20240601T010000\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0300\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20240601T060000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0000\r\n"
        "END:STANDARD\r\nEND:VTIMEZONE\r\n"
        // Weekly rules: +0100 from every Sunday 02:00, back to +0000 every Monday 02:00
        // of summer time (01:00Z).
        "BEGIN:VTIMEZONE\r\nTZID:Sundays\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240107T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=SU\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:20240108T020000\r\nRRULE:FREQ=YEARLY;BYDAY=MO\r\n"
        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    const ZonedCase cases[] = {
        {"A Day", "20240330T013000", "2024-03-30T00:30:00Z"},
        {"A Day", "20240330T023000", "2024-03-30T01:30:00Z"}, // skipped: read at +0100
        {"A Day", "20240330T120000", "2024-03-30T10:00:00Z"},
        {"A Day", "20240330T235959", "2024-03-30T21:59:59Z"},
        {"A Day", "20240331T013000", "2024-03-30T23:30:00Z"}, // repeated: the first
        {"A Day", "20240331T030000", "2024-03-31T02:00:00Z"},
        {"Two Hours", "20240601T003000", "2024-06-01T00:30:00Z"},
        {"Two Hours", "20240601T020000", "2024-06-01T02:00:00Z"}, // skipped: read at +0000
        {"Two Hours", "20240601T033000", "2024-06-01T03:30:00Z"},
        {"Two Hours", "20240601T050000", "2024-06-01T02:00:00Z"}, // repeated: the first
        {"Two Hours", "20240601T070000", "2024-06-01T07:00:00Z"},
        {"Sundays", "20240505T013000", "2024-05-05T01:30:00Z"},
        {"Sundays", "20240505T023000", "2024-05-05T02:30:00Z"}, // skipped: read at +0000
        {"Sundays", "20240505T120000", "2024-05-05T11:00:00Z"},
        {"Sundays", "20240506T013000", "2024-05-06T00:30:00Z"}, // repeated: the first
        {"Sundays", "20240506T120000", "2024-05-06T12:00:00Z"},
        {"Sundays", "20261227T120000", "2026-12-27T11:00:00Z"},
    };
    const std::vector<std::string_view> lines = lines_of(text);
    CalendarZones zones(lines);
    expect_moments(zones, cases);
}

// A definition's name is a text: its escapes are undone before it is compared with the
// name an event's TZID parameter gives, quoted or bare, both trimmed.
TEST(CalendarZones, FindsADefinitionNamedWithTheFormatsEscapes) {
    struct Case {
        const char* definition; // as the TZID line writes it
        const char* parameter;  // as the event's parameter reads
    };
    const Case cases[] = {
        {"(UTC+07:00) Bangkok\\, Hanoi\\, Jakarta", "(UTC+07:00) Bangkok, Hanoi, Jakarta"},
        {"Semi\\;colon", "Semi;colon"},
        {"Back\\\\slash", "Back\\slash"},
        {" Padded\\, name ", "Padded, name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        const std::string text = std::string("BEGIN:VTIMEZONE\r\nTZID:") + c.definition +
                                 "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0700\r\n"
                                 "TZOFFSETTO:+0700\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
        const std::vector<std::string_view> lines = lines_of(text);
        CalendarZones zones(lines);
        EXPECT_EQ(zones.utc_of(c.parameter, local_time("20190430T090000")).value_or("none"),
                  "2019-04-30T02:00:00Z");
    }
    EXPECT_EQ(calendar_text("a\\,b\\;c\\\\d\\ne\\Nf\\g\\"), "a,b;c\\d\ne\nf\\g\\");
}

} // namespace
} // namespace selka
