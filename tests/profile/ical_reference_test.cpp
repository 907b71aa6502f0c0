// The calendar parser against a reference reading of the same files (python3-icalendar,
// tests/profile/ical_reference.py): the events it keeps must be the ones the reference
// sees, once the parser's deliberate differences are applied to the reference's view.
// Those differences, and only those:
//   - a floating date-time (no 'Z', no zone anyone knows) names no moment, so it is not
//     kept;
//   - an escaped line break in a text becomes a space, since kept texts hold none, and
//     so does a tab.
// Folded lines, names in any letter case, parameters (VALUE, TZID, LANGUAGE, a quoted
// ALTREP) and zoned times, as the moment in UTC, are read alike by both. The reference
// reads a time that a database zone's change repeats as its second occurrence, where the
// parser takes the first, so the table holds no such time; nor a TZID on a time in UTC,
// which the reference reads as a time of that zone. A zone the file defines is read by
// zoneinfo over the reference's own changes, with fold=0, as the parser reads it. The reference refuses a
// whole file whose zone definition it cannot read, so a table file holding such a definition holds only the
// events of that zone, which the parser passes over.
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_facts.hpp"
#include "profile/python_reference.hpp"
#include "profile/refresh_context.hpp"
#include "profile/source_parsers.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// Limit, in bytes, handed to read_output_up_to for the script's whole reply: 1 << 20 is 1,048,576.
// One reply carries the events of the entire table, so it is the table as a whole, not a single
// case, that has to fit.
constexpr std::size_t kReferenceOutputBound = 1 << 20;

// One row of the table. Both readers are given the same `text`, and their results are paired by
// the row's index, so the order of rows must stay the same from the input array to the comparison.
struct CalendarCase {
    // Reaches neither reader; it only labels failures through SCOPED_TRACE, so it can be reworded
    // freely.
    std::string name;
    // A whole file with its line ends spelled out, since folds and bare line feeds are part of
    // what is compared.
    std::string text;
};

// Wraps ready-made components in the smallest calendar. Whatever is passed must end with its own
// "\r\n", because the closing line is appended directly: without it the last line would run
// together as "END:VEVENTEND:VCALENDAR". The case with bare line feeds writes its own wrapper, as
// this one always uses "\r\n".
std::string calendar(std::string_view events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + std::string(events) +
           "END:VCALENDAR\r\n";
}

// A zone the file defines under `tzid`: four hours ahead of UTC in winter (`winter`
// written as the file gives it), five from the last Sunday of March to the last Sunday of
// October.
std::string island_zone(std::string_view tzid, std::string_view winter) {
    // Each DTSTART is a wall time at the offset in force before the change, so both changes fall
    // at 01:00 UTC: 06:00 at +0500 in October and 05:00 at +0400 in March. `tzid` goes in as it
    // stands, so a caller whose name holds a comma, semicolon or backslash writes the escapes
    // itself. `winter` fills only the STANDARD block's TZOFFSETTO; the DAYLIGHT block's
    // TZOFFSETFROM stays +0400, so a readable value other than +0400 would make the two blocks
    // disagree.
    return "BEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19701025T060000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
           "TZOFFSETFROM:+0500\r\nTZOFFSETTO:" +
           std::string(winter) +
           "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T050000\r\n"
           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0500\r\nEND:"
           "DAYLIGHT\r\n"
           "END:VTIMEZONE\r\n";
}

// An event in winter and summer of the zone `tzid`, as its TZID parameter is written.
std::string zoned_event(std::string_view tzid) {
    // Start and end lie in different halves of the year, so one event tests both offsets. In a
    // zone from island_zone, 09:00 on 1 January is 05:00 UTC (+0400) and 09:00 on 1 July is 04:00
    // UTC (+0500). Quotes around the name are the caller's to add, and the name inside them
    // carries no backslash escapes, unlike the TZID line of the definition. UID and title are
    // fixed, so several of these in one file can give equal records.
    return "BEGIN:VEVENT\r\nUID:z\r\nSUMMARY:Zoned\r\nDTSTART;TZID=" + std::string(tzid) +
           ":20260101T090000\r\nDTEND;TZID=" + std::string(tzid) + ":20260701T090000\r\nEND:VEVENT\r\n";
}

// One event starting at each wall time of the zone `tzid`.
std::string events_at(std::string_view tzid, std::initializer_list<std::string_view> times) {
    // The wall time is also the UID and part of the title. Two wall times that come out as the
    // same moment therefore still give different records, and a failed comparison shows which time
    // was read differently. The events have no DTEND.
    std::string events;
    for (const std::string_view time : times)
        events += "BEGIN:VEVENT\r\nUID:" + std::string(time) + "\r\nSUMMARY:At " + std::string(time) +
                  "\r\nDTSTART;TZID=" + std::string(tzid) + ":" + std::string(time) + "\r\nEND:VEVENT\r\n";
    return events;
}

// A definition whose changes are its blocks' starts alone: `base` from 2024 on, then
// each change as "YYYYMMDDTHHMMSS FROM TO".
std::string listed_zone(std::string_view tzid, std::string_view base,
                        std::initializer_list<std::string_view> changes) {
    // The first block goes from `base` to `base`, so it changes nothing; it only settles the
    // offset in force from the start of 2024. Wall times passed to events_at for such a zone
    // should not lie before that.
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) +
                       "\r\nBEGIN:STANDARD\r\nDTSTART:20240101T000000\r\nTZOFFSETFROM:" + std::string(base) +
                       "\r\nTZOFFSETTO:" + std::string(base) + "\r\nEND:STANDARD\r\n";
    // Without an RRULE or RDATE a block stands for a single change, at its DTSTART read with the
    // FROM offset. "20240601T060000 +0300 +0000" is thus 03:00 UTC, after which clocks show 03:00
    // again. A wall time of 05:00 that day occurs twice, and its first occurrence, at +0300, is
    // 02:00 UTC.
    for (const std::string_view change : changes) {
        // The pieces are cut by fixed columns: 0 to 14 the date and time, 16 to 20 the FROM
        // offset, 22 to 26 the TO offset, with one space at 15 and at 21. An offset with seconds
        // or a second space would shift the cuts, and a string shorter than a cut's starting
        // column makes substr throw. The block is called DAYLIGHT even when the change goes back;
        // only its offsets tell the direction.
        zone += "BEGIN:DAYLIGHT\r\nDTSTART:" + std::string(change.substr(0, 15)) +
                "\r\nTZOFFSETFROM:" + std::string(change.substr(16, 5)) +
                "\r\nTZOFFSETTO:" + std::string(change.substr(22, 5)) + "\r\nEND:DAYLIGHT\r\n";
    }
    return zone + "END:VTIMEZONE\r\n";
}

// The reference's events of every text, in the texts' order.
std::vector<Json> reference_events(const std::vector<CalendarCase>& cases) {
    // Declared first so that it outlives the child: the script reads its input from this
    // directory, and the function leaves only after the child has been waited for or was never
    // started.
    test::TempDir dir("selka-ical");
    // All texts travel as one JSON array, so Python starts once for the whole table, and JSON's
    // escaping carries the CR, LF and tab characters through unchanged.
    Json texts = Json::array();
    for (const CalendarCase& c : cases)
        texts.push_back(c.text);
    const auto input = dir.path() / "calendars.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child is started. A named stream would still be open then, and the script could find an
    // incomplete file.
    std::ofstream(input) << texts.dump();

    auto child =
        ChildProcess::spawn(test::python_reference("ical_reference.py", input.string(), ChildStdio::pipe()));
    // ASSERT_TRUE cannot be used here, as it needs a function returning void. Each check that must
    // stop the work is therefore an EXPECT or a plain test followed by an early return of an empty
    // list, which the test's size check then turns into a stop.
    EXPECT_TRUE(child) << "python3 could not be started";
    if (!child) return {};
    // Read before waiting: a child whose reply is larger than the pipe's buffer blocks until
    // someone reads, so waiting first could hang both processes.
    auto output = read_output_up_to(child->take_stdout(), kReferenceOutputBound);
    const auto exit = child->wait();
    // A normal exit with status 0 is required; ending by any other kind fails even if its value is
    // 0. The failure is recorded but does not return, so a reply that did arrive is still parsed
    // and compared.
    EXPECT_TRUE(exit && exit->kind == ChildExit::Kind::Exited && exit->value == 0)
        << "the reference failed: is python3-icalendar installed (make deps)?";
    // No message of its own: the empty list fails the size check in the test.
    if (!output) return {};
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an array,
    // so the next check fails and the function returns an empty list.
    Json all = Json::parse(*output, nullptr, false);
    EXPECT_TRUE(all.is_array() && all.size() == cases.size());
    // Only a reply that is no array is dropped here. An array of the wrong length is still
    // returned, and the caller must compare sizes before indexing it.
    if (!all.is_array()) return {};
    return std::vector<Json>(all.begin(), all.end());
}

// A reference date as the parser would read it, or null.
Json as_parser_reads(const Json& event, const char* member) {
    // `event` is const, so this lookup cannot add a missing member; the script has to give "start"
    // and "end" for every event, with null where there is none.
    const Json& value = event[member];
    // The script's "local" stands for a time without a moment in UTC. It becomes null here, as
    // does anything that is not a string, and normalize_profile_fact then decides whether the
    // event can stand without it.
    if (!value.is_string() || value == "local") return nullptr;
    return value;
}

// Works on its own copy and swaps character for character, so runs are not merged: a line break
// followed by a tab becomes two spaces. "one\ttwo" gives "one two". A carriage return is left
// alone.
std::string without_line_breaks(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text;
}

// The events the parser would keep, by the reference's reading.
std::vector<Json> expected_from(const Json& events) {
    // Applies the listed differences to the reference's events and keeps their order and any
    // duplicates.
    std::vector<Json> kept;
    for (const Json& event : events) {
        Json record = Json::object();
        // An event without a title gets no "title" member at all, whereas "start" and "end" are
        // always set, if only to null.
        if (event["title"].is_string())
            record["title"] = without_line_breaks(event["title"].get<std::string>());
        record["start"] = as_parser_reads(event, "start");
        record["end"] = as_parser_reads(event, "end");
        // The program's own rules for an event decide what is kept, so they are not written out a
        // second time here. The event that ends on 11 May 2024 after starting on the 12th, for
        // example, is judged by this call; an empty result leaves the event out.
        if (auto value = normalize_profile_fact("events", record)) kept.push_back(std::move(*value));
    }
    return kept;
}

std::vector<Json> parser_events(const std::string& text) {
    RefreshClock clock;
    // A fixed time keeps the run independent of the day it happens on.
    clock.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'717'171'717)); };
    const RefreshContext context = new_refresh_context(clock);
    const Json source{{"id", std::string(64, 'a')}};
    const std::string sha(64, 'b');
    const ProfileSourceFile file{text, "ics", source, sha, "cal.ics"};
    auto parsed = parse_profile_source(context, file);
    // This check matters most where no event is expected: a refused file gives an empty list too,
    // and the comparison alone would take that for a match.
    EXPECT_TRUE(parsed);
    std::vector<Json> kept;
    if (!parsed) return kept;
    // Refers into `parsed`, which must stay alive until the loop below has copied the values out.
    const Json& events = parsed->context.profile.get()["events"];
    // A fact wraps the event's record; only its "value" has a counterpart in expected_from, so the
    // rest is not compared.
    for (const Json& fact : events)
        kept.push_back(fact["value"]);
    return kept;
}

// Turns records into text so that they can be sorted, and so that a mismatch prints readable
// lines.
std::vector<std::string> texts_of(const std::vector<Json>& values) {
    std::vector<std::string> texts;
    for (const Json& value : values)
        texts.push_back(write_sorted_compact(value));
    // Sorting makes the comparison ignore the order of events but not their number: if one side
    // holds a record twice and the other once, the lists differ.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Each row goes through two paths that meet only at the end: the script's reading, adjusted by
// expected_from, and the parser's own result from parser_events. No expected values are written
// down, so a new row needs only a name and a text, within the limits given at the top of the file.
TEST(CalendarReference, TheParserKeepsWhatTheReferenceReads) {
    // Two changes a day apart show what the zone rows exercise. "Day Apart" moves to +0200 at
    // 01:00 UTC on 30 March 2024 and back to +0100 at 00:00 UTC on the 31st. 02:30 on the 30th is
    // skipped and takes the offset before the change, giving 01:30 UTC; 12:00 that day is 10:00
    // UTC; 01:30 on the 31st occurs twice, and the first, at +0200, is 23:30 UTC on the 30th.
    const std::vector<CalendarCase> cases = {
        {"an alarm's summary", calendar("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Dentist\\, checkup\r\n"
                                        "DTSTART:20240501T093000Z\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\n"
                                        "SUMMARY:Reminder mail\r\nDESCRIPTION:x\r\nTRIGGER:-PT15M\r\n"
                                        "END:VALARM\r\nDTEND:20240501T100000Z\r\nEND:VEVENT\r\n")},
        {"an alarm before the summary",
         calendar("BEGIN:VEVENT\r\nUID:2\r\nDTSTART:20240502\r\nBEGIN:VALARM\r\n"
                  "ACTION:DISPLAY\r\nSUMMARY:Ping\r\nDTSTART:20240101\r\n"
                  "TRIGGER:-PT5M\r\nEND:VALARM\r\nSUMMARY:Trip\r\nEND:VEVENT\r\n")},
        {"escapes", calendar("BEGIN:VEVENT\r\nUID:3\r\nSUMMARY:Bring snacks\\nand drinks \\\\ cups\r\n"
                             "DTSTART:20240503\r\nEND:VEVENT\r\n")},
        // The reference undoes escapes one kind after another, so an escaped backslash
        // just before ',' or 'n' reads as another escape there; the parser's own table
        // holds those.
        {"every text escape", calendar("BEGIN:VEVENT\r\nUID:4\r\nSUMMARY:a\\;b\\,c\\Nd \\\\ e\\\\\r\n"
                                       "DTSTART:20240504\r\nEND:VEVENT\r\n")},
        {"a folded title",
         calendar("BEGIN:VEVENT\r\nUID:5\r\nSUMMARY:Quarterly planning with the\r\n  whole team\r\n"
                  "DTSTART:20240505T080000Z\r\nEND:VEVENT\r\n")},
        {"a title folded twice, by a space and by a tab",
         calendar("BEGIN:VEVENT\r\nUID:5a\r\nSUMMARY:A title long enough that an exporter folds it\r\n"
                  "  once\r\n\t and twice\r\nDTSTART:20240505T090000Z\r\nEND:VEVENT\r\n")},
        {"folds inside a name and a date",
         calendar("BEGIN:VEVENT\r\nUID:5b\r\nSUMM\r\n ARY:Folded name\r\nDTSTART:202405\r\n\t05\r\n"
                  "END:VEVENT\r\n")},
        {"names in lower case, with an alarm",
         calendar("begin:vevent\r\nuid:5c\r\nsummary:Lower case\r\ndtstart:20240505\r\n"
                  "begin:valarm\r\naction:display\r\nsummary:Alarm text\r\ntrigger:-PT5M\r\n"
                  "end:valarm\r\ndtend:20240506\r\nend:vevent\r\n")},
        {"names in mixed case",
         calendar("Begin:VEvent\r\nUid:5d\r\nSummary:Mixed case\r\nDtStart:20240505T100000Z\r\n"
                  "End:VEvent\r\n")},
        {"an all-day event",
         calendar("BEGIN:VEVENT\r\nUID:6\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20240506\r\n"
                  "DTEND;VALUE=DATE:20240507\r\nEND:VEVENT\r\n")},
        {"dates without parameters", calendar("BEGIN:VEVENT\r\nUID:7\r\nSUMMARY:Fair\r\nDTSTART:20240507\r\n"
                                              "DTEND:20240509\r\nEND:VEVENT\r\n")},
        {"a zoned and a floating time",
         calendar("BEGIN:VEVENT\r\nUID:8\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Europe/Berlin:20240508T090000\r\n"
                  "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:9\r\nSUMMARY:Floating\r\nDTSTART:20240508T090000\r\n"
                  "END:VEVENT\r\n")},
        {"a time zone definition and two events",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                  "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                  "BEGIN:VEVENT\r\nUID:10\r\nSUMMARY:First\r\nDTSTART:20240509T070000Z\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:11\r\nSUMMARY:Second\r\nDTSTART:20240510T070000Z\r\n"
                  "DTEND:20240510T080000Z\r\nEND:VEVENT\r\n")},
        {"line feeds only", "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:12\nSUMMARY:Plain\n"
                            "DTSTART:20240511\nEND:VEVENT\nEND:VCALENDAR\n"},
        {"tabs in the title and the description",
         calendar("BEGIN:VEVENT\r\nUID:14\r\nSUMMARY:one\ttwo\r\nDESCRIPTION:a\tb\r\n"
                  "DTSTART:20240513\r\nEND:VEVENT\r\n")},
        {"a fold by a space followed by a tab",
         calendar("BEGIN:VEVENT\r\nUID:15\r\nSUMMARY:one two\r\n \tthree\tfour\r\n"
                  "DTSTART:20240514T080000Z\r\nEND:VEVENT\r\n")},
        {"dates and zoned times with their parameters, in any case",
         calendar(
             "BEGIN:VEVENT\r\nUID:16\r\nSUMMARY:All day\r\ndtstart;value=date:20261224\r\n"
             "DTEND;Value=Date:20261225\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:17\r\n"
             "SUMMARY:Winter and summer\r\nDTSTART;TZID=Europe/Berlin:20260101T090000\r\n"
             "DTEND;tzid=Europe/Berlin:20260701T090000\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:18\r\n"
             "SUMMARY:Marked as a UTC time\r\nDTSTART;VALUE=DATE-TIME:20260102T100000Z\r\nEND:VEVENT\r\n")},
        {"a time a clock change skips",
         calendar("BEGIN:VEVENT\r\nUID:19\r\nSUMMARY:Spring\r\nDTSTART;TZID=Europe/Berlin:20260329T023000\r\n"
                  "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:20\r\nSUMMARY:Spring there\r\n"
                  "DTSTART;TZID=America/New_York:20260308T023000\r\nEND:VEVENT\r\n")},
        {"Windows zone names, plain and quoted",
         calendar("BEGIN:VEVENT\r\nUID:21\r\nSUMMARY:Office\r\n"
                  "DTSTART;TZID=W. Europe Standard Time:20260701T090000\r\n"
                  "DTEND;TZID=\"W. Europe Standard Time\":20260701T100000\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:22\r\nSUMMARY:Call\r\n"
                  "DTSTART;TZID=Eastern Standard Time:20261224T090000\r\nEND:VEVENT\r\n")},
        {"a zone the file defines",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Island Time\r\nBEGIN:STANDARD\r\nDTSTART:19701025T060000\r\n"
                  "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0400\r\n"
                  "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T050000\r\n"
                  "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0500\r\n"
                  "END:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:23\r\nSUMMARY:Island\r\n"
                  "DTSTART;TZID=Island Time:20260101T090000\r\nDTEND;TZID=Island Time:20260701T090000\r\n"
                  "END:VEVENT\r\n")},
        {"a zone name with a space at its start, in the definition and on the event",
         calendar(island_zone(" 1", "+0400") + zoned_event(" 1"))},
        // The reference refuses the whole file here, so it holds only the zoned event.
        {"a definition with an offset that is not one",
         calendar(island_zone("Odd", "+0x00") + zoned_event("Odd"))},
        {"a first definition of a name that cannot be read, then a second",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Twice\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                  "TZOFFSETFROM:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
                  island_zone("Twice", "+0400") + zoned_event("Twice"))},
        {"hour and minute lists that repeat the start's time",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Hours\r\nBEGIN:STANDARD\r\nDTSTART:19501029T020000\r\n"
                  "RRULE:FREQ=YEARLY;BYMINUTE=0;BYHOUR=2;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0100\r\n"
                  "TZOFFSETTO:+0000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19500326T010000\r\n"
                  "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\n"
                  "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n" +
                  zoned_event("Hours"))},
        {"a southern zone changing on the Sunday on or after a day, before and after its changes",
         calendar(
             "BEGIN:VTIMEZONE\r\nTZID:South\r\nBEGIN:STANDARD\r\nDTSTART:19700405T030000\r\n"
             "RRULE:FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=1,2,3,4,5,6,7;BYDAY=SU\r\nTZOFFSETFROM:+1100\r\n"
             "TZOFFSETTO:+1000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19701004T020000\r\n"
             "RRULE:FREQ=YEARLY;BYMONTH=10;BYMONTHDAY=1,2,3,4,5,6,7;BYDAY=SU\r\nTZOFFSETFROM:+1000\r\n"
             "TZOFFSETTO:+1100\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n" +
             zoned_event("South") +
             "BEGIN:VEVENT\r\nUID:s2\r\nSUMMARY:Around the changes\r\n"
             "DTSTART;TZID=South:20260405T033000\r\nDTEND;TZID=South:20261004T023000\r\nEND:VEVENT\r\n")},
        {"a zone the file defines by its changes' dates, in years between them",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Dates\r\nBEGIN:STANDARD\r\nDTSTART:19961027T030000\r\n"
                  "RDATE:19971026T030000\r\nRDATE:20251026T030000,20261025T030000\r\nTZOFFSETFROM:+0200\r\n"
                  "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19960331T020000\r\n"
                  "RDATE:19970330T020000\r\nRDATE:20250330T020000\r\nRDATE:20260329T020000\r\n"
                  "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n" +
                  zoned_event("Dates") +
                  "BEGIN:VEVENT\r\nUID:d2\r\nSUMMARY:Around the changes\r\n"
                  "DTSTART;TZID=Dates:20260329T023000\r\nDTEND;TZID=Dates:20261025T033000\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:d3\r\nSUMMARY:Between\r\nDTSTART;TZID=Dates:20000101T090000\r\n"
                  "DTEND;TZID=Dates:20000701T090000\r\nEND:VEVENT\r\n")},
        {"rules with days counted from a month's end, an end, an interval and a count, a weekday's place in "
         "the year",
         calendar(
             "BEGIN:VTIMEZONE\r\nTZID:Shapes\r\nBEGIN:STANDARD\r\nDTSTART:20001029T030000\r\n"
             "RRULE:FREQ=YEARLY;BYMONTH=10;BYMONTHDAY=-7,-6,-5,-4,-3,-2,-1;BYDAY=SU\r\nTZOFFSETFROM:+0200\r\n"
             "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20000326T020000\r\n"
             "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20200329T020000\r\nTZOFFSETFROM:+0100\r\n"
             "TZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nBEGIN:DAYLIGHT\r\nDTSTART:20210228T020000\r\n"
             "RRULE:FREQ=YEARLY;INTERVAL=2;BYDAY=9SU;COUNT=3\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
             "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
             "BEGIN:VEVENT\r\nUID:r1\r\nSUMMARY:Before the end\r\nDTSTART;TZID=Shapes:20190601T120000\r\n"
             "DTEND;TZID=Shapes:20200601T120000\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:r2\r\n"
             "SUMMARY:Counted\r\nDTSTART;TZID=Shapes:20210601T120000\r\nDTEND;TZID=Shapes:20220601T120000\r\n"
             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:r3\r\nSUMMARY:Last counted\r\n"
             "DTSTART;TZID=Shapes:20250601T120000\r\nDTEND;TZID=Shapes:20270601T120000\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:r4\r\nSUMMARY:After the change\r\nDTSTART;TZID=Shapes:20171029T033000\r\n"
             "DTEND;TZID=Shapes:20181028T033000\r\nEND:VEVENT\r\n")},
        {"zone names written with the format's escapes, named by quoted and bare parameters",
         calendar(island_zone("(UTC+07:00) Bangkok\\, Hanoi\\, Jakarta", "+0400") +
                  island_zone("Semi\\;colon", "+0400") + island_zone("Back\\\\slash", "+0400") +
                  zoned_event("\"(UTC+07:00) Bangkok, Hanoi, Jakarta\"") + zoned_event("\"Semi;colon\"") +
                  zoned_event("\"Back\\slash\"") + zoned_event("Back\\slash"))},
        {"changes a day apart, around and between them",
         calendar(listed_zone("Day Apart", "+0100",
                              {"20240330T020000 +0100 +0200", "20240331T020000 +0200 +0100"}) +
                  events_at("Day Apart", {"20240330T013000", "20240330T023000", "20240330T120000",
                                          "20240330T235959", "20240331T013000", "20240331T030000"}))},
        {"changes hours apart, a skipped time between them and a time repeated after",
         calendar(listed_zone("Hours Apart", "+0000",
                              {"20240601T010000 +0000 +0300", "20240601T060000 +0300 +0000"}) +
                  events_at("Hours Apart", {"20240601T003000", "20240601T020000", "20240601T033000",
                                            "20240601T050000", "20240601T070000"}))},
        {"weekly rules, a change every Sunday and one back every Monday",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Sundays\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240107T020000\r\n"
                  "RRULE:FREQ=YEARLY;BYDAY=SU\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\nEND:DAYLIGHT\r\n"
                  "BEGIN:STANDARD\r\nDTSTART:20240108T020000\r\nRRULE:FREQ=YEARLY;BYDAY=MO\r\n"
                  "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
                  events_at("Sundays", {"20240505T013000", "20240505T023000", "20240505T120000",
                                        "20240506T013000", "20240506T120000", "20261227T120000"}))},
        {"a zone nobody knows",
         calendar("BEGIN:VEVENT\r\nUID:24\r\nSUMMARY:Nowhere\r\nDTSTART;TZID=Nowhere/Land:20261224T090000\r\n"
                  "END:VEVENT\r\n")},
        {"titles with their language and a quoted ALTREP",
         calendar("BEGIN:VEVENT\r\nUID:25\r\nSUMMARY;LANGUAGE=en-us:Team meeting\r\n"
                  "DTSTART;VALUE=DATE:20261224\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:26\r\n"
                  "SUMMARY;ALTREP=\"cid:part1.0001@example.org;x=1\";LANGUAGE=de:Lunch: soup\\, bread\r\n"
                  "DTSTART;X-NOTE=\"a:b;c\":20261224T120000Z\r\nEND:VEVENT\r\n")},
        {"an end before the start", calendar("BEGIN:VEVENT\r\nUID:13\r\nSUMMARY:Backwards\r\n"
                                             "DTSTART:20240512\r\nDTEND:20240511\r\nEND:VEVENT\r\n")},
    };
    const std::vector<Json> reference = reference_events(cases);
    // Has to stop the test, not just record a failure: the loop indexes `reference` by the table's
    // rows and would read past the end of a shorter list.
    ASSERT_EQ(reference.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CalendarCase& c = cases[i];
        // Names the row in every failure raised during this pass, including the one inside
        // parser_events.
        SCOPED_TRACE(c.name);
        const std::vector<Json> ours = parser_events(c.text);
        const std::vector<Json> expected = expected_from(reference[i]);
        // An EXPECT, so that one differing row does not hide the results of the rows after it.
        EXPECT_EQ(texts_of(ours), texts_of(expected));
    }
}

} // namespace
} // namespace selka
