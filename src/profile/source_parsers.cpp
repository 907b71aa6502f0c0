#include "profile/source_parsers.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/json_full.hpp"
#include "platform/secret_text.hpp"
#include "platform/utf8.hpp"
#include "profile/calendar_zones.hpp"
#include "profile/profile_values.hpp"

namespace selka {
namespace {

constexpr std::size_t kIcalDateBytes = 8;
constexpr std::size_t kIcalDateTimeBytes = 16;
constexpr std::size_t kIcalLocalDateTimeBytes = 15;

// The file's lines: cut at each line feed, a carriage return just before it going with
// it; a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// A text value as a kept text holds it: the format's escapes undone, and a line break
// (which a kept text holds none of) read as a space. A tab, which the format allows in a
// text as it stands, is read as a space too, as in a mail header.
std::string unescape_ical_text(std::string_view value) {
    std::string text = calendar_text(value);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    return text;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A parser's view of one file: where its records are merged.
class RecordSink {
public:
    RecordSink(RefreshContext& context, const ProfileSourceFile& file, std::string_view parser)
        : context_(context), file_(file), parser_(parser) {}

    void merge(std::string_view category, const Json& record, std::string_view locator) {
        merge_profile_facts(context_, category, record, file_.source, file_.source_sha256, ref(locator),
                            parser_);
    }
    void map(std::string_view category, const Json& record, std::string_view locator) {
        map_profile_json(context_, category, record, file_.source, file_.source_sha256, ref(locator),
                         parser_);
    }
    // A record passed over; the scan reports it with the refresh.
    void skip() { ++context_.skipped; }
    // Whether the refresh holds all the facts it may: a later record is only noted as
    // past the limit, so nothing of it needs working out.
    bool full() const { return context_.records_read >= kMostFactsPerRefresh; }

private:
    std::string ref(std::string_view locator) const {
        return std::string(file_.reference_base) + "#" + std::string(locator);
    }

    RefreshContext& context_;
    const ProfileSourceFile& file_;
    std::string_view parser_;
};

// The calendar text with its folds undone: a line break (CR LF, or a lone LF as the
// line cutting takes it) followed by one space or tab continues the line before, and
// both go. Exporters fold every line longer than 75 octets, titles included.
std::string unfold_ical(std::string_view text) {
    std::string unfolded;
    unfolded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t feed = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 1 : i;
        if (text[feed] == '\n' && feed + 1 < text.size() &&
            (text[feed + 1] == ' ' || text[feed + 1] == '\t')) {
            i = feed + 1;
            continue;
        }
        unfolded.push_back(text[i]);
    }
    return unfolded;
}

// One content line of a calendar: `name *(";" param) ":" value`. The name ends at the
// first ';' or ':'; a parameter value in double quotes may hold ':', ';' and ',', so the
// value starts at the first ':' outside quotes. Names come lowered; a parameter's value
// loses the quotes around it.
struct ContentLine {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string_view value;

    const std::string* parameter(std::string_view wanted) const {
        for (const auto& [key, text] : parameters) {
            if (key == wanted) return &text;
        }
        return nullptr;
    }
};

// Nothing for a line without a value or with a parameter that breaks the grammar (no
// '=', a quote left open).
std::optional<ContentLine> read_content_line(std::string_view line) {
    std::size_t at = line.find_first_of(";:");
    if (at == std::string_view::npos) return std::nullopt;
    ContentLine content{ascii_lower(line.substr(0, at)), {}, {}};
    while (line[at] == ';') {
        const std::size_t equals = line.find_first_of("=;:", at + 1);
        if (equals == std::string_view::npos || line[equals] != '=' || equals == at + 1) return std::nullopt;
        std::string key = ascii_lower(line.substr(at + 1, equals - at - 1));
        at = equals + 1;
        const std::size_t value_start = at;
        // One value or a list of them, each plain or quoted; a list is kept as written.
        while (true) {
            if (at < line.size() && line[at] == '"') {
                const std::size_t close = line.find('"', at + 1);
                if (close == std::string_view::npos) return std::nullopt;
                at = close + 1;
            } else {
                at = line.find_first_of(",;:\"", at);
                if (at == std::string_view::npos || line[at] == '"') return std::nullopt;
            }
            if (at >= line.size()) return std::nullopt;
            if (line[at] != ',') break;
            ++at;
        }
        if (line[at] != ';' && line[at] != ':') return std::nullopt;
        std::string_view text = line.substr(value_start, at - value_start);
        if (text.size() >= 2 && text.front() == '"' && text.find('"', 1) == text.size() - 1)
            text = text.substr(1, text.size() - 2);
        content.parameters.emplace_back(std::move(key), std::string(text));
    }
    content.value = line.substr(at + 1);
    return content;
}

// A DTSTART or DTEND as the fact holds it. VALUE=DATE takes a date alone and
// VALUE=DATE-TIME a date-time alone; a date-time written without 'Z' is a moment only in
// the zone its TZID names, and a floating one (no TZID) names none.
std::optional<std::string> ical_moment(const ContentLine& line, CalendarZones& zones) {
    const std::string* type = line.parameter("value");
    const std::string kind = type == nullptr ? std::string() : ascii_lower(*type);
    if (!kind.empty() && kind != "date" && kind != "date-time") return std::nullopt;
    const bool is_date = line.value.size() == kIcalDateBytes;
    if ((kind == "date" && !is_date) || (kind == "date-time" && is_date)) return std::nullopt;
    if (auto value = ical_date_value(line.value)) return value;
    const std::string* tzid = line.parameter("tzid");
    const auto local = ical_local_time(line.value);
    if (tzid == nullptr || !local) return std::nullopt;
    return zones.utc_of(*tzid, *local);
}

void parse_ical(RecordSink& sink, std::string_view text) {
    const std::string unfolded = unfold_ical(text);
    const std::vector<std::string_view> lines = lines_of(unfolded);
    CalendarZones zones(lines);
    std::optional<Json> event;
    // Components nested in the open event (an alarm, say): their properties describe
    // them, never the event, so they are passed over until the component closes.
    std::uint64_t nested = 0;
    std::uint64_t events = 0;
    for (const std::string_view line : lines) {
        // Names of properties and components are read in any letter case.
        const std::string trimmed = ascii_lower(trim_unicode_whitespace(line));
        if (trimmed == "begin:vevent") {
            // An event begun inside one still open: the open one never ended, and is
            // passed over.
            if (event) sink.skip();
            event = Json::object();
            nested = 0;
            continue;
        }
        if (trimmed == "end:vevent") {
            if (!event) continue;
            sink.merge("events", *event, fmt::format("event/{}", ++events));
            event.reset();
            continue;
        }
        if (!event) continue;
        if (trimmed.starts_with("begin:")) {
            ++nested;
            continue;
        }
        if (trimmed.starts_with("end:")) {
            if (nested > 0) --nested;
            continue;
        }
        if (nested > 0) continue;
        const auto content = read_content_line(line);
        if (!content) continue;
        if (content->name == "summary") {
            (*event)["title"] = unescape_ical_text(content->value);
        } else if ((content->name == "dtstart" || content->name == "dtend") && !sink.full()) {
            const auto moment = ical_moment(*content, zones);
            (*event)[content->name == "dtstart" ? "start" : "end"] = moment ? Json(*moment) : Json(nullptr);
        }
    }
    // An event the file never ends is passed over.
    if (event) sink.skip();
}

// The value's parts between '|', each trimmed; empty parts are kept.
std::vector<std::string> parts_of(std::string_view value) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = value.find('|', start);
        parts.emplace_back(trim_unicode_whitespace(
            value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return parts;
}

Json part_or(const std::vector<std::string>& parts, std::size_t index, Json fallback) {
    return index < parts.size() ? Json(parts[index]) : std::move(fallback);
}

// False when a credential label refuses the whole file.
bool parse_labeled_text(RecordSink& sink, std::string_view text) {
    Json place = {{"country", ""}, {"postal", ""}, {"label", ""}};
    std::uint64_t number = 0;
    for (const std::string_view raw : lines_of(text)) {
        const std::string locator = fmt::format("line/{}", ++number);
        std::string_view line = trim_unicode_whitespace(raw);
        while (!line.empty() && line.front() == '#')
            line.remove_prefix(1);
        line = trim_unicode_whitespace(line);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string label = unicode_full_lower(trim_unicode_whitespace(line.substr(0, colon)));
        const std::string value(trim_unicode_whitespace(line.substr(colon + 1)));
        if (is_credential_key(label)) return false;
        const std::vector<std::string> parts = parts_of(value);

        if (label == "my name" || label == "owner name") {
            sink.merge("name", value, locator);
        } else if (label == "country") {
            place["country"] = value;
        } else if (label == "place" || label == "location") {
            place["label"] = value;
        } else if (label == "zip" || label == "zip code" || label == "postal" || label == "postal code") {
            place["postal"] = value;
        } else if (label == "event" && parts.size() >= 2) {
            sink.merge("events",
                       Json{{"title", parts[0]}, {"start", parts[1]}, {"end", part_or(parts, 2, nullptr)}},
                       locator);
        } else if (label == "family" && parts.size() == 2) {
            sink.merge("family", Json{{"name", parts[0]}, {"relation", parts[1]}}, locator);
        } else if (label == "payment" && parts.size() >= 2) {
            sink.merge("payments",
                       Json{{"title", parts[0]},
                            {"due_date", parts[1]},
                            {"amount", part_or(parts, 2, nullptr)},
                            {"currency", part_or(parts, 3, nullptr)}},
                       locator);
        } else if (label == "project") {
            sink.merge("projects",
                       Json{{"title", parts[0]},
                            {"next_step", part_or(parts, 1, "")},
                            {"status", part_or(parts, 2, "IDEA")}},
                       locator);
        } else if (label == "interest") {
            sink.merge("interests", Json{{"topic", parts[0]}, {"label", part_or(parts, 1, parts[0])}},
                       locator);
        } else if (label == "timezone") {
            sink.merge("timezones",
                       Json{{"zone", parts[0]},
                            {"country", part_or(parts, 1, "")},
                            {"label", part_or(parts, 2, "")}},
                       locator);
        }
    }
    sink.merge("place", place, "place");
    return true;
}

using CsvTable = std::vector<std::vector<std::string>>;

// The CSV grammar, character by character; nothing when the table breaks it or a bound.
class CsvTokenizer {
public:
    std::optional<CsvTable> read(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            const auto scalar = utf8_decode_at(text, pos);
            if (!scalar || !take(*scalar, text.substr(start, pos - start)) || !within_bounds())
                return std::nullopt;
        }
        if (quoted_) {
            if (!quote_pending_) return std::nullopt;
            quoted_ = false;
        }
        if (!field_.empty() || !row_.empty()) end_row();
        if (!within_bounds()) return std::nullopt;
        return std::move(table_);
    }

private:
    bool take(char32_t c, std::string_view bytes) {
        if (quoted_) {
            if (quote_pending_) {
                quote_pending_ = false;
                if (c == U'"') {
                    field_.push_back('"');
                    return true;
                }
                quoted_ = false;
                closed_ = true; // the character after the closing quote is read as outside
            } else if (c == U'"') {
                quote_pending_ = true;
                return true;
            } else {
                field_.append(bytes);
                return true;
            }
        }
        switch (c) {
        case U',':
            end_field();
            return true;
        case U'\n':
            end_row();
            return true;
        case U'\r':
            return true;
        case U'"':
            if (!field_.empty() || closed_) return false;
            quoted_ = true;
            return true;
        default:
            if (closed_) return is_white_space_scalar(c);
            field_.append(bytes);
            return true;
        }
    }

    void end_field() {
        row_.push_back(std::move(field_));
        field_.clear();
        closed_ = false;
    }
    void end_row() {
        end_field();
        table_.push_back(std::move(row_));
        row_.clear();
    }
    bool within_bounds() const {
        const bool row_ok =
            row_.size() <= kMostCsvFields && (table_.empty() || table_.back().size() <= kMostCsvFields);
        return field_.size() <= kMostCsvFieldBytes && row_ok && table_.size() <= kMostCsvRows;
    }

    std::string field_;
    std::vector<std::string> row_;
    CsvTable table_;
    bool quoted_ = false;
    bool quote_pending_ = false; // inside a quoted section, just after a double quote
    bool closed_ = false;        // a quoted section of this field has been closed
};

// A record's category when its row names none: the first key that tells it.
std::string_view inferred_category(const Json& record) {
    constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {"due_date", "payments"}, {"start", "events"},   {"relation", "family"}, {"topic", "interests"},
        {"zone", "timezones"},    {"postal", "profile"}, {"zip", "profile"},
    };
    for (const auto& [key, category] : kRules) {
        if (record.contains(std::string(key))) return category;
    }
    return "unknown";
}

bool parse_csv(RecordSink& sink, std::string_view text) {
    auto table = CsvTokenizer().read(text);
    if (!table) return false;
    if (table->empty()) return true;
    const std::vector<std::string>& header = table->front();
    if (std::any_of(header.begin(), header.end(),
                    [](const std::string& name) { return is_credential_key(name); })) {
        return false;
    }
    std::vector<std::string> keys;
    for (const std::string& name : header)
        keys.push_back(unicode_full_lower(trim_unicode_whitespace(name)));
    for (std::size_t row = 1; row < table->size(); ++row) {
        const std::vector<std::string>& fields = (*table)[row];
        if (fields.size() != keys.size()) {
            sink.skip();
            continue;
        }
        Json record = Json::object();
        for (std::size_t column = 0; column < keys.size(); ++column)
            record[keys[column]] = fields[column];
        const std::string category = record.contains("kind") && record["kind"].is_string()
                                         ? record["kind"].get<std::string>()
                                         : std::string(inferred_category(record));
        sink.map(category, record, fmt::format("row/{}", row + 1));
    }
    return true;
}

bool parse_json(RecordSink& sink, std::string_view text) {
    auto document = read_json(text);
    if (!document || has_credential_key(*document)) return false;
    const Json& root = *document;
    if (root.is_array()) {
        for (std::size_t i = 0; i < root.size(); ++i) {
            const Json* kind = find_member(root[i], "kind");
            if (kind != nullptr && kind->is_string())
                sink.map(kind->get<std::string>(), root[i], fmt::format("/{}", i));
        }
        return true;
    }
    if (!root.is_object()) return true;
    if (const Json* kind = find_member(root, "kind"); kind != nullptr && kind->is_string()) {
        sink.map(kind->get<std::string>(), root, "/");
        return true;
    }
    if (const Json* profile = find_member(root, "profile"); profile != nullptr && profile->is_object()) {
        sink.map("profile", *profile, "/profile");
    }
    if (const Json* place = find_member(root, "place"); place != nullptr && place->is_object()) {
        sink.merge("place", *place, "/place");
    }
    for (const std::string_view key :
         {"family", "interests", "payments", "events", "projects", "timezones"}) {
        const Json* list = find_member(root, key);
        if (list == nullptr || !list->is_array()) continue;
        for (std::size_t i = 0; i < list->size(); ++i)
            sink.map(key, (*list)[i], fmt::format("/{}/{}", key, i));
    }
    return true;
}

} // namespace

std::optional<std::string> ical_date_value(std::string_view value) {
    std::string text;
    if (value.size() == kIcalDateBytes && is_ascii(value)) {
        text = std::string(value.substr(0, 4)) + "-" + std::string(value.substr(4, 2)) + "-" +
               std::string(value.substr(6, 2));
    } else if (value.size() == kIcalDateTimeBytes && value[8] == 'T' && value[15] == 'Z' && is_ascii(value)) {
        text = std::string(value.substr(0, 4)) + "-" + std::string(value.substr(4, 2)) + "-" +
               std::string(value.substr(6, 2)) + "T" + std::string(value.substr(9, 2)) + ":" +
               std::string(value.substr(11, 2)) + ":" + std::string(value.substr(13, 2)) + "Z";
    } else {
        return std::nullopt;
    }
    if (!is_date_or_utc_datetime(text)) return std::nullopt;
    return text;
}

std::optional<CalendarLocalTime> ical_local_time(std::string_view value) {
    if (value.size() != kIcalLocalDateTimeBytes || value[8] != 'T' || !is_ascii(value)) return std::nullopt;
    const auto as_utc = ical_date_value(std::string(value) + "Z");
    if (!as_utc) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t count) {
        int n = 0;
        for (const char c : value.substr(at, count))
            n = n * 10 + (c - '0');
        return n;
    };
    return CalendarLocalTime{number(0, 4),
                             static_cast<unsigned>(number(4, 2)),
                             static_cast<unsigned>(number(6, 2)),
                             number(9, 2),
                             number(11, 2),
                             number(13, 2)};
}

void map_profile_json(RefreshContext& context, std::string_view category, const Json& record,
                      const Json& source, std::string_view source_sha256, std::string_view record_ref,
                      std::string_view parser) {
    const auto merge = [&](std::string_view as, const Json& value, std::string_view ref) {
        merge_profile_facts(context, as, value, source, source_sha256, ref, parser);
    };
    constexpr std::pair<std::string_view, std::string_view> kPlurals[] = {
        {"event", "events"},       {"payment", "payments"},   {"project", "projects"},
        {"interest", "interests"}, {"timezone", "timezones"},
    };
    for (const auto& [singular, plural] : kPlurals) {
        if (category == singular) return merge(plural, record, record_ref);
    }
    if (category != "profile") return merge(category, record, record_ref);

    const std::string ref(record_ref);
    const Json* name = find_member(record, "name");
    if (name == nullptr) name = find_member(record, "owner_name");
    if (name != nullptr) merge("name", *name, ref + "/name");
    const auto first_of = [&](std::initializer_list<std::string_view> keys,
                              const Json& fallback) -> const Json& {
        for (const std::string_view key : keys) {
            if (const Json* found = find_member(record, key)) return *found;
        }
        return fallback;
    };
    static const Json kNull;
    static const Json kEmpty = "";
    const Json place = {{"country", first_of({"country"}, kNull)},
                        {"postal", first_of({"postal", "zip"}, kEmpty)},
                        {"label", first_of({"location", "label"}, kEmpty)}};
    merge("place", place, ref + "/place");
}

bool has_credential_key(const Json& value) {
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* next = pending.back();
        pending.pop_back();
        if (next->is_object()) {
            for (const auto& [key, member] : next->items()) {
                if (is_credential_key(key)) return true;
                pending.push_back(&member);
            }
        } else if (next->is_array()) {
            for (const Json& element : *next)
                pending.push_back(&element);
        }
    }
    return false;
}

bool is_readable_source_text(std::string_view text, std::string_view extension) {
    if (extension == "ics") return is_valid_utf8(unfold_ical(text));
    return is_valid_utf8(text);
}

std::optional<ParsedSource> parse_profile_source(const RefreshContext& context,
                                                 const ProfileSourceFile& file) {
    if (refuse_token_like_text(file.text)) return std::nullopt;
    ParsedSource parsed{{}, context};
    if (file.extension == "ics") {
        RecordSink sink(parsed.context, file, kIcalParser);
        parse_ical(sink, file.text);
        parsed.parser = kIcalParser;
        return parsed;
    }
    if (file.extension == "csv" || file.extension == "json") {
        const std::string_view parser = file.extension == "csv" ? kCsvParser : kJsonParser;
        RecordSink sink(parsed.context, file, parser);
        const bool read = file.extension == "csv" ? parse_csv(sink, file.text) : parse_json(sink, file.text);
        if (!read) return std::nullopt;
        parsed.parser = parser;
        return parsed;
    }
    if (file.extension == "md" || file.extension == "txt") {
        RecordSink sink(parsed.context, file, kLabeledTextParser);
        if (!parse_labeled_text(sink, file.text)) return std::nullopt;
        parsed.parser = kLabeledTextParser;
        return parsed;
    }
    return std::nullopt;
}

} // namespace selka
