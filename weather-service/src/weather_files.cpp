/*
 * Turns the weather profile and cache into compact JSON text and back, and keeps those texts as
 * two files in one private folder. The write functions put members in a fixed order through
 * OrderedObject; the read functions accept only the exact set of members with the right types, and
 * give no value for anything else. WeatherStore handles plain text and knows nothing of its
 * content, so a caller pairs its read with read_profile or read_cache, and its write with the
 * matching write function. A change to a record's members has to be made on both sides.
 */
#include "weather_files.hpp"

#include <cmath>
#include <initializer_list>

#include "manor_client/custody.hpp"
#include "platform/json_full.hpp"

namespace selka::weather {
namespace {

constexpr std::string_view kProfileFileName = "weather-profile.json";
constexpr std::string_view kCacheFileName = "weather-last.json";

// An object written member by member in the order of its record, compact.
class OrderedObject {
public:
    // Used here for plain values. Nested records go through add_text as finished text, which keeps
    // their own member order.
    OrderedObject& add(std::string_view name, const Json& value) {
        return add_text(name, write_sorted_compact(value));
    }
    // The text is appended unchecked, so it must already be valid JSON. The name goes through the
    // JSON writer, which quotes and escapes it. Adding 1 as "a" and 2 as "b" gives {"a":1,"b":2}
    // after finish.
    OrderedObject& add_text(std::string_view name, std::string_view json_text) {
        text_ += first_ ? "" : ",";
        first_ = false;
        text_ += write_sorted_compact(Json(std::string(name)));
        text_ += ':';
        text_ += json_text;
        return *this;
    }
    // Moves the text out, so the object is spent after this call. With no members added the result
    // is {}.
    std::string finish() {
        text_ += "}";
        return std::move(text_);
    }

private:
    std::string text_ = "{";
    bool first_ = true;
};

// An absent value is written as null, not left out, because has_exactly refuses a record with a
// missing member when it is read back.
Json optional_value(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string write_cond(const Cond& cond) {
    return OrderedObject().add("kind", cond.kind).add("label", cond.label).add("night", cond.night).finish();
}

// The two lists are built as text first and then placed in the record, so hours and days keep the
// member order of their own records.
std::string write_snapshot(const Snapshot& snapshot) {
    std::string hours = "[";
    for (const auto& hour : snapshot.hours) {
        // The text starts as "[", so a length above 1 means an item is already there and a comma
        // is due.
        hours += hours.size() > 1 ? "," : "";
        hours += OrderedObject()
                     .add("time", hour.time)
                     .add("temp", hour.temp)
                     .add_text("cond", write_cond(hour.cond))
                     .finish();
    }
    std::string days = "[";
    for (const auto& day : snapshot.days) {
        days += days.size() > 1 ? "," : "";
        days += OrderedObject()
                    .add("date", day.date)
                    .add("high", day.high)
                    .add("low", day.low)
                    .add_text("cond", write_cond(day.cond))
                    .finish();
    }
    // The closing brackets are added here, so an empty list comes out as [].
    return OrderedObject()
        .add("fetched_at", snapshot.fetched_at)
        .add("observed", snapshot.observed)
        .add("temp", snapshot.temp)
        .add_text("cond", write_cond(snapshot.cond))
        .add("high", snapshot.high)
        .add("low", snapshot.low)
        .add_text("hours", hours + "]")
        .add_text("days", days + "]")
        .finish();
}

// An object holding exactly the named members.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
    // Equal size plus every name present leaves no room for an extra member, as long as the names
    // are distinct. Callers rely on this before indexing, since indexing a const value by a
    // missing key is undefined.
    if (!value.is_object() || value.size() != names.size()) return false;
    for (auto name : names)
        if (find_member(value, name) == nullptr) return false;
    return true;
}

// Whole numbers pass too, so a latitude stored as 52 reads as 52.0.
std::optional<double> number_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// Refuses a number written with a fraction, even 3.0, because that is parsed as floating point.
std::optional<std::int64_t> integer_of(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // An unsigned value above the signed maximum would turn negative when converted:
    // 9223372036854775808 is refused, 9223372036854775807 is kept.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return value.get<std::int64_t>();
}

// The shape is checked first, then the types, so the conversions at the end cannot meet a value of
// the wrong kind.
std::optional<Cond> read_cond(const Json& value) {
    if (!has_exactly(value, {"kind", "label", "night"})) return std::nullopt;
    const Json& kind = value["kind"];
    const Json& label = value["label"];
    const Json& night = value["night"];
    if (!kind.is_string() || !label.is_string() || !night.is_boolean()) return std::nullopt;
    return Cond{kind.get<std::string>(), label.get<std::string>(), night.get<bool>()};
}

// All or nothing: one bad hour or day discards the whole snapshot, so a caller never gets a partly
// filled one.
std::optional<Snapshot> read_snapshot_record(const Json& value) {
    if (!has_exactly(value, {"fetched_at", "observed", "temp", "cond", "high", "low", "hours", "days"}))
        return std::nullopt;
    Snapshot snapshot;
    auto fetched_at = non_negative_integer(value["fetched_at"]);
    auto temp = integer_of(value["temp"]);
    auto high = integer_of(value["high"]);
    auto low = integer_of(value["low"]);
    auto cond = read_cond(value["cond"]);
    const Json& observed = value["observed"];
    const Json& hours = value["hours"];
    const Json& days = value["days"];
    if (!fetched_at || !temp || !high || !low || !cond || !observed.is_string() || !hours.is_array() ||
        !days.is_array())
        return std::nullopt;
    // Both lists start empty and are filled in stored order below; an empty list is accepted.
    snapshot = Snapshot{*fetched_at, observed.get<std::string>(), *temp, *cond, *high, *low, {}, {}};
    for (const Json& item : hours) {
        if (!has_exactly(item, {"time", "temp", "cond"}) || !item["time"].is_string()) return std::nullopt;
        auto hour_temp = integer_of(item["temp"]);
        auto hour_cond = read_cond(item["cond"]);
        if (!hour_temp || !hour_cond) return std::nullopt;
        snapshot.hours.push_back(Hour{item["time"].get<std::string>(), *hour_temp, *hour_cond});
    }
    for (const Json& item : days) {
        if (!has_exactly(item, {"date", "high", "low", "cond"}) || !item["date"].is_string())
            return std::nullopt;
        auto day_high = integer_of(item["high"]);
        auto day_low = integer_of(item["low"]);
        auto day_cond = read_cond(item["cond"]);
        if (!day_high || !day_low || !day_cond) return std::nullopt;
        snapshot.days.push_back(Day{item["date"].get<std::string>(), *day_high, *day_low, *day_cond});
    }
    return snapshot;
}

// These are rules on values, applied by read_profile after the types are known to be right.
bool passes_profile_rules(const Profile& profile) {
    if (!is_valid_place(profile.latitude, profile.longitude) || !is_valid_units(profile.units) ||
        !is_valid_label(profile.label))
        return false;
    // A disabled profile may hold any consent or none. An enabled one needs exactly the current
    // consent version and a consent time, so one carrying a different version is refused as a
    // whole.
    return !profile.enabled || (profile.consent == kConsentVersion && profile.consented_at.has_value());
}

} // namespace

std::string_view weather_file_name(WeatherFile file) {
    return file == WeatherFile::Profile ? kProfileFileName : kCacheFileName;
}

// These members must match the list in read_profile; one added only here would make every newly
// written profile unreadable.
std::string write_profile(const Profile& profile) {
    return OrderedObject()
        .add("enabled", profile.enabled)
        .add("label", profile.label)
        .add("latitude", profile.latitude)
        .add("longitude", profile.longitude)
        .add("units", profile.units)
        .add("consent", optional_value(profile.consent))
        .add("consented_at", optional_value(profile.consented_at))
        .finish();
}

// Performs no checks of its own. A missing error or snapshot becomes null, which read_cache turns
// back into no value.
std::string write_cache(const Cache& cache) {
    return OrderedObject()
        .add("key", cache.key)
        .add("last_attempt", cache.last_attempt)
        .add("last_ok", cache.last_ok)
        .add("last_error", optional_value(cache.last_error))
        .add_text("snapshot", cache.snapshot ? write_snapshot(*cache.snapshot) : "null")
        .finish();
}

// Gives no value alike for text that is not JSON, a wrong set of members, a wrong type or a broken
// rule; the caller cannot tell which it was.
std::optional<Profile> read_profile(std::string_view text) {
    auto value = read_json(text);
    if (!value || !has_exactly(*value, {"enabled", "label", "latitude", "longitude", "units", "consent",
                                        "consented_at"}))
        return std::nullopt;
    const Json& v = *value;
    auto latitude = number_of(v["latitude"]);
    auto longitude = number_of(v["longitude"]);
    const Json& consent = v["consent"];
    const Json& consented_at = v["consented_at"];
    // The types are settled before the conversions below, because get throws on a value of another
    // type.
    if (!v["enabled"].is_boolean() || !v["label"].is_string() || !latitude || !longitude ||
        !v["units"].is_string() || !(consent.is_null() || consent.is_string()) ||
        !(consented_at.is_null() || non_negative_integer(consented_at)))
        return std::nullopt;
    Profile profile{v["enabled"].get<bool>(),
                    v["label"].get<std::string>(),
                    *latitude,
                    *longitude,
                    v["units"].get<std::string>(),
                    consent.is_null() ? std::nullopt : std::optional<std::string>(consent.get<std::string>()),
                    non_negative_integer(consented_at)};
    // A well-formed file can still hold a latitude of 95 or an unknown unit, so the rules are
    // applied to the stored values as well.
    if (!passes_profile_rules(profile)) return std::nullopt;
    return profile;
}

std::optional<Cache> read_cache(std::string_view text) {
    auto value = read_json(text);
    if (!value || !has_exactly(*value, {"key", "last_attempt", "last_ok", "last_error", "snapshot"}))
        return std::nullopt;
    const Json& v = *value;
    auto last_attempt = non_negative_integer(v["last_attempt"]);
    const Json& last_error = v["last_error"];
    if (!v["key"].is_string() || !last_attempt || !v["last_ok"].is_boolean() ||
        !(last_error.is_null() || last_error.is_string()))
        return std::nullopt;
    Cache cache{v["key"].get<std::string>(), *last_attempt, v["last_ok"].get<bool>(),
                last_error.is_null() ? std::nullopt
                                     : std::optional<std::string>(last_error.get<std::string>()),
                std::nullopt};
    // Null means no snapshot was stored and is accepted. It is tested first because
    // read_snapshot_record gives no value for it, just as for a damaged record, and a damaged one
    // refuses the whole cache.
    if (!v["snapshot"].is_null()) {
        cache.snapshot = read_snapshot_record(v["snapshot"]);
        if (!cache.snapshot) return std::nullopt;
    }
    return cache;
}

// Three outcomes: the text, no value when there is nothing stored, or a fault. Keeping the last
// two apart lets a caller treat a first start differently from a folder it cannot use.
tl::expected<std::optional<std::string>, StoreFault> WeatherStore::read(WeatherFile file) const {
    auto dir = open_custody_dir(folder_, false, CustodyMode::Private);
    if (!dir) {
        // A missing folder means nothing has been stored yet; every other failure to open it is a
        // fault.
        if (dir.error().is(kCustodyMissing)) return std::nullopt;
        return tl::make_unexpected(StoreFault{});
    }
    auto bytes = read_custody_file(*dir, weather_file_name(file), kMaxWeatherFileBytes);
    if (!bytes) return tl::make_unexpected(StoreFault{});
    // The outer result carried the failure, and this inner one says whether there were bytes at
    // all. An empty file would be text of length zero, not no value.
    if (!*bytes) return std::nullopt;
    return std::string((*bytes)->begin(), (*bytes)->end());
}

tl::expected<void, StoreFault> WeatherStore::write(WeatherFile file, std::string_view text) const {
    // The same bound as in read, so a text accepted here is not too large to be read back. A text
    // of exactly the bound passes, and a longer one is refused before the folder is opened.
    if (text.size() > kMaxWeatherFileBytes) return tl::make_unexpected(StoreFault{});
    auto dir = open_custody_dir(folder_, true, CustodyMode::Private);
    if (!dir) return tl::make_unexpected(StoreFault{});
    // A view of the caller's bytes without a copy, valid because `text` outlives the call below.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!replace_custody_file(*dir, weather_file_name(file), bytes)) return tl::make_unexpected(StoreFault{});
    return {};
}

} // namespace selka::weather
