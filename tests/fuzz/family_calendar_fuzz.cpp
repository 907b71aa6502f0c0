// The family calendar writer over any event texts. The first eight input bytes (when
// there are eight) are an event's created_at, little-endian; the rest, split at 0xFF
// (never part of UTF-8), gives up to four events' titles and notes in turn. Whatever
// the texts:
// - as they come (any bytes): every line ends in CR LF with no CR or LF elsewhere, no
//   physical line passes 75 octets, and unfolding then unescaping the SUMMARY and
//   DESCRIPTION lines gives each text back without its CRs;
// - as the family checks let them in (UTF-8, no control character but TAB, LF and CR):
//   the tests' strict reader takes the calendar (each physical line UTF-8 on its own, so
//   no fold splits a character; UID and DTSTAMP in every event) and gets back the texts
//   without their CRs, the stamp (the epoch past the year 9999) and the times.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "family/calendar_reader.hpp"
#include "family/family_calendar.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace {

using selka::Json;
using selka::fuzz::printable;

constexpr std::size_t kMostEvents = 4;
constexpr char kFieldSeparator = '\xFF';
constexpr std::size_t kStampBytes = 8;
constexpr std::int64_t kStart = 1'776'499'200; // 2026-04-18T08:00:00Z
constexpr std::int64_t kEnd = 1'776'526'200;   // 2026-04-18T15:30:00Z
// Lines per event: BEGIN, UID, DTSTAMP, DTSTART, DTEND, SUMMARY, DESCRIPTION, END.
constexpr std::size_t kLinesPerEvent = 8;
constexpr std::size_t kHeaderLines = 4;

struct EventTexts {
    std::string title;
    std::string notes;
};

std::vector<EventTexts> split_events(std::string_view rest) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (fields.size() < kMostEvents * 2) {
        const std::size_t end = rest.find(kFieldSeparator, from);
        fields.emplace_back(
            rest.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    std::vector<EventTexts> events;
    for (std::size_t i = 0; i < fields.size(); i += 2)
        events.push_back({fields[i], i + 1 < fields.size() ? fields[i + 1] : std::string()});
    return events;
}

// The text as a family check lets it in: UTF-8, and no control character but TAB, LF
// and CR.
std::string admissible(std::string_view bytes) {
    const std::string text = selka::utf8_lossy(bytes);
    std::string kept;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto scalar = selka::utf8_decode_at(text, pos);
        if (!scalar) return kept; // cannot happen after utf8_lossy
        const bool allowed = *scalar == '\t' || *scalar == '\n' || *scalar == '\r';
        if (!selka::is_control_scalar(*scalar) || allowed) kept.append(text, start, pos - start);
    }
    return kept;
}

std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

Json calendar_state(const std::vector<EventTexts>& events, std::uint64_t created_at) {
    Json list = Json::array();
    for (std::size_t i = 0; i < events.size(); ++i)
        list.push_back(Json{{"id", "family-work-" + std::to_string(i)},
                            {"created_at", created_at},
                            {"start", "2026-04-18T08:00:00Z"},
                            {"end", "2026-04-18T15:30:00Z"},
                            {"title", events[i].title},
                            {"notes", events[i].notes}});
    return Json{{"events", std::move(list)}};
}

std::string value_after(const std::string& line, std::string_view name) {
    FUZZ_CHECK(line.compare(0, name.size(), name) == 0, printable(line));
    return line.substr(name.size());
}

void check_any_bytes(const std::vector<EventTexts>& events, std::uint64_t created_at) {
    const std::string text = selka::render_family_calendar(calendar_state(events, created_at));
    const selka::test::CalendarReaderOptions octets_only{.require_utf8 = false};
    auto lines = selka::test::unfold_calendar(text, octets_only);
    FUZZ_CHECK(lines.has_value(), lines.error() + ": " + printable(text));
    FUZZ_CHECK(lines->size() == kHeaderLines + 1 + events.size() * kLinesPerEvent, printable(text));
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::size_t first = kHeaderLines + i * kLinesPerEvent;
        const std::string summary = value_after((*lines)[first + 5], "SUMMARY:");
        const std::string description = value_after((*lines)[first + 6], "DESCRIPTION:");
        auto title = selka::test::calendar_reader_detail::unescape_text(summary);
        auto notes = selka::test::calendar_reader_detail::unescape_text(description);
        FUZZ_CHECK(title && *title == without_cr(events[i].title),
                   printable(events[i].title) + " | " + printable(summary));
        FUZZ_CHECK(notes && *notes == without_cr(events[i].notes),
                   printable(events[i].notes) + " | " + printable(description));
    }
}

void check_admissible_texts(std::vector<EventTexts> events, std::uint64_t created_at) {
    for (EventTexts& event : events) {
        event.title = admissible(event.title);
        event.notes = admissible(event.notes);
    }
    const std::string text = selka::render_family_calendar(calendar_state(events, created_at));
    auto reading = selka::test::read_calendar(text);
    FUZZ_CHECK(reading.has_value(), reading.error() + ": " + printable(text));
    FUZZ_CHECK(reading->events.size() == events.size(), printable(text));
    const std::int64_t stamp =
        created_at > selka::kLastFourDigitYearSecs ? 0 : static_cast<std::int64_t>(created_at);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& read = reading->events[i];
        FUZZ_CHECK(read.uid == "family-work-" + std::to_string(i) + "@selka.local", read.uid);
        FUZZ_CHECK(read.summary == without_cr(events[i].title), printable(events[i].title));
        FUZZ_CHECK(read.description == without_cr(events[i].notes), printable(events[i].notes));
        FUZZ_CHECK(read.stamp == stamp,
                   std::to_string(created_at) + " read as " + std::to_string(read.stamp));
        FUZZ_CHECK(read.start == kStart && read.end == kEnd, printable(text));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t created_at = 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    if (size >= kStampBytes) {
        for (std::size_t i = 0; i < kStampBytes; ++i)
            created_at |= static_cast<std::uint64_t>(data[i]) << (8 * i);
        rest.remove_prefix(kStampBytes);
    }
    const std::vector<EventTexts> events = split_events(rest);
    check_any_bytes(events, created_at);
    check_admissible_texts(events, created_at);
    return 0;
}
