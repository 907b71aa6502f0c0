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

} // namespace
} // namespace selka
