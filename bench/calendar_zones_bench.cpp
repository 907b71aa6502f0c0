// A refresh of calendars whose own zone definitions are built to make their moments
// costly, each beside its twin: the same file with its events' times written in UTC,
// so that only the zones' work differs.
//   - 100 yearly observances from the year 0001 and one event in 9999 (about 15 KB): a
//     reader expanding each rule from its start works out a million changes;
//   - one zone from 1601, as a mail program writes every zone, and 4,000 events in
//     successive years from 2038: expanding from the start again for each later year
//     grows with the square of the years;
//   - both at once: the 100 rules from the year 0001 and 4,000 events in successive
//     years, where every moment asks each of the 100 rules for its latest change.
//   - 100 yearly observances from the year 0001 naming the 53rd Monday (… Sunday) from
//     the year's end, which most years lack, every first, second or third year, and
//     1,990 events: a rule looked up year by year walks centuries for each moment;
//   - the same zone in a file of 13,001 events (1.8 MB; one file may be 2 MiB), of which
//     the refresh keeps 2,000;
//   - a folder of eight such files (14 MB; one refresh reads up to 16 MiB);
//   - a folder of eight files of definitions of 100 such observances each ending after
//     a COUNT of 1,000, each named by one event.
// A definition's rules are asked for their latest change before a moment directly, a
// rule's years holding its days are found once per rule, and no time is worked out for
// an event past the refresh's fact limit, so the zoned file costs a small multiple of
// its twin.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/json_full.hpp"
#include "profile/refresh_context.hpp"
#include "profile/source_scan.hpp"
#include "profile/source_selection.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr int kObservances = 100;
constexpr int kSuccessiveYears = 4'000;
constexpr int kFirstEventYear = 2'038;
constexpr double kTargetRatio = 5.0;
constexpr int kRareDayEvents = 1'990;
constexpr int kFullFileEvents = 13'001;
constexpr int kFolderFiles = 8;
constexpr int kCountedRuleEnd = 1'000;
constexpr std::size_t kDefinitionsPerFile = 135;

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "calendar_zones_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string calendar(const std::string& zones, const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + zones + events + "END:VCALENDAR\r\n";
}

std::string event(int number, const std::string& start, const std::string& end) {
    return fmt::format("BEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:Event {}\r\nDTSTART{}\r\nDTEND{}\r\nEND:VEVENT\r\n",
                       number, number, start, end);
}

// 100 observances, each a yearly change from the year 0001 on a day of its own.
std::string hundred_observances() {
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Many Rules\r\n";
    for (int i = 0; i < kObservances; ++i) {
        const char* kind = i % 2 == 0 ? "STANDARD" : "DAYLIGHT";
        const int month = 1 + i % 12;
        zone += fmt::format("BEGIN:{0}\r\nDTSTART:0001{1:02}01T020000\r\nRRULE:FREQ=YEARLY;BYMONTH={1};"
                            "BYDAY={2}SU\r\nTZOFFSETFROM:{3}\r\nTZOFFSETTO:{4}\r\nEND:{0}\r\n",
                            kind, month, 1 + i / 12 % 4, i % 2 == 0 ? "+0200" : "+0100",
                            i % 2 == 0 ? "+0100" : "+0200");
    }
    return zone + "END:VTIMEZONE\r\n";
}

// 100 observances from the year 0001, each yearly on the 53rd of a weekday counted from
// the year's end (a day about one year in six holds), every first, second or third year;
// with `count`, each ends after that many changes.
std::string rare_day_observances(const std::string& tzid, int count) {
    static constexpr const char* kWeekdays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
    for (int i = 0; i < kObservances; ++i) {
        const char* kind = i % 2 == 0 ? "STANDARD" : "DAYLIGHT";
        zone +=
            fmt::format("BEGIN:{0}\r\nDTSTART:00010101T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-53{1};"
                        "INTERVAL={2}{3}\r\nTZOFFSETFROM:{4}\r\nTZOFFSETTO:{5}\r\nEND:{0}\r\n",
                        kind, kWeekdays[i % 7], 1 + i % 3, count > 0 ? fmt::format(";COUNT={}", count) : "",
                        i % 2 == 0 ? "+0200" : "+0100", i % 2 == 0 ? "+0100" : "+0200");
    }
    return zone + "END:VTIMEZONE\r\n";
}

// `count` events on successive days from 2038, zoned in `tzid` or, with no name, in UTC.
std::string events_on_days(int count, const std::string& tzid) {
    std::string events;
    for (int i = 0; i < count; ++i) {
        const std::chrono::year_month_day day{
            std::chrono::sys_days{std::chrono::year(kFirstEventYear) / 1 / 1} + std::chrono::days(i)};
        const std::string date =
            fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                        static_cast<unsigned>(day.day()));
        if (tzid.empty()) {
            events += event(i, ":" + date + "T090000Z", ":" + date + "T100000Z");
        } else {
            events +=
                event(i, ";TZID=" + tzid + ":" + date + "T090000", ";TZID=" + tzid + ":" + date + "T100000");
        }
    }
    return events;
}

// Definitions of the rare-day observances, each ending after 1,000 changes and named by
// one event, zoned or in UTC.
std::string counted_definitions(int file, bool zoned) {
    std::string zones;
    std::string events;
    for (std::size_t i = 0; i < kDefinitionsPerFile; ++i) {
        const std::string tzid = fmt::format("Counted {}-{}", file, i);
        zones += rare_day_observances(tzid, kCountedRuleEnd);
        const int number = static_cast<int>(i);
        events +=
            zoned ? event(number, ";TZID=" + tzid + ":20260701T090000", ";TZID=" + tzid + ":20260701T100000")
                  : event(number, ":20260701T090000Z", ":20260701T100000Z");
    }
    return calendar(zones, events);
}

std::string zone_from_1601() {
    return "BEGIN:VTIMEZONE\r\nTZID:Since 1601\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
           "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;"
           "BYMONTH=3\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

// The events of a file, zoned in `tzid` or, with no name, in UTC.
std::string events_in_years(int first, int count, const std::string& tzid) {
    std::string events;
    for (int i = 0; i < count; ++i) {
        const int year = first + i;
        if (tzid.empty()) {
            events += event(i, fmt::format(":{}0701T090000Z", year), fmt::format(":{}1231T230000Z", year));
        } else {
            events += event(i, fmt::format(";TZID={}:{}0701T090000", tzid, year),
                            fmt::format(";TZID={}:{}1231T230000", tzid, year));
        }
    }
    return events;
}

struct Calendars {
    test::TempDir temp{"selka-bench"};
    fs::path many_rules =
        write("many-rules.ics", calendar(hundred_observances(), events_in_years(9'999, 1, "Many Rules")));
    fs::path many_rules_utc =
        write("many-rules-utc.ics", calendar(hundred_observances(), events_in_years(9'999, 1, "")));
    fs::path since_1601 =
        write("since-1601.ics",
              calendar(zone_from_1601(), events_in_years(kFirstEventYear, kSuccessiveYears, "Since 1601")));
    fs::path many_rules_many_years = write(
        "many-rules-many-years.ics",
        calendar(hundred_observances(), events_in_years(kFirstEventYear, kSuccessiveYears, "Many Rules")));
    fs::path many_rules_many_years_utc =
        write("many-rules-many-years-utc.ics",
              calendar(hundred_observances(), events_in_years(kFirstEventYear, kSuccessiveYears, "")));
    fs::path since_1601_utc =
        write("since-1601-utc.ics",
              calendar(zone_from_1601(), events_in_years(kFirstEventYear, kSuccessiveYears, "")));
    fs::path rare_days = write("rare-days.ics", calendar(rare_day_observances("Rare Days", 0),
                                                         events_on_days(kRareDayEvents, "Rare Days")));
    fs::path rare_days_utc = write("rare-days-utc.ics", calendar(rare_day_observances("Rare Days", 0),
                                                                 events_on_days(kRareDayEvents, "")));
    fs::path full_file = write("full.ics", full_file_text(true));
    fs::path full_file_utc = write("full-utc.ics", full_file_text(false));
    fs::path full_folder = folder("full-folder", [](int) { return full_file_text(true); });
    fs::path full_folder_utc = folder("full-folder-utc", [](int) { return full_file_text(false); });
    fs::path counted_folder = folder("counted", [](int file) { return counted_definitions(file, true); });
    fs::path counted_folder_utc =
        folder("counted-utc", [](int file) { return counted_definitions(file, false); });

    static std::string full_file_text(bool zoned) {
        return calendar(rare_day_observances("Rare Days", 0),
                        events_on_days(kFullFileEvents, zoned ? "Rare Days" : ""));
    }

    template <typename Text>
    fs::path folder(const char* name, Text text) {
        const fs::path dir = temp.path() / name;
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all);
        for (int i = 0; i < kFolderFiles; ++i)
            write((std::string(name) + "/" + std::to_string(i) + ".ics").c_str(), text(i));
        return dir;
    }

    fs::path write(const char* name, const std::string& text) {
        if (text.size() > kMostSourceFileBytes) stop(std::string(name) + " is larger than a refresh reads");
        const fs::path path = temp.path() / name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size())
            stop("cannot write");
        std::fclose(file);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }
};

Calendars& calendars() {
    static Calendars made;
    return made;
}

// One refresh of the file or folder, reading every file of it; no event may have been
// passed over.
void refresh(benchmark::State& state, const fs::path& path, std::uint64_t files = 1) {
    const auto selected = select_profile_source(path.string());
    if (!selected) stop("selection refused: " + std::string(selected.error()));
    for (auto _ : state) {
        Json source = *selected;
        RefreshContext context = new_refresh_context();
        const auto refreshed = refresh_profile_source(source, context);
        if (!refreshed) stop("refresh failed: " + std::string(refreshed.error()));
        if (context.files_read != files || context.skipped != 0)
            stop("refresh passed events over: " + refresh_summary(context).dump());
        benchmark::DoNotOptimize(context.records_read);
    }
}

void BM_HundredRulesFromYearOne(benchmark::State& state) {
    refresh(state, calendars().many_rules);
}
void BM_HundredRulesUtcTwin(benchmark::State& state) {
    refresh(state, calendars().many_rules_utc);
}
void BM_ZoneFrom1601ManyYears(benchmark::State& state) {
    refresh(state, calendars().since_1601);
}
void BM_ZoneFrom1601UtcTwin(benchmark::State& state) {
    refresh(state, calendars().since_1601_utc);
}
void BM_HundredRulesManyYears(benchmark::State& state) {
    refresh(state, calendars().many_rules_many_years);
}
void BM_HundredRulesManyYearsUtcTwin(benchmark::State& state) {
    refresh(state, calendars().many_rules_many_years_utc);
}
void BM_RareDays(benchmark::State& state) {
    refresh(state, calendars().rare_days);
}
void BM_RareDaysUtcTwin(benchmark::State& state) {
    refresh(state, calendars().rare_days_utc);
}
void BM_RareDaysFullFile(benchmark::State& state) {
    refresh(state, calendars().full_file);
}
void BM_RareDaysFullFileUtcTwin(benchmark::State& state) {
    refresh(state, calendars().full_file_utc);
}
void BM_RareDaysFullFolder(benchmark::State& state) {
    refresh(state, calendars().full_folder, kFolderFiles);
}
void BM_RareDaysFullFolderUtcTwin(benchmark::State& state) {
    refresh(state, calendars().full_folder_utc, kFolderFiles);
}
void BM_CountedDefinitionsFolder(benchmark::State& state) {
    refresh(state, calendars().counted_folder, kFolderFiles);
}
void BM_CountedDefinitionsFolderUtcTwin(benchmark::State& state) {
    refresh(state, calendars().counted_folder_utc, kFolderFiles);
}
BENCHMARK(BM_HundredRulesFromYearOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredRulesUtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoneFrom1601ManyYears)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoneFrom1601UtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredRulesManyYears)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredRulesManyYearsUtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDaysUtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDaysFullFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDaysFullFileUtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDaysFullFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareDaysFullFolderUtcTwin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedDefinitionsFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedDefinitionsFolderUtcTwin)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace selka

int main(int argc, char** argv) {
    using selka::bench::Ratio;
    return selka::bench::run_with_ratio(
        argc, argv,
        selka::bench::RatioReporter(std::vector<Ratio>{
            {"BM_HundredRulesFromYearOne", "BM_HundredRulesUtcTwin",
             "100 yearly rules from the year 0001, an event in 9999 / the same file in UTC",
             selka::kTargetRatio},
            {"BM_ZoneFrom1601ManyYears", "BM_ZoneFrom1601UtcTwin",
             "a zone from 1601, 4,000 events in successive years / the same file in UTC",
             selka::kTargetRatio},
            {"BM_HundredRulesManyYears", "BM_HundredRulesManyYearsUtcTwin",
             "100 yearly rules from the year 0001, 4,000 events in successive years / the same file in UTC",
             selka::kTargetRatio},
            {"BM_RareDays", "BM_RareDaysUtcTwin",
             "100 rules of a 53rd weekday from the year 0001, 1,990 events / the same file in UTC",
             selka::kTargetRatio},
            {"BM_RareDaysFullFile", "BM_RareDaysFullFileUtcTwin",
             "the same zone, 13,001 events in a file of under 2 MiB / the same file in UTC",
             selka::kTargetRatio},
            {"BM_RareDaysFullFolder", "BM_RareDaysFullFolderUtcTwin",
             "a folder of eight such files / the same folder in UTC", selka::kTargetRatio},
            {"BM_CountedDefinitionsFolder", "BM_CountedDefinitionsFolderUtcTwin",
             "a folder of definitions of 100 rules ending after 1,000 changes, each named / the same in UTC",
             selka::kTargetRatio},
        }));
}
