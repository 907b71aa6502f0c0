#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_state.hpp"
#include "profile/refresh_context.hpp"
#include "profile/source_scan.hpp"
#include "profile/source_selection.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr std::size_t kTwoMiB = 2'097'152;

// A clock whose monotonic reading a test moves on by hand.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::duration> elapsed =
        std::make_shared<std::chrono::steady_clock::duration>(0);

    RefreshClock clock() const {
        RefreshClock clock;
        clock.monotonic = [elapsed = elapsed] { return std::chrono::steady_clock::time_point{} + *elapsed; };
        clock.wall = [] { return std::chrono::system_clock::time_point{} + 1'700'000'000s; };
        return clock;
    }
};

void make_socket(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) test::fail_errno("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        test::fail_errno("bind " + text);
}

std::vector<std::string> record_refs(const Json& source) {
    std::vector<std::string> refs;
    for (const Json& observation : source["observations"])
        refs.push_back(observation["record_ref"].get<std::string>());
    return refs;
}

struct Refreshed {
    std::string outcome; // "ok" or the code
    RefreshContext context;
    Json source;
};

Refreshed select_and_refresh(const fs::path& chosen, const ScanSeams& seams,
                             const std::function<void()>& after_selection = nullptr) {
    auto selected = select_profile_source(chosen.string());
    if (!selected) throw std::runtime_error("selection refused: " + std::string(selected.error()));
    Json source = std::move(*selected);
    if (after_selection) after_selection();
    RefreshContext context = new_refresh_context(seams.clock);
    const auto refreshed = refresh_profile_source(source, context, seams);
    return {refreshed ? "ok" : std::string(refreshed.error()), std::move(context), std::move(source)};
}

struct ScanCase {
    const char* name;
    // Builds the tree in the folder given and answers the item to choose.
    std::function<fs::path(const fs::path&)> plant;
    const char* outcome = "ok";
    std::uint64_t files_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t skipped = 0;
    std::vector<std::string> limits = {};
    std::vector<std::string> observed = {}; // the observations' record references, in order
    // Instead: this many observations in byte order of their names, which ones depending
    // on the order the file system lists its entries in.
    std::size_t observed_from_listing = 0;
    std::optional<std::uint64_t> entries_seen = std::nullopt;
    std::optional<std::string> name_fact = std::nullopt;
    // Runs between selection and refresh; or, given a clock, hooks into the scan.
    std::function<void(const fs::path& chosen)> after_selection = nullptr;
    std::function<void(std::string_view path, ManualClock& clock)> between_snapshots = nullptr;
};

void expect_scans(const std::vector<ScanCase>& cases) {
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path chosen = c.plant(temp.path());
        ManualClock manual;
        ScanSeams seams{manual.clock(), nullptr};
        if (c.between_snapshots)
            seams.between_snapshots = [&](std::string_view path) { c.between_snapshots(path, manual); };
        const auto result = select_and_refresh(chosen, seams, [&] {
            if (c.after_selection) c.after_selection(chosen);
        });
        ASSERT_EQ(result.outcome, c.outcome) << c.name;
        if (result.outcome != "ok") continue;
        const RefreshContext& context = result.context;
        EXPECT_EQ(context.files_read, c.files_read) << c.name;
        EXPECT_EQ(context.bytes_read, c.bytes_read) << c.name;
        EXPECT_EQ(context.skipped, c.skipped) << c.name;
        EXPECT_EQ(context.limits, c.limits) << c.name;
        const auto refs = record_refs(result.source);
        if (c.observed_from_listing != 0) {
            EXPECT_EQ(refs.size(), c.observed_from_listing) << c.name;
            EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end())) << c.name;
        } else {
            EXPECT_EQ(refs, c.observed) << c.name;
        }
        if (c.entries_seen) {
            EXPECT_EQ(context.entries_seen, *c.entries_seen) << c.name;
        }
        const Json summary = refresh_summary(context);
        const bool partial = c.skipped != 0 || !c.limits.empty();
        EXPECT_EQ(summary["status"], partial ? "PARTIAL" : "READY") << c.name;
        const Json& name = context.profile.get()["name"];
        if (c.name_fact) {
            EXPECT_EQ(name.is_null() ? "" : name["value"].get<std::string>(), *c.name_fact) << c.name;
        }
        // Nothing observed, nothing kept: no fact, count or limit of a refused file.
        if (c.observed.empty()) {
            EXPECT_TRUE(json_equal(context.profile.get(), empty_profile())) << c.name;
            EXPECT_EQ(context.records_read, 0U) << c.name;
        }
        for (const Json& observation : result.source["observations"])
            EXPECT_EQ(observation["observed_at"], 1'700'000'000U) << c.name;
    }
}

// 2,001 interests, then a credential label that refuses the whole file.
std::string refused_notes() {
    std::string text;
    for (int i = 0; i < 2'001; ++i)
        text += "Interest: topic" + std::to_string(i) + "\n";
    return text + "Password: hunter2\n";
}

// "f0000.txt" and onwards.
std::vector<std::string> numbered_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        names.emplace_back(name);
    }
    return names;
}

std::string csv_of_bytes(std::size_t bytes) {
    std::string text = "topic\nchess\n";
    text += std::string(bytes - text.size() - 1, 'x') + "\n";
    return text;
}

using Planter = std::function<fs::path(const fs::path&)>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The folder "notes" holding `entries` (a name ending in "/" is a folder, any other a
// file with the content given), then whatever `extra` adds beside or in it.
Planter notes_folder(Entries entries,
                     std::function<void(const fs::path& temp, const fs::path& folder)> extra = nullptr) {
    return [entries = std::move(entries), extra = std::move(extra)](const fs::path& temp) {
        const fs::path folder = temp / "notes";
        test::make_dir(folder);
        for (const auto& [name, content] : entries) {
            if (name.ends_with('/')) {
                test::make_dir(folder / name);
            } else {
                test::write_file(folder / name, content);
            }
        }
        if (extra) extra(temp, folder);
        return folder;
    };
}

// One file chosen on its own.
Planter single_file(std::string name, std::string content) {
    return [name = std::move(name), content = std::move(content)](const fs::path& temp) {
        test::write_file(temp / name, content);
        return temp / name;
    };
}

// `count` files "bigN.txt" of `size` bytes, then `last` holding `last_content`.
Entries big_files(int count, std::size_t size, std::string last, std::string last_content) {
    Entries entries;
    for (int i = 1; i <= count; ++i)
        entries.emplace_back("big" + std::to_string(i) + ".txt", std::string(size, 'x'));
    entries.emplace_back(std::move(last), std::move(last_content));
    return entries;
}

std::vector<std::string> big_names(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back("big" + std::to_string(i) + ".txt");
    return names;
}

const std::string kRobin = "My name: Robin";
const std::string kThreeMiB(3 * 1'048'576, 'x');

TEST(SourceScan, ReadsInOrderAndSkipsWhatItMayNotRead) {
    const std::vector<ScanCase> cases = {
        {.name = "1 KiB CSV file source",
         .plant = single_file("people.csv", csv_of_bytes(1'024)),
         .files_read = 1,
         .bytes_read = 1'024,
         .observed = {"people.csv"},
         .entries_seen = 1},
        {.name = "B.txt before a.txt",
         .plant = notes_folder({{"a.txt", "My name: Ann"}, {"B.txt", "My name: Bob"}}),
         .files_read = 2,
         .bytes_read = 24,
         .observed = {"B.txt", "a.txt"},
         .entries_seen = 3,
         .name_fact = "Bob"},
        {.name = "private names skipped",
         .plant = notes_folder({{".env", "My name: Env"},
                                {"token.txt", "My name: Token"},
                                {"node_modules/", ""},
                                {"node_modules/x.md", "My name: Module"},
                                {"notes.md", kRobin}}),
         .files_read = 1,
         .bytes_read = 14,
         .skipped = 3,
         .observed = {"notes.md"},
         .name_fact = "Robin"},
        {.name = "nested file, reference joined by a slash",
         .plant = notes_folder({{"sub/", ""}, {"sub/inner.md", kRobin}, {"zz.pdf", "%PDF"}}),
         .files_read = 1,
         .bytes_read = 14,
         .skipped = 1,
         .observed = {"sub/inner.md"},
         .entries_seen = 4},
        {.name = "links, FIFO and socket skipped",
         .plant = notes_folder({{"twice.md", "My name: Twice"}, {"notes.md", kRobin}},
                               [](const fs::path& temp, const fs::path& folder) {
                                   test::write_file(temp / "elsewhere.md", "My name: Link");
                                   test::make_symlink(temp / "elsewhere.md", folder / "link.md");
                                   test::make_hard_link(folder / "twice.md", temp / "second-name.md");
                                   test::make_fifo(folder / "pipe.md");
                                   make_socket(folder / "sock.md");
                               }),
         .files_read = 1,
         .bytes_read = 14,
         .skipped = 4,
         .observed = {"notes.md"},
         .name_fact = "Robin"},
        {.name = "3 MiB file inside a folder",
         .plant = notes_folder({{"huge.txt", kThreeMiB}, {"notes.md", kRobin}}),
         .files_read = 1,
         .bytes_read = 14,
         .skipped = 1,
         .observed = {"notes.md"}},
        {.name = "UTF-16 text",
         .plant = single_file("wide.txt", std::string("\xff\xfeM\0y\0", 6)),
         .files_read = 1,
         .bytes_read = 6,
         .skipped = 1,
         .name_fact = ""},
        {.name = "file the parser refuses after 2001 records",
         .plant = single_file("refused.txt", refused_notes()),
         .files_read = 1,
         .bytes_read = refused_notes().size(),
         .skipped = 1},
    };
    expect_scans(cases);
}

TEST(SourceScan, StopsAtEveryLimit) {
    Entries many;
    for (const std::string& name : numbered_names(5'000))
        many.emplace_back(name, "x");
    const std::vector<ScanCase> cases = {
        {.name = "5000 files",
         .plant = notes_folder(many),
         .files_read = 256,
         .bytes_read = 256,
         .limits = {"ENTRY_LIMIT", "FILE_LIMIT"},
         .observed_from_listing = 256,
         .entries_seen = 257},
        {.name = "depth 9, twice",
         .plant = notes_folder({{"d1/", ""},
                                {"d1/d2/", ""},
                                {"d1/d2/d3/", ""},
                                {"d1/d2/d3/d4/", ""},
                                {"d1/d2/d3/d4/d5/", ""},
                                {"d1/d2/d3/d4/d5/d6/", ""},
                                {"d1/d2/d3/d4/d5/d6/d7/", ""},
                                {"d1/d2/d3/d4/d5/d6/d7/level8.md", kRobin},
                                {"d1/d2/d3/d4/d5/d6/d7/d8/", ""},
                                {"d1/d2/d3/d4/d5/d6/d7/d8/level9a.md", "My name: Too deep"},
                                {"d1/d2/d3/d4/d5/d6/d7/d8/level9b.md", "My name: Too deep"}}),
         .files_read = 1,
         .bytes_read = 14,
         .limits = {"DEPTH_LIMIT"},
         .observed = {"d1/d2/d3/d4/d5/d6/d7/level8.md"},
         .name_fact = "Robin"},
        {.name = "nine files of 2,000,000 bytes, then 10 bytes",
         .plant = notes_folder(big_files(9, 2'000'000, "small.txt", "0123456789")),
         .files_read = 9,
         .bytes_read = 16'000'010,
         .limits = {"BYTE_LIMIT"},
         .observed =
             [] {
                 auto names = big_names(8);
                 names.emplace_back("small.txt");
                 return names;
             }()},
        {.name = "eight files of 2 MiB, then one byte",
         .plant = notes_folder(big_files(8, kTwoMiB, "tiny.txt", "x")),
         .files_read = 8,
         .bytes_read = 16'777'216,
         .limits = {"BYTE_LIMIT"},
         .observed = big_names(8)},
        {.name = "time up while reading the first file",
         .plant = notes_folder({{"a.md", "My name: Ann"}, {"b.md", "My name: Bob"}}),
         .files_read = 1,
         .bytes_read = 12,
         .limits = {"TIME_LIMIT"},
         .observed = {"a.md"},
         .entries_seen = 2,
         .between_snapshots =
             [](std::string_view path, ManualClock& clock) {
                 if (path.ends_with("/a.md")) *clock.elapsed = 10s;
             }},
    };
    expect_scans(cases);
}

TEST(SourceScan, TimeUpBeforeTheScanReadsNothing) {
    TempDir temp;
    test::write_file(temp.path() / "notes.md", kRobin);
    auto selected = select_profile_source((temp.path() / "notes.md").string());
    ASSERT_TRUE(selected);
    ManualClock manual;
    ScanSeams seams{manual.clock(), nullptr};
    RefreshContext context = new_refresh_context(seams.clock);
    *manual.elapsed = 10s;
    ASSERT_TRUE(refresh_profile_source(*selected, context, seams));
    EXPECT_EQ(context.limits, std::vector<std::string>{"TIME_LIMIT"});
    EXPECT_EQ(context.entries_seen, 0U);
    EXPECT_EQ(context.files_read, 0U);
    // 9.999 seconds are not yet 10 whole seconds.
    RefreshContext early = new_refresh_context(seams.clock);
    *manual.elapsed = early.start.time_since_epoch() + 9'999ms;
    ASSERT_TRUE(refresh_profile_source(*selected, early, seams));
    EXPECT_TRUE(early.limits.empty());
    EXPECT_EQ(early.files_read, 1U);
}

TEST(SourceScan, EndsWhenTheSourceChanges) {
    const std::vector<ScanCase> cases = {
        {.name = "file source grew past 2 MiB",
         .plant = single_file("notes.txt", kRobin),
         .outcome = "SOURCE_CHANGED",
         .after_selection = [](const fs::path& chosen) { test::write_file(chosen, kThreeMiB); }},
        {.name = "file replaced at the same path",
         .plant = single_file("notes.txt", kRobin),
         .outcome = "SOURCE_CHANGED",
         .after_selection =
             [](const fs::path& chosen) {
                 test::write_file(chosen.parent_path() / "new.txt", "My name: Sam");
                 test::rename_path(chosen.parent_path() / "new.txt", chosen);
             }},
        {.name = "folder made group-writable",
         .plant = notes_folder({}),
         .outcome = "SOURCE_CHANGED",
         .after_selection = [](const fs::path& chosen) { test::set_mode(chosen, 0770); }},
        {.name = "file source gone",
         .plant = single_file("notes.txt", kRobin),
         .outcome = "SOURCE_CHANGED",
         .after_selection = [](const fs::path& chosen) { fs::remove(chosen); }},
        {.name = "file written during the scan",
         .plant = notes_folder({{"a.md", "My name: Ann"}, {"b.md", "My name: Bob"}}),
         .outcome = "SOURCE_CHANGED",
         .between_snapshots =
             [](std::string_view path, ManualClock&) {
                 if (path.ends_with("/a.md")) test::write_file(std::string(path), "My name: Changed!");
             }},
        {.name = "chosen file written during the scan",
         .plant = single_file("notes.md", "My name: Ann"),
         .outcome = "SOURCE_CHANGED",
         .between_snapshots = [](std::string_view path,
                                 ManualClock&) { test::write_file(std::string(path), "My name: Bo"); }},
        {.name = "file added to a folder during the scan",
         .plant = notes_folder({{"sub/", ""}}),
         .outcome = "SOURCE_CHANGED",
         .between_snapshots =
             [](std::string_view path, ManualClock&) {
                 if (path.ends_with("/sub")) test::write_file(fs::path(path) / "late.md", "My name: Late");
             }},
        {.name = "folder swapped after it was listed",
         .plant = notes_folder({{"sub/", ""}, {"sub/a.md", "My name: Ann"}}),
         .outcome = "SOURCE_CHANGED",
         .between_snapshots =
             [](std::string_view path, ManualClock&) {
                 if (!path.ends_with("/sub")) return;
                 const fs::path sub(path);
                 test::rename_path(sub, sub.parent_path() / "old");
                 test::make_dir(sub);
                 test::write_file(sub / "a.md", "My name: Eve");
             }},
    };
    expect_scans(cases);
}

// A calendar may fold a line between the bytes of one character: such a file is read
// once its folds are joined, and only a text that is still not UTF-8 then is passed over.
TEST(SourceScan, ReadsACalendarFoldedInsideACharacter) {
    struct Case {
        const char* name;
        std::string summary_line; // the folded event's SUMMARY line, CR LF included
        std::vector<std::string> titles;
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {"a two-byte character folded with CR LF and a space",
         "SUMMARY:Caf\xC3\r\n \xA9 with Anna\r\n",
         {"Caf\u00e9 with Anna", "Dentist"},
         0},
        {"a two-byte character folded with a lone LF and a tab",
         "SUMMARY:Caf\xC3\n\t\xA9 with Anna\r\n",
         {"Caf\u00e9 with Anna", "Dentist"},
         0},
        {"a three-byte character folded after its first byte",
         "SUMMARY:Tickets \xE2\r\n \x82\xAC 40\r\n",
         {"Tickets \u20ac 40", "Dentist"},
         0},
        {"a three-byte character folded twice",
         "SUMMARY:Tickets \xE2\r\n \x82\r\n \xAC 40\r\n",
         {"Tickets \u20ac 40", "Dentist"},
         0},
        {"a four-byte character folded after its third byte",
         "SUMMARY:Party \xF0\x9F\x8E\r\n \x89 at noon\r\n",
         {"Party \U0001F389 at noon", "Dentist"},
         0},
        {"a line break without a blank is no fold", "SUMMARY:Caf\xC3\r\n\xA9 with Anna\r\n", {}, 1},
        {"a byte that stays alone after unfolding", "SUMMARY:Caf\xC3\r\n (with Anna)\r\n", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string calendar = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + c.summary_line +
                                     "DTSTART:20260502\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:Dentist\r\n"
                                     "DTSTART:20260501\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        test::write_file(temp.path() / "calendar.ics", calendar);
        ManualClock manual;
        const auto result =
            select_and_refresh(temp.path() / "calendar.ics", ScanSeams{manual.clock(), nullptr});
        ASSERT_EQ(result.outcome, "ok");
        EXPECT_EQ(result.context.files_read, 1U);
        EXPECT_EQ(result.context.bytes_read, calendar.size());
        EXPECT_EQ(result.context.skipped, c.skipped);
        EXPECT_EQ(refresh_summary(result.context)["status"], c.skipped == 0 ? "READY" : "PARTIAL");
        std::vector<std::string> titles;
        const Json& events = result.context.profile.get()["events"];
        if (events.is_array())
            for (const Json& fact : events)
                titles.push_back(fact["value"]["title"].get<std::string>());
        std::sort(titles.begin(), titles.end());
        std::vector<std::string> expected = c.titles;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(titles, expected);
        EXPECT_EQ(record_refs(result.source),
                  c.titles.empty() ? std::vector<std::string>{} : std::vector<std::string>{"calendar.ics"});
    }
}

// Calendars as calendar programs write them: all-day dates marked as dates, times in a
// named zone (the zone database's, a Windows name, one the file defines itself), titles
// with their language. Each event as "title|start|end", read through a real refresh.
TEST(SourceScan, ReadsCalendarPropertiesWithTheirParameters) {
    // Zones only this file knows, defined after the events that name them. One has summer time from the last
    // Sunday of March to the last Sunday of October at 01:00 UTC, four hours ahead of UTC in winter.
    const std::string file_zones =
        "BEGIN:VTIMEZONE\r\nTZID:Island Time\r\nBEGIN:STANDARD\r\nDTSTART:19701025T060000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0400\r\n"
        "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T050000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0500\r\n"
        "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
        // A definition holding a date the zone library cannot read.
        "BEGIN:VTIMEZONE\r\nTZID:Broken Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "RDATE:sometime\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // A definition whose offset would change every minute: no zone's rule.
        "BEGIN:VTIMEZONE\r\nTZID:Busy Time\r\nBEGIN:STANDARD\r\nDTSTART:20200101T000000\r\n"
        "RRULE:FREQ=MINUTELY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // The same name defined again by a rule a zone may follow: the first definition holds.
        "BEGIN:VTIMEZONE\r\nTZID:Busy Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // A name with a space at its start, as one producer writes it on the events too.
        "BEGIN:VTIMEZONE\r\nTZID: 1\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // An offset that is not one, which the zone library read as +0000.
        "BEGIN:VTIMEZONE\r\nTZID:Odd Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0x00\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
        // Hour and minute lists that only repeat the start's time, and rules from the
        // year 1601 as one mail program writes every zone.
        "BEGIN:VTIMEZONE\r\nTZID:Old Time\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYMINUTE=0;BYHOUR=3;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\n"
        "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    struct Case {
        const char* name;
        std::string properties; // of one event titled "Fair" unless they give a title
        std::string events;     // "title|start|end", or empty when the event is passed over
    };
    const Case cases[] = {
        {"an all-day date", "DTSTART;VALUE=DATE:20261224\r\nDTEND;VALUE=DATE:20261225\r\n",
         "Fair|2026-12-24|2026-12-25"},
        {"a UTC time marked as one", "DTSTART;VALUE=DATE-TIME:20261224T090000Z\r\n",
         "Fair|2026-12-24T09:00:00Z|"},
        {"parameter names and values in any case",
         "dtstart;value=date:20261224\r\nDtEnd;Value=Date:20261225\r\n", "Fair|2026-12-24|2026-12-25"},
        {"a database zone in winter",
         "DTSTART;TZID=Europe/Berlin:20261224T090000\r\nDTEND;TZID=Europe/Berlin:20261224T103000\r\n",
         "Fair|2026-12-24T08:00:00Z|2026-12-24T09:30:00Z"},
        {"a database zone in summer, quoted", "DTSTART;TZID=\"America/New_York\":20260704T120000\r\n",
         "Fair|2026-07-04T16:00:00Z|"},
        {"a time the spring change skips takes the offset before it",
         "DTSTART;TZID=Europe/Berlin:20260329T023000\r\n", "Fair|2026-03-29T01:30:00Z|"},
        {"a time the autumn change repeats is its first occurrence",
         "DTSTART;TZID=Europe/Berlin:20261025T023000\r\nDTEND;TZID=America/New_York:20261101T013000\r\n",
         "Fair|2026-10-25T00:30:00Z|2026-11-01T05:30:00Z"},
        {"a Windows zone name", "DTSTART;TZID=W. Europe Standard Time:20260701T090000\r\n",
         "Fair|2026-07-01T07:00:00Z|"},
        {"a quoted Windows zone name", "DTSTART;TZID=\"Eastern Standard Time\":20261224T090000\r\n",
         "Fair|2026-12-24T14:00:00Z|"},
        {"a zone the file defines, in winter and in summer",
         "DTSTART;TZID=Island Time:20260101T090000\r\nDTEND;TZID=Island Time:20260701T090000\r\n",
         "Fair|2026-01-01T05:00:00Z|2026-07-01T04:00:00Z"},
        {"a zone the file defines by a rule no zone follows", "DTSTART;TZID=Busy Time:20261224T090000\r\n",
         ""},
        {"a name whose first definition is not read stays unknown",
         "DTSTART;TZID=Busy Time:20261224T090000\r\n", ""},
        {"a name with a space at its start, read as the definition's name is",
         "DTSTART;TZID= 1:20261224T090000\r\n", "Fair|2026-12-24T06:00:00Z|"},
        {"a zone the file defines with an offset that is not one",
         "DTSTART;TZID=Odd Time:20261224T090000\r\n", ""},
        {"a zone from 1601, its rules in the year 9999 and the hours they skip and repeat",
         "DTSTART;TZID=Old Time:99990701T090000\r\nDTEND;TZID=Old Time:99991031T023000\r\n",
         "Fair|9999-07-01T07:00:00Z|9999-10-31T00:30:00Z"},
        {"a zone from 1601 in the year 1601, in the hour its spring change skips",
         "DTSTART;TZID=Old Time:16010325T023000\r\n", "Fair|1601-03-25T01:30:00Z|"},
        {"a zone the file defines with a value that cannot be read",
         "DTSTART;TZID=Broken Time:20261224T090000\r\n", ""},
        {"a zone nobody knows", "DTSTART;TZID=Nowhere/Land:20261224T090000\r\n", ""},
        {"a zone name that climbs out of the zone database",
         "DTSTART;TZID=../../../../etc/passwd:20261224T090000\r\n", ""},
        {"a UTC time keeps its 'Z' whatever its TZID", "DTSTART;TZID=Europe/Berlin:20261224T090000Z\r\n",
         "Fair|2026-12-24T09:00:00Z|"},
        {"a floating time names no moment", "DTSTART:20261224T090000\r\n", ""},
        {"a date-time marked as a date", "DTSTART;VALUE=DATE:20261224T090000Z\r\n", ""},
        {"a date marked as a date-time", "DTSTART;VALUE=DATE-TIME:20261224\r\n", ""},
        {"a value of another type", "DTSTART;VALUE=PERIOD:20261224T090000Z/PT1H\r\n", ""},
        {"a title with its language",
         "SUMMARY;LANGUAGE=en-us:Team meeting\r\nDTSTART;VALUE=DATE:20261224\r\n",
         "Team meeting|2026-12-24|"},
        {"a title with a quoted ALTREP holding ':' and ';'",
         "SUMMARY;ALTREP=\"cid:part1.0001@example.org;x=1\";LANGUAGE=de:Gr\u00fc\u00dfe: Feier\\; Essen\r\n"
         "DTSTART;X-OTHER=a,\"b:c\";VALUE=DATE:20261224\r\n",
         "Gr\u00fc\u00dfe: Feier; Essen|2026-12-24|"},
        {"a parameter without a value sets nothing", "DTSTART;VALUE:20261224\r\n", ""},
        {"a quote left open sets nothing", "DTSTART;X-NOTE=\"open:20261224\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const bool titled = c.properties.find("SUMMARY") != std::string::npos;
        const std::string calendar = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n") +
                                     (titled ? "" : "SUMMARY:Fair\r\n") + c.properties + "END:VEVENT\r\n" +
                                     file_zones + "END:VCALENDAR\r\n";
        test::write_file(temp.path() / "calendar.ics", calendar);
        ManualClock manual;
        const auto result =
            select_and_refresh(temp.path() / "calendar.ics", ScanSeams{manual.clock(), nullptr});
        ASSERT_EQ(result.outcome, "ok");
        std::string events;
        const Json& facts = result.context.profile.get()["events"];
        if (facts.is_array())
            for (const Json& fact : facts) {
                const Json& value = fact["value"];
                const auto text = [](const Json& member) {
                    return member.is_string() ? member.get<std::string>() : std::string();
                };
                events += text(value["title"]) + "|" + text(value["start"]) + "|" + text(value["end"]);
            }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(result.context.skipped, c.events.empty() ? 1U : 0U);
    }
}

// A real folder of the owner's: notes, a calendar export, a table, a JSON document, a
// FIFO and a link to a file elsewhere.
TEST(SourceScan, RefreshesARealFolderIntoFactsWithProvenance) {
    TempDir temp;
    const fs::path folder = temp.path() / "Family Notes";
    test::make_dir(folder, 0755);
    const std::string notes = "# About me\nMy name: Robin Example\nCountry: PT\nInterest: chess\n";
    const std::string calendar = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Dentist\\, checkup\r\n"
                                 "DTSTART:20240501\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string table = "topic,label\nastronomy,Stars\n";
    const std::string document = R"({"family": [{"name": "Ben", "relation": "brother"}]})";
    test::write_file(folder / "notes.md", notes, 0644);
    test::write_file(folder / "calendar.ics", calendar, 0644);
    test::write_file(folder / "interests.csv", table, 0644);
    test::write_file(folder / "people.json", document, 0644);
    test::make_fifo(folder / "pipe.txt");
    test::write_file(temp.path() / "elsewhere.md", "My name: Someone Else");
    test::make_symlink(temp.path() / "elsewhere.md", folder / "link.md");

    auto selected = select_profile_source(folder.string());
    ASSERT_TRUE(selected) << selected.error();
    Json source = std::move(*selected);
    RefreshContext context = new_refresh_context();
    ProfileResult<void> refreshed;
    EXPECT_FALSE(test::blocked_on_fifo(folder / "pipe.txt",
                                       [&] { refreshed = refresh_profile_source(source, context); }));
    ASSERT_TRUE(refreshed) << refreshed.error();

    const Json summary = refresh_summary(context);
    EXPECT_EQ(summary["status"], "PARTIAL");
    EXPECT_EQ(summary["files_read"], 4U);
    EXPECT_EQ(summary["bytes_read"], notes.size() + calendar.size() + table.size() + document.size());
    EXPECT_EQ(summary["skipped"], 2U);
    EXPECT_EQ(summary["limits"], Json::array());
    EXPECT_EQ(record_refs(source),
              (std::vector<std::string>{"calendar.ics", "interests.csv", "notes.md", "people.json"}));

    struct Case {
        const char* category;
        const char* value_member; // of the fact's value; empty for a text value
        const char* value;
        const char* record_ref;
        const char* parser;
        const std::string* file;
    };
    const Case cases[] = {
        {"name", "", "Robin Example", "notes.md#line/2", "labeled-text-v1", &notes},
        {"place", "country", "PT", "notes.md#place", "labeled-text-v1", &notes},
        {"interests", "topic", "astronomy", "interests.csv#row/2", "csv-v1", &table},
        {"interests", "topic", "chess", "notes.md#line/4", "labeled-text-v1", &notes},
        {"events", "title", "Dentist, checkup", "calendar.ics#event/1", "ical-v1", &calendar},
        {"family", "name", "Ben", "people.json#/family/0", "json-v1", &document},
    };
    const Json& profile = context.profile.get();
    for (const auto& c : cases) {
        const Json& slot = profile[c.category];
        std::optional<Json> found;
        auto consider = [&](const Json& fact) {
            const Json& value =
                std::string_view(c.value_member).empty() ? fact["value"] : fact["value"][c.value_member];
            if (value == c.value) found = fact;
        };
        if (slot.is_array()) {
            for (const Json& fact : slot)
                consider(fact);
        } else if (!slot.is_null()) {
            consider(slot);
        }
        ASSERT_TRUE(found) << c.category << " " << c.value << " in " << profile.dump();
        const Json& provenance = (*found)["provenance"][0];
        EXPECT_EQ(provenance["source_id"], source["id"]) << c.value;
        EXPECT_EQ(provenance["source_sha256"], wire_sha256_hex(*c.file)) << c.value;
        EXPECT_EQ(provenance["record_ref"], c.record_ref) << c.value;
        EXPECT_EQ(provenance["parser"], c.parser) << c.value;
        EXPECT_EQ(provenance["observed_at"], context.observed_at) << c.value;
    }

    // What the refresh built is a state the store may keep.
    Json state = initial_profile_state();
    state["permission"] = "ALLOW";
    state["sources"] = Json::array({source});
    state["profile"] = profile;
    state["last_refresh"] = summary;
    const auto valid = validate_profile_state(state);
    EXPECT_TRUE(valid) << (valid ? "" : valid.error());
}

} // namespace
} // namespace selka
