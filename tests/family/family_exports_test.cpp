// The calendar and care hand-off exports: golden calendar texts (header, DTSTAMP from
// created_at, TEXT escaping, folding of 2-, 3- and 4-octet characters at the 75-octet
// edge, missing and mistyped members), the same texts read back by the tests' own strict
// iCalendar reader, the hand-off's exact bytes and digest, and exports that change
// nothing. Last, the whole road on a clean HOME: records, a queued and approved event,
// both exports, and `sha256sum` over the saved hand-off.
#include "family/family_exports.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/calendar_reader.hpp"
#include "family/family_calendar.hpp"
#include "family/family_ops.hpp"
#include "family/family_ops_fixture.hpp"
#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using test::FamilyOpsTest;
using test::kFamilyTestNow;

// Goldens and the hand-made bad calendars share this header, so a change to the product line or
// the version shows up in each expected text at once. Each line ends in CR LF, which the
// byte-for-byte comparison takes in.
constexpr std::string_view kHeader = "BEGIN:VCALENDAR\r\n"
                                     "VERSION:2.0\r\n"
                                     "PRODID:-//Norrowmere//Selka Local Calendar//EN\r\n"
                                     "CALSCALE:GREGORIAN\r\n";
constexpr std::string_view kFooter = "END:VCALENDAR\r\n";

// The count is in units, not octets: repeat of a three-octet character with 22 gives 66 octets.
// The folding goldens depend on that difference.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text.append(unit);
    return text;
}

// Replaces only the events and leaves the other members at their defaults, so a golden can depend
// on nothing but the events passed in.
Json state_with_events(Json events) {
    Json state = default_family_state();
    state["events"] = std::move(events);
    return state;
}

// The default, 951'782'400, is 2000-02-29T00:00:00Z, so a leap day runs through the date
// conversion. Both arguments are Json rather than string and integer, which lets a case pass a
// value of the wrong type.
Json event(Json title, Json created_at = 951'782'400) {
    Json e{{"id", "family-work-1"},
           {"start", "2000-02-29T10:00:00Z"},
           {"end", "2000-02-29T11:30:00Z"},
           {"title", std::move(title)},
           {"notes", "Room 4"}};
    // A null stands for "leave the member out", so the "created_at missing" case tests an absent
    // key and not a key holding null.
    if (!created_at.is_null()) e["created_at"] = std::move(created_at);
    return e;
}

// The text of one VEVENT of event(...) whose SUMMARY line(s), without the final CR LF,
// are `summary_lines`.
std::string golden_event(std::string_view stamp, std::string_view summary_lines) {
    // Id, times and notes repeat what event() puts in, so the two must be changed together; only
    // the stamp and the summary vary between cases. The times lose their dashes and colons on the
    // way: 2000-02-29T10:00:00Z becomes 20000229T100000Z.
    return std::string("BEGIN:VEVENT\r\n") + "UID:family-work-1@selka.local\r\n" +
           "DTSTAMP:" + std::string(stamp) + "\r\n" + "DTSTART:20000229T100000Z\r\n" +
           "DTEND:20000229T113000Z\r\n" + std::string(summary_lines) + "\r\n" + "DESCRIPTION:Room 4\r\n" +
           "END:VEVENT\r\n";
}

// The events are appended in the order given, with nothing between them, since each already ends
// in CR LF. An empty list leaves the header directly followed by the footer, which is the expected
// calendar of a state without events.
std::string calendar_of(const std::vector<std::string>& events) {
    std::string text(kHeader);
    for (const std::string& e : events)
        text += e;
    return text + std::string(kFooter);
}

TEST(FamilyCalendar, GoldenTexts) {
    // "SUMMARY:" takes 8 octets, leaving 67 on the first line; a continuation line spends one on
    // its leading space, leaving 74. With two-octet characters 33 fit first (8 + 66 = 74, one more
    // would make 76), then 37 (1 + 74 = 75), and the last 30 of the 100 follow. Three-octet
    // characters stop at 22 (74 octets) and four-octet ones at 16 (72), since a character is never
    // cut.
    const std::string e2 = "\xC3\xA9";         // é, 2 octets
    const std::string e3 = "\xE2\x82\xAC";     // €, 3 octets
    const std::string e4 = "\xF0\x9F\x98\x80"; // 😀, 4 octets
    struct Case {
        // Printed when the comparison fails, because all cases run through one loop and the line
        // number alone would not tell them apart.
        std::string name;
        // The whole events array rather than one event, so that a case can hold none, two, or an
        // element that is not an object.
        Json events;
        std::string expected;
    };
    // Escaping comes before folding: 66 letters and a comma become 8 + 66 + 2 = 76 octets, so the
    // backslash ends the first line at 75 and the comma opens the next. In the "escaping" case a
    // line feed turns into backslash and n, the carriage return disappears, and a backslash
    // already followed by n is doubled, which keeps it distinct from a line feed. Members that are
    // missing or of the wrong kind leave their property present but empty, so UID shrinks to
    // "@selka.local".
    const std::vector<Case> cases = {
        {"no events", Json::array(), calendar_of({})},
        {"stamp from created_at", Json::array({event("Dentist")}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:Dentist")})},
        {"created_at 0", Json::array({event("Dentist", 0)}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"created_at missing", Json::array({event("Dentist", nullptr)}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"created_at as text", Json::array({event("Dentist", "951782400")}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"created_at negative", Json::array({event("Dentist", -1)}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"created_at with a fraction", Json::array({event("Dentist", 951'782'400.0)}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"created_at at the last four-digit second", Json::array({event("Dentist", 253'402'300'799ULL)}),
         calendar_of({golden_event("99991231T235959Z", "SUMMARY:Dentist")})},
        {"created_at past the year 9999", Json::array({event("Dentist", 253'402'300'800ULL)}),
         calendar_of({golden_event("19700101T000000Z", "SUMMARY:Dentist")})},
        {"escaping", Json::array({event("a,b;c\\d\ne\rf\\n")}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:a\\,b\\;c\\\\d\\nef\\\\n")})},
        {"exactly 75 octets", Json::array({event(repeat("a", 67))}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:" + repeat("a", 67))})},
        {"one octet over", Json::array({event(repeat("a", 68))}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:" + repeat("a", 67) + "\r\n a")})},
        {"two-octet characters", Json::array({event(repeat(e2, 100))}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:" + repeat(e2, 33) + "\r\n " +
                                                           repeat(e2, 37) + "\r\n " + repeat(e2, 30))})},
        {"three-octet characters", Json::array({event(repeat(e3, 30))}),
         calendar_of(
             {golden_event("20000229T000000Z", "SUMMARY:" + repeat(e3, 22) + "\r\n " + repeat(e3, 8))})},
        {"four-octet characters", Json::array({event(repeat(e4, 20))}),
         calendar_of(
             {golden_event("20000229T000000Z", "SUMMARY:" + repeat(e4, 16) + "\r\n " + repeat(e4, 4))})},
        {"an escape pair split by the fold", Json::array({event(repeat("a", 66) + ",")}),
         calendar_of({golden_event("20000229T000000Z", "SUMMARY:" + repeat("a", 66) + "\\\r\n ,")})},
        {"no start, a numeric id, no title, notes of another kind",
         Json::array({Json{{"id", 42}, {"end", "2026-01-01T00:00:00Z"}, {"notes", Json::array()}}}),
         calendar_of({"BEGIN:VEVENT\r\nUID:@selka.local\r\nDTSTAMP:19700101T000000Z\r\nDTSTART:\r\n"
                      "DTEND:20260101T000000Z\r\nSUMMARY:\r\nDESCRIPTION:\r\nEND:VEVENT\r\n"})},
        {"an event that is no object", Json::array({"not an event"}),
         calendar_of({"BEGIN:VEVENT\r\nUID:@selka.local\r\nDTSTAMP:19700101T000000Z\r\nDTSTART:\r\n"
                      "DTEND:\r\nSUMMARY:\r\nDESCRIPTION:\r\nEND:VEVENT\r\n"})},
        {"stored order", Json::array({event("B"), event("A")}),
         calendar_of(
             {golden_event("20000229T000000Z", "SUMMARY:B"), golden_event("20000229T000000Z", "SUMMARY:A")})},
    };
    // EXPECT rather than ASSERT, so one wrong golden does not hide the results of the cases after
    // it.
    for (const Case& c : cases)
        EXPECT_EQ(render_family_calendar(state_with_events(c.events)), c.expected) << c.name;
}

// The tests' reader gets back what the writer was given: titles and notes (without
// their CRs), the times as instants, the stamp; and it is strict enough to refuse what a
// strict calendar program refuses.
TEST(FamilyCalendar, TheIndependentReaderReadsItBack) {
    // The texts combine what the writer has to transform: escaped characters, both line-end
    // characters, and multi-octet runs long enough to fold. Mixing one-octet and three-octet
    // characters, as in the fourth, moves the fold to varying places within the repeated pattern.
    const std::vector<std::string> titles = {
        "Dentist",
        "a,b;c\\d\ne\rf",
        repeat("\xC3\xA9", 100),
        repeat("x\xE2\x82\xAC", 40),
        "\xF0\x9F\x8E\x82 Birthday, \xD0\x9E\xD0\xBB\xD1\x8F \xE2\x80\x94 \xE5\xAE\xB6\xE6\x97\x8F; "
        "\xD8\xB9\xD9\x8A\xD8\xAF "
        "\xD9\x85\xD9\x8A\xD9\x84\xD8\xA7\xD8\xAF \\ with cake",
    };
    Json events = Json::array();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Each event gets its own stamp and id, so an event that is lost, doubled or moved cannot
        // pass for its neighbour in the checks below.
        Json e = event(titles[i], 1'000'000'000 + i);
        e["id"] = "family-work-" + std::to_string(i);
        // The notes take the titles in reverse order, so each text passes through DESCRIPTION as
        // well as SUMMARY. With five titles, event 0 carries title 4 in its notes. The added CR LF
        // checks a two-character line end, which must come back as a single line feed.
        e["notes"] = titles[titles.size() - 1 - i] + "\r\nline two";
        events.push_back(e);
    }
    const std::string text = render_family_calendar(state_with_events(events));
    auto reading = test::read_calendar(text);
    // The loop below indexes the reading, so a failed parse or a wrong number of events has to
    // stop the test here.
    ASSERT_TRUE(reading) << reading.error();
    ASSERT_EQ(reading->events.size(), titles.size());
    // The writer drops carriage returns and keeps line feeds, so "d\ne\rf" reads back as "d\nef".
    // The expected text has to lose them in the same way before it is compared.
    auto without_cr = [](std::string s) {
        std::erase(s, '\r');
        return s;
    };
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const auto& e = reading->events[i];
        EXPECT_EQ(e.uid, "family-work-" + std::to_string(i) + "@selka.local");
        EXPECT_EQ(e.summary, without_cr(titles[i]));
        EXPECT_EQ(e.description, without_cr(titles[titles.size() - 1 - i] + "\r\nline two"));
        EXPECT_EQ(e.stamp, 1'000'000'000 + static_cast<std::int64_t>(i));
        // 951'782'400 is midnight of that day; ten hours add 36'000 seconds, and the end at 11:30
        // adds 41'400.
        EXPECT_EQ(e.start, 951'818'400); // 2000-02-29T10:00:00Z
        EXPECT_EQ(e.end, 951'823'800);
    }

    // These texts are written by hand because the exporter does not produce them. Without them, a
    // reader that accepted anything would make the round trip above prove little. The split
    // character puts the two octets of one letter on either side of a fold, which the writer must
    // avoid.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no DTSTAMP", calendar_of({"BEGIN:VEVENT\r\nUID:x@y\r\nEND:VEVENT\r\n"})},
        {"no UID", calendar_of({"BEGIN:VEVENT\r\nDTSTAMP:20000101T000000Z\r\nEND:VEVENT\r\n"})},
        {"a 76-octet line", calendar_of({"BEGIN:VEVENT\r\nUID:" + repeat("u", 72) + "\r\nEND:VEVENT\r\n"})},
        {"a character split by a fold",
         calendar_of({"BEGIN:VEVENT\r\nUID:x@y\r\nDTSTAMP:20000101T000000Z\r\nSUMMARY:\xC3\r\n "
                      "\xA9\r\nEND:VEVENT\r\n"})},
        {"an unescaped comma",
         calendar_of(
             {"BEGIN:VEVENT\r\nUID:x@y\r\nDTSTAMP:20000101T000000Z\r\nSUMMARY:a,b\r\nEND:VEVENT\r\n"})},
        {"a bare LF", std::string(kHeader) + "END:VCALENDAR\n"},
        {"no VERSION", "BEGIN:VCALENDAR\r\nPRODID:x\r\nEND:VCALENDAR\r\n"},
    };
    for (const auto& [name, bad] : refused)
        EXPECT_FALSE(test::read_calendar(bad)) << name;
}

// A small state with every collection the hand-off copies or projects.
Json handoff_state() {
    // The second interest has neither label nor status, so the export has to show how it fills the
    // gap: both appear as null. The ids, topic, kind and provenance are there to be left out of
    // the projected interests and memories, while events, projects and notes are copied whole.
    Json state = default_family_state();
    state["generation"] = 6;
    state["interests"] = Json::array({Json{{"id", "i1"},
                                           {"topic", "bees"},
                                           {"label", "Bees"},
                                           {"status", "USER"},
                                           {"provenance", Json::array({Json{{"message_id", "m1"}}})}},
                                      Json{{"id", "i2"}, {"provenance", Json::array()}}});
    state["projects"] =
        Json::array({Json{{"id", "p1"}, {"title", "Hive"}, {"interest_ids", Json::array({"i1"})}}});
    state["events"] = Json::array({event("Dentist")});
    state["memories"] = Json::array({Json{{"id", "m1"},
                                          {"title", "Bike lock"},
                                          {"text", "Code \xE2\x84\x96 4711"},
                                          {"kind", "MAIL_INTEREST"},
                                          {"provenance", Json::object()}}});
    // The state calls this collection "mobile", but the hand-off lists it under "notes". The line
    // feed and quotes in the note test JSON escaping.
    state["mobile"] = Json::array({Json{{"id", "n1"}, {"note", "Milk\n\"fresh\""}, {"created_at", 5}}});
    return state;
}

TEST(FamilyHandoff, ExactBytesAndTheirDigest) {
    // The clock is passed in as a callable, so created_at is fixed and the whole text can be
    // compared byte for byte.
    auto answer = family_mobile_export(handoff_state(), [] { return kFamilyTestNow; });
    ASSERT_TRUE(answer) << answer.error();
    const Json& mobile = answer->at("mobile");
    // Keys are in alphabetical order and there is no white space; the digest depends on both. The
    // memories piece is an ordinary literal because a raw one would keep \xE2 as four characters,
    // whereas the export writes the sign as its UTF-8 octets. In the raw pieces, the backslash and
    // n of the note are meant literally, as JSON escapes.
    const std::string expected =
        R"({"authority":"NONE","created_at":1772366400,"delivery":"MANUAL_PRIVATE_HANDOFF",)"
        R"("events":[{"created_at":951782400,"end":"2000-02-29T11:30:00Z","id":"family-work-1","notes":"Room 4",)"
        R"("start":"2000-02-29T10:00:00Z","title":"Dentist"}],"generation":6,)"
        R"("interests":[{"label":"Bees","status":"USER"},{"label":null,"status":null}],)"
        "\"memories\":[{\"text\":\"Code \xE2\x84\x96 4711\",\"title\":\"Bike lock\"}],"
        R"("notes":[{"created_at":5,"id":"n1","note":"Milk\n\"fresh\""}],)"
        R"("projects":[{"id":"p1","interest_ids":["i1"],"title":"Hive"}],"schema":"ormin.selka.care-handoff.v1"})";
    EXPECT_EQ(mobile.at("content"), expected);
    // The digest covers exactly the content string, so a receiver can check the saved file without
    // parsing it.
    EXPECT_EQ(mobile.at("integrity_sha256"), wire_sha256_hex(expected));
    EXPECT_EQ(mobile.at("filename"), "selka-care-handoff.json");
    EXPECT_EQ(mobile.at("status"), "LOCAL_EXPORT");
    // The answer carries the state back unprojected and unchanged, beside the reduced hand-off.
    EXPECT_TRUE(json_equal(answer->at("data"), handoff_state()));
    // Pins the number of members, so anything added to the answer has to be noticed here.
    EXPECT_EQ(answer->size(), 3U);
}

TEST_F(FamilyOpsTest, ExportsChangeNothingAndDifferOnlyInTheirTime) {
    plant(handoff_state());
    const std::string before = stored_bytes();
    // The generation sent is 0 while the stored one is 7, and the second hand-off request below
    // sends a text instead of a number. Exports are expected to answer all the same.
    const Json calendar = ok(Json{{"op", "calendar_export"}, {"expected_generation", 0}});
    EXPECT_TRUE(
        json_equal(calendar.at("calendar"), Json{{"content", render_family_calendar(calendar.at("data"))},
                                                 {"filename", "selka-calendar.ics"},
                                                 {"status", "LOCAL_EXPORT"}}));
    const Json first = ok(Json{{"op", "mobile_export"}}).at("mobile");
    // One second is the only difference between the two hand-offs, so whatever else changes
    // between them comes from the export itself.
    set_now(kFamilyTestNow + 1);
    const Json second = ok(Json{{"op", "mobile_export"}, {"expected_generation", "any"}}).at("mobile");
    // Comparing the stored bytes, not just the generation, also catches a rewrite that leaves the
    // number alone.
    EXPECT_EQ(stored_bytes(), before);
    EXPECT_EQ(generation(), 7U);

    EXPECT_NE(first.at("content"), second.at("content"));
    EXPECT_NE(first.at("integrity_sha256"), second.at("integrity_sha256"));
    auto a = read_json(first.at("content").get<std::string>());
    auto b = read_json(second.at("content").get<std::string>());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(json_equal(a->at("created_at"), kFamilyTestNow));
    EXPECT_TRUE(json_equal(b->at("created_at"), kFamilyTestNow + 1));
    // With the time removed from both, the rest must match member for member, which shows that
    // created_at alone made the contents and digests differ.
    a->erase("created_at");
    b->erase("created_at");
    EXPECT_TRUE(json_equal(*a, *b));
    EXPECT_TRUE(json_equal(a->at("generation"), 7));
}

// Uses the system's own sha256sum as a second opinion on the digest. Failures come back as text
// instead of stopping the test; such text cannot equal a digest, so the comparison fails and
// prints the reason.
std::string sha256sum_of(const std::filesystem::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return "popen failed";
    std::string output;
    char buffer[256];
    // Reads until the child closes its output, before pclose waits for it; fread returns 0 at the
    // end, which ends the loop.
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, child))
        output.append(buffer, count);
    if (::pclose(child) != 0) return "sha256sum failed: " + output;
    // The tool prints 64 hexadecimal digits, then the file name; only the digits are compared.
    return output.substr(0, 64);
}

// The owner's whole road on a clean HOME: an account, an interest and a project; a
// calendar event with a long title in several scripts queued and approved; both exports,
// read back by the tests' own reader and by sha256sum.
TEST(FamilyExportsRoad, CleanHomeToCalendarAndHandoff) {
    test::IsolatedUser user("selka-family-road");
    auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming);
    const std::string root = *roaming + "/org.ormin.selka.sprig";
    constexpr std::string_view kOwner = "dev-road-0001";
    std::uint64_t generation = 0;
    // Carries the generation from each answer into the next request, so the steps must run in this
    // order and through this helper. It throws because ASSERT macros need a function returning
    // void, and this one returns the answer; the exception fails the test with the error and the
    // request.
    auto apply = [&](Json request) {
        request["expected_generation"] = generation;
        auto answer = apply_family_op(root, kOwner, request);
        if (!answer) throw std::runtime_error(std::string(answer.error()) + " for " + request.dump());
        generation = answer->at("data").at("generation").get<std::uint64_t>();
        return *answer;
    };
    apply(Json{{"op", "account_put"},
               {"account", Json{{"name", "Family"},
                                {"provider", "Gmail"},
                                {"address", "family@example.org"},
                                {"category", "PERSONAL"}}}});
    // Kept for the id the operation assigned, which the project below needs for its link.
    const Json interests =
        apply(Json{{"op", "interest_put"}, {"interest", Json{{"topic", "garden"}, {"label", "The garden"}}}})
            .at("data")
            .at("interests");
    apply(Json{{"op", "project_put"},
               {"project", Json{{"title", "Raised beds"},
                                {"status", "ACTIVE"},
                                {"interest_ids", Json::array({interests.at(0).at("id")})},
                                {"product_ids", Json::array()},
                                {"next_step", "Buy soil"}}}});
    const std::string title =
        "Garden day \xE2\x80\x94 \xD0\xA1\xD0\xB0\xD0\xB4\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9 "
        "\xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C, \xE5\xBA\xAD\xE3\x81\xAE\xE6\x97\xA5; "
        "\xD9\x8A\xD9\x88\xD9\x85 \xD8\xA7\xD9\x84\xD8\xAD\xD8\xAF\xD9\x8A\xD9\x82\xD8\xA9 "
        "\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xBB";
    // The title alone is longer than a line may be, so SUMMARY has to fold whatever the property
    // name adds. Its comma and semicolon need escaping too.
    ASSERT_GT(title.size(), 75U);
    // Queuing alone does not finish the event: the answer holds an id and an approval token, and
    // the approval has to send both back. The id also reappears as the event's UID in the
    // calendar.
    const Json queued = apply(Json{{"op", "queue"},
                                   {"action", "CALENDAR_EVENT"},
                                   {"payload", Json{{"title", title},
                                                    {"notes", "Gloves, seeds; spade"},
                                                    {"start", "2026-04-18T08:00:00Z"},
                                                    {"end", "2026-04-18T15:30:00Z"}}}})
                            .at("queued");
    apply(Json{{"op", "approve"}, {"id", queued.at("id")}, {"token", queued.at("approval_token")}});

    const Json calendar = apply(Json{{"op", "calendar_export"}}).at("calendar");
    const std::string ics = calendar.at("content").get<std::string>();
    auto reading = test::read_calendar(ics);
    ASSERT_TRUE(reading) << reading.error() << "\n" << ics;
    ASSERT_EQ(reading->events.size(), 1U);
    const auto& e = reading->events[0];
    EXPECT_EQ(e.uid, queued.at("id").get<std::string>() + "@selka.local");
    EXPECT_EQ(e.summary, title);
    EXPECT_EQ(e.description, "Gloves, seeds; spade");
    EXPECT_EQ(e.start, 1'776'499'200); // 2026-04-18T08:00:00Z
    EXPECT_EQ(e.end, 1'776'526'200);   // 2026-04-18T15:30:00Z
    // CR LF followed by a space occurs only at a fold. The notes are short enough for one line, so
    // the fold found here belongs to the title.
    EXPECT_NE(ics.find("\r\n "), std::string::npos) << "the title was folded";

    const Json mobile = apply(Json{{"op", "mobile_export"}}).at("mobile");
    const std::filesystem::path saved = user.home() / mobile.at("filename").get<std::string>();
    {
        // Binary mode writes the content's octets unchanged, and the enclosing block closes the
        // stream, so the file is complete before sha256sum opens it.
        std::ofstream out(saved, std::ios::binary);
        out << mobile.at("content").get<std::string>();
    }
    EXPECT_EQ(sha256sum_of(saved), mobile.at("integrity_sha256"));
    auto handoff = read_json(test::read_file(saved));
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->at("events").at(0).at("title"), title);
    // The hand-off must name the generation of the latest answer, which ties the saved file to the
    // state it was made from.
    EXPECT_TRUE(json_equal(handoff->at("generation"), generation));
    EXPECT_EQ(handoff->at("interests").size(), 1U);
}

} // namespace
} // namespace selka
