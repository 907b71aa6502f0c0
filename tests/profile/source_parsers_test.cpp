#include "profile/source_parsers.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "profile/observed_state.hpp"
#include "profile/profile_facts.hpp"
#include "profile/profile_state.hpp"
#include "support/json_text.hpp"

namespace selka {
namespace {

using test::json_of;

const std::string kSourceId(64, 'a');
const std::string kFileSha(64, 'b');
constexpr std::string_view kBase = "notes/me.txt";

Json source() {
    return Json{{"id", kSourceId}};
}

RefreshContext fresh_context() {
    RefreshClock clock;
    clock.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'717'171'717)); };
    return new_refresh_context(clock);
}

// Every fact of the profile as "category record_ref value", in category order.
std::vector<std::string> facts_of(const RefreshContext& context) {
    std::vector<std::string> facts;
    const Json& profile = context.profile.get();
    for (const std::string_view category : kProfileCategories) {
        const Json& held = profile[std::string(category)];
        const auto add = [&](const Json& fact) {
            facts.push_back(std::string(category) + " " +
                            fact["provenance"][0]["record_ref"].get<std::string>() + " " +
                            write_sorted_compact(fact["value"]));
        };
        if (held.is_array()) {
            for (const Json& fact : held)
                add(fact);
        } else if (!held.is_null()) {
            add(held);
        }
    }
    return facts;
}

struct ParseCase {
    std::string name;
    std::string extension;
    std::string text;
    std::optional<std::string_view> parser; // nullopt: the file is refused
    std::vector<std::string> facts;
    std::uint64_t skipped = 0;
};

// Each file read into a fresh context, which itself never changes.
void expect_parses(std::span<const ParseCase> cases) {
    const RefreshContext context = fresh_context();
    for (const auto& c : cases) {
        const ProfileSourceFile file{c.text, c.extension, source(), kFileSha, kBase};
        const auto parsed = parse_profile_source(context, file);
        ASSERT_EQ(parsed.has_value(), c.parser.has_value()) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->parser, *c.parser) << c.name;
        EXPECT_EQ(facts_of(parsed->context), c.facts) << c.name;
        EXPECT_EQ(parsed->context.skipped, c.skipped) << c.name;
    }
    EXPECT_TRUE(json_equal(context.profile.get(), empty_profile()))
        << "the caller's context is never changed";
    EXPECT_EQ(context.skipped, 0u);
}

TEST(SourceParsers, CutsFilesIntoRecords) {
    const std::string dentist = "BEGIN:VEVENT\nSUMMARY:Dentist\\, checkup\nDTSTART:20240501\nEND:VEVENT\n";
    std::string crlf = dentist;
    for (std::size_t pos = 0; (pos = crlf.find('\n', pos)) != std::string::npos; pos += 2)
        crlf.insert(pos, "\r");
    const std::string dentist_fact =
        R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Dentist, checkup"})";
    const ParseCase cases[] = {
        {"ical event", "ics", dentist, "ical-v1", {dentist_fact}},
        {"ical with crlf", "ics", crlf, "ical-v1", {dentist_fact}},
        {"ical utc start and end",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Call\\; notes\nDTSTART:20240501T093000Z\nDTEND:20240501T100000Z\nEND:VEVENT",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":"2024-05-01T10:00:00Z","start":"2024-05-01T09:30:00Z","timezone":null,"title":"Call; notes"})"}},
        {"ical start given as a date",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Trip\nDTSTART;VALUE=DATE:20240501\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"ical local start is null",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Trip\nDTSTART:20240501T093000\nEND:VEVENT\n",
         "ical-v1",
         {},
         1},
        {"ical no such day",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Trip\nDTSTART:20240230\nEND:VEVENT\n",
         "ical-v1",
         {},
         1},
        {"ical alarm properties leave the event alone",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Dentist\\, checkup\nDTSTART:20240501\nBEGIN:VALARM\nACTION:EMAIL\n"
         "SUMMARY:Reminder mail\nDTSTART:20240101\nEND:VALARM\nDTEND:20240502\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":"2024-05-02","start":"2024-05-01","timezone":null,"title":"Dentist, checkup"})"}},
        {"ical alarm before the title",
         "ics",
         "BEGIN:VEVENT\nDTSTART:20240501\nBEGIN:VALARM\nSUMMARY:Reminder\nEND:VALARM\nSUMMARY:Trip\nEND:"
         "VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"ical names in lower case, the alarm's title left alone",
         "ics",
         "begin:vevent\nsummary:Dentist\ndtstart:20240501\nbegin:valarm\naction:display\n"
         "summary:Reminder mail\ndtstart:20240101\nend:valarm\ndtend:20240502\nend:vevent\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":"2024-05-02","start":"2024-05-01","timezone":null,"title":"Dentist"})"}},
        {"ical names in mixed case",
         "ics",
         "Begin:VEvent\nSummary:Trip\nDtStart:20240501T093000Z\nEnd:VEvent\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01T09:30:00Z","timezone":null,"title":"Trip"})"}},
        {"ical folded title, a space and a tab",
         "ics",
         "BEGIN:VEVENT\r\nSUMMARY:Quarterly planning \r\n with the\r\n\t whole team\r\nDTSTART:20240501\r\n"
         "END:VEVENT\r\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Quarterly planning with the whole team"})"}},
        {"ical folds inside names and values, line feeds only",
         "ics",
         "BEGIN:VEV\n ENT\nSUMM\n\tARY:Tr\n ip\nDTSTART:2024\n 0501\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"ical text escapes",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Bring snacks\\nand drinks \\\\ cups\\Nnow \\\\, "
         "\\x\nDTSTART:20240501\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"Bring snacks and drinks \\ cups now \\, \\x"})"}},
        {"ical event without end", "ics", "BEGIN:VEVENT\nSUMMARY:Trip\nDTSTART:20240501\n", "ical-v1", {}, 1},
        {"ical event begun inside an open one",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Lost\nDTSTART:20240501\nBEGIN:VEVENT\nSUMMARY:Kept\nDTSTART:20240502\n"
         "END:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-02","timezone":null,"title":"Kept"})"},
         1},
        // A tab is text the format allows; read as a space, it keeps its event.
        {"ical tabs in the title and the description",
         "ics",
         "BEGIN:VEVENT\r\nSUMMARY:one\ttwo\r\nDESCRIPTION:a\tb\r\nDTSTART:20240501\r\nEND:VEVENT\r\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"one two"})"}},
        {"ical fold by a space followed by a tab",
         "ics",
         "BEGIN:VEVENT\r\nSUMMARY:one two\r\n \tthree\tfour\r\nDTSTART:20240501\r\nEND:VEVENT\r\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"one two three four"})"}},
        {"ical events refused for their title or their end count as skipped",
         "ics",
         "BEGIN:VEVENT\nSUMMARY:Bell\x01\nDTSTART:20240501\nEND:VEVENT\nBEGIN:VEVENT\nDTSTART:20240501\n"
         "END:VEVENT\nBEGIN:VEVENT\nSUMMARY:Back\nDTSTART:20240502\nDTEND:20240501\nEND:VEVENT\n"
         "BEGIN:VEVENT\nSUMMARY:Kept\nDTSTART:20240503\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/4 {"end":null,"start":"2024-05-03","timezone":null,"title":"Kept"})"},
         3},
        {"ical properties between events ignored",
         "ics",
         "DTSTART:20240101\nBEGIN:VEVENT\nSUMMARY:A\nDTSTART:20240501\nEND:VEVENT\nSUMMARY:B\nBEGIN:VEVENT\n"
         "SUMMARY:C\nDTSTART:20240601\nEND:VEVENT\n",
         "ical-v1",
         {R"(events notes/me.txt#event/1 {"end":null,"start":"2024-05-01","timezone":null,"title":"A"})",
          R"(events notes/me.txt#event/2 {"end":null,"start":"2024-06-01","timezone":null,"title":"C"})"}},
        {"owner name heading",
         "md",
         "# Notes\n\n## Owner Name: Robin Example\n",
         "labeled-text-v1",
         {R"(name notes/me.txt#line/3 "Robin Example")"}},
        {"family of three parts ignored",
         "txt",
         "Family: Ben | brother | extra\nFamily: Ana | sister",
         "labeled-text-v1",
         {R"(family notes/me.txt#line/2 {"name":"Ana","relation":"sister"})"}},
        {"interest and project defaults",
         "txt",
         "Interest: chess\nProject: Garden\n",
         "labeled-text-v1",
         {R"(interests notes/me.txt#line/1 {"label":"chess","topic":"chess"})",
          R"(projects notes/me.txt#line/2 {"next_step":"","status":"IDEA","title":"Garden"})"}},
        {"country and zip make one place",
         "txt",
         "Country: PT\nnothing here\nZip code: 1000-001\n",
         "labeled-text-v1",
         {R"(place notes/me.txt#place {"country":"PT","label":"","latitude":null,"longitude":null,"postal":"1000-001"})"}},
        {"sensitive interest dropped alone",
         "txt",
         "Interest: UK politics\nInterest: Sailing",
         "labeled-text-v1",
         {R"(interests notes/me.txt#line/2 {"label":"Sailing","topic":"Sailing"})"}},
        {"event and payment; a zone without a slash dropped",
         "txt",
         "Event: Trip | 2024-05-01 | 2024-05-03\nPayment: Rent | 2024-06-01 | 950.00 | EUR\nTimezone: "
         "Nowhere",
         "labeled-text-v1",
         {R"(payments notes/me.txt#line/2 {"amount":"950.00","currency":"EUR","due_date":"2024-06-01","status":"RECORDED","title":"Rent"})",
          R"(events notes/me.txt#line/1 {"end":"2024-05-03","start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"password label refuses the file",
         "txt",
         "My name: Robin\nInterest: chess\nPassword: x",
         std::nullopt,
         {}},
        {"token in a notes file",
         "md",
         "Interest: chess\nkey ghp_abcdefghijklmnopqrstuvwxyz0123456789",
         std::nullopt,
         {}},
        {"token in a calendar", "ics", "BEGIN:VEVENT\nSUMMARY:Bearer abc\nEND:VEVENT\n", std::nullopt, {}},
        {"unknown extension", "doc", "My name: Robin", std::nullopt, {}},
        {"empty notes file", "txt", "", "labeled-text-v1", {}},
    };
    expect_parses(cases);
}

std::string csv_rows(std::size_t rows, bool final_line_feed) {
    // Columns no category rule knows: the rows are read, and every record dropped.
    std::string text = "a,b";
    for (std::size_t i = 1; i < rows; ++i)
        text += "\nx,y";
    if (final_line_feed) text += "\n";
    return text;
}

std::string csv_fields(std::size_t fields) {
    std::string row = "a";
    for (std::size_t i = 1; i < fields; ++i)
        row += ",a";
    return row;
}

TEST(SourceParsers, ReadsCsvTablesAndJsonDocuments) {
    const std::string field_4096(4'096, 'x');
    const std::string field_4097(4'097, 'x');
    const ParseCase cases[] = {
        {"header alone", "csv", "title,start", "csv-v1", {}},
        {"empty csv", "csv", "", "csv-v1", {}},
        {"quoted quote",
         "csv",
         "topic\n\"x\"\"y\"\n",
         "csv-v1",
         {R"(interests notes/me.txt#row/2 {"label":"x\"y","topic":"x\"y"})"}},
        {"blanks after a closing quote",
         "csv",
         "topic,label\n\"chess\"  ,board\n",
         "csv-v1",
         {R"(interests notes/me.txt#row/2 {"label":"board","topic":"chess"})"}},
        {"carriage return dropped outside quotes",
         "csv",
         "topic\r\nch\ress\r\n",
         "csv-v1",
         {R"(interests notes/me.txt#row/2 {"label":"chess","topic":"chess"})"}},
        {"blank line is a one-field row",
         "csv",
         "topic,label\n\nchess,board\n",
         "csv-v1",
         {R"(interests notes/me.txt#row/3 {"label":"board","topic":"chess"})"},
         1},
        {"name country postal",
         "csv",
         "name,country,postal\nRobin,PT,1000-001\n",
         "csv-v1",
         {R"(name notes/me.txt#row/2/name "Robin")",
          R"(place notes/me.txt#row/2/place {"country":"PT","label":"","latitude":null,"longitude":null,"postal":"1000-001"})"}},
        {"no rule knows the row", "csv", "title,next_step,status\nShed,Buy,IDEA\n", "csv-v1", {}},
        {"capitalised kind dropped", "csv", "kind,title,start\nEvent,Trip,2024-05-01\n", "csv-v1", {}},
        {"kind event",
         "csv",
         "kind,title,start\nevent,Trip,2024-05-01\n",
         "csv-v1",
         {R"(events notes/me.txt#row/2 {"end":null,"start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"due_date header",
         "csv",
         " Due_Date ,title\n2024-06-01,Rent\n",
         "csv-v1",
         {R"(payments notes/me.txt#row/2 {"amount":null,"currency":null,"due_date":"2024-06-01","status":"RECORDED","title":"Rent"})"}},
        {"due date with a blank", "csv", "Due Date,title\n2024-06-01,Rent\n", "csv-v1", {}},
        {"2000 rows", "csv", csv_rows(2'000, false), "csv-v1", {}},
        {"2000 rows and a final line feed", "csv", csv_rows(2'000, true), "csv-v1", {}},
        {"2001 rows", "csv", csv_rows(2'001, false), std::nullopt, {}},
        {"2001 rows and a final line feed", "csv", csv_rows(2'001, true), std::nullopt, {}},
        {"64 fields", "csv", csv_fields(64) + "\n" + csv_fields(64), "csv-v1", {}},
        {"65 fields in the last row", "csv", csv_fields(64) + "\n" + csv_fields(65), std::nullopt, {}},
        {"65 fields in the header", "csv", csv_fields(65) + "\n", std::nullopt, {}},
        {"field of 4096 bytes", "csv", "topic\n" + field_4096, "csv-v1", {}},
        {"field of 4097 bytes", "csv", "topic\n" + field_4097, std::nullopt, {}},
        {"quoted field of 4097 bytes", "csv", "topic\n\"" + field_4097 + "\"", std::nullopt, {}},
        {"unterminated quote", "csv", "topic\n\"chess\n", std::nullopt, {}},
        {"quote inside an unquoted field", "csv", "topic\nch\"ess\n", std::nullopt, {}},
        {"character after a closing quote", "csv", "topic\n\"chess\"x\n", std::nullopt, {}},
        {"blank before an opening quote", "csv", "topic,label\nchess, \"board\"\n", std::nullopt, {}},
        {"credential header", "csv", "name,Password\nRobin,x\n", std::nullopt, {}},
        {"json array with and without kind",
         "json",
         R"([{"kind": "event", "title": "Trip", "start": "2024-05-01"}, {"title": "Other", "start": "2024-05-02"}])",
         "json-v1",
         {R"(events notes/me.txt#/0 {"end":null,"start":"2024-05-01","timezone":null,"title":"Trip"})"}},
        {"json profile object",
         "json",
         R"({"kind": "profile", "name": "Robin"})",
         "json-v1",
         {R"(name notes/me.txt#//name "Robin")"}},
        {"json interests string and object",
         "json",
         R"({"interests": ["chess", {"topic": "go"}]})",
         "json-v1",
         {R"(interests notes/me.txt#/interests/0 {"label":"chess","topic":"chess"})",
          R"(interests notes/me.txt#/interests/1 {"label":"go","topic":"go"})"}},
        {"json profile and place members",
         "json",
         R"({"profile": {"owner_name": "Robin", "zip": "1000"}, "place": {"label": "Home"}})",
         "json-v1",
         {R"(name notes/me.txt#/profile/name "Robin")",
          R"(place notes/me.txt#/profile/place {"country":"","label":"","latitude":null,"longitude":null,"postal":"1000"})"}},
        {"json credential deep in an array",
         "json",
         R"({"events": [[{"x": {"api_key": 1}}]]})",
         std::nullopt,
         {}},
        {"json truncated", "json", R"({"interests": ["chess")", std::nullopt, {}},
        {"json trailing text", "json", R"({"interests": []} x)", std::nullopt, {}},
        {"json duplicate members", "json", R"({"interests": [], "interests": ["a"]})", std::nullopt, {}},
        {"json byte order mark", "json", "\xef\xbb\xbf{}", std::nullopt, {}},
        {"empty json", "json", "", std::nullopt, {}},
        {"json nested past the bound", "json", std::string(1'000'000, '['), std::nullopt, {}},
        {"json scalar document", "json", "5", "json-v1", {}},
    };
    expect_parses(cases);
}

struct DateCase {
    std::string_view value;
    std::optional<std::string_view> date;
};

constexpr DateCase kDateCases[] = {
    {"20240501", "2024-05-01"},        {"20240501T093000Z", "2024-05-01T09:30:00Z"},
    {"20240501T093000", std::nullopt}, {"20240230", std::nullopt},
    {" 20240501", std::nullopt},       {"20240501T243000Z", std::nullopt},
    {"2024-05-01", std::nullopt},
};

TEST(SourceParsers, ReadsCalendarDates) {
    for (const auto& c : kDateCases)
        EXPECT_EQ(ical_date_value(c.value), c.date ? std::optional<std::string>(*c.date) : std::nullopt)
            << c.value;
}

TEST(RefreshMerge, HoldsAtMostTwoThousandFactsAndNotesTheLimitOnce) {
    RefreshContext context = fresh_context();
    for (int i = 0; i < 2'500; ++i)
        merge_profile_facts(context, "interests", Json("Topic " + std::to_string(i)), source(), kFileSha,
                            "notes.txt#line/" + std::to_string(i + 1), "labeled-text-v1");
    EXPECT_EQ(context.records_read, 2'000u);
    EXPECT_EQ(context.profile.get()["interests"].size(), 2'000u);
    EXPECT_EQ(context.limits, std::vector<std::string>{"FACT_LIMIT"});
}

TEST(RefreshMerge, KeepsTheFirstNameAndDropsExactDuplicates) {
    RefreshContext context = fresh_context();
    const auto merge = [&](std::string_view category, const Json& value, std::string_view ref) {
        merge_profile_facts(context, category, value, source(), kFileSha, ref, "labeled-text-v1");
    };
    merge("name", "Robin", "a.txt#line/1");
    merge("name", "Sam", "b.txt#line/1");
    merge("interests", "chess", "a.txt#line/2");
    merge("interests", "chess", "a.txt#line/2");
    merge("interests", "chess", "a.txt#line/3");
    merge("interests", "Healthy cooking", "a.txt#line/4");
    merge("hobbies", "chess", "a.txt#line/5");
    EXPECT_EQ(context.records_read, 3u);
    EXPECT_EQ(context.profile.get()["name"]["value"], "Robin");
    const Json& interests = context.profile.get()["interests"];
    ASSERT_EQ(interests.size(), 2u);
    EXPECT_NE(interests[0]["id"], interests[1]["id"]) << "the same text on two lines is two facts";
    EXPECT_TRUE(context.limits.empty());
    EXPECT_EQ(context.skipped, 0u);

    // The facts keep every rule of a stored profile once their file is observed.
    const Json state = test::observed_profile_state(context.profile.get(), kSourceId, kFileSha, "a.txt",
                                                    "labeled-text-v1", context.observed_at);
    const auto checked = validate_profile_state(state);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error());
}

TEST(RefreshMerge, SameFilesGiveTheSameIdsInALaterRefresh) {
    RefreshContext first = fresh_context();
    RefreshClock later_clock;
    later_clock.wall = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    };
    RefreshContext second = new_refresh_context(later_clock);
    for (RefreshContext* context : {&first, &second})
        merge_profile_facts(*context, "name", Json("Robin"), source(), kFileSha, "a.txt#line/1",
                            "labeled-text-v1");
    EXPECT_EQ(first.profile.get()["name"]["id"], second.profile.get()["name"]["id"]);
    EXPECT_EQ(second.profile.get()["name"]["provenance"][0]["observed_at"], 1'800'000'000u);
}

} // namespace
} // namespace selka
