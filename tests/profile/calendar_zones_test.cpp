// Zoned wall-clock times of the computer's zone database against the zone files' own
// reading: a table of times the database's history makes hard (changes moved by a
// government at short notice, rules of the zone files' closing line past their last
// transition, skipped and repeated hours), and a differential against Python's zoneinfo
// (tests/profile/zoneinfo_reference.py) over every name of the database.
#include <fstream>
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

TEST(CalendarZones, ReadsDatabaseZonesAsTheirFilesDo) {
    struct Case {
        const char* zone;
        const char* local;
        const char* utc;
    };
    const Case cases[] = {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local);
        EXPECT_EQ(zones.utc_of(c.zone, local_time(c.local)).value_or("none"), c.utc);
    }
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
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find("\r\n", start);
            lines.push_back(std::string_view(text).substr(start, end - start));
            start = end + 2;
        }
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

} // namespace
} // namespace selka
