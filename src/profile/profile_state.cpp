/*
 * Checks a whole profile state against fixed rules, and builds the empty and initial states that
 * satisfy them. The check runs from the outside in: member names, simple fields, each source, then
 * each fact, whose provenance is matched with the observations of the sources just checked, and
 * last the rule that facts need the permission ALLOW. The first broken rule ends it, and later
 * steps read members without testing again what earlier ones settled, so the order matters.
 * Nothing is repaired: a value not already in its normal form is refused.
 */
#include "profile/profile_state.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/json_members.hpp"
#include "platform/try.hpp"
#include "profile/profile_facts.hpp"
#include "profile/profile_values.hpp"

namespace selka {
namespace {

// Doubles, which many JSON readers use for numbers, hold every whole number up to this one; 2^53 +
// 1 would be read as 2^53.
constexpr std::uint64_t kGenerationBound = 9'007'199'254'740'992; // 2^53: the first one refused
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::size_t kMostPathChars = 4'096;
constexpr std::size_t kMostLabelChars = 160;
constexpr std::size_t kMostRecordRefChars = 2'048;
constexpr std::size_t kMostParserChars = 32;
constexpr std::size_t kMostProvenanceEntries = 32;
// These three are inclusive bounds on the totals of a stored refresh. A scan allowed to count past
// them would produce a state that fails validation and is never saved, so raise them together with
// the limits of the scan.
constexpr std::uint64_t kMostFilesRead = 256;
constexpr std::uint64_t kMostBytesRead = 16'777'216;
constexpr std::uint64_t kMostRecordsRead = 2'000;

// A limit code that the refresh summary can write must be listed here, or the refreshed state is
// refused as STATE_INVALID.
constexpr std::array<std::string_view, 6> kRefreshLimits = {
    "DEPTH_LIMIT", "ENTRY_LIMIT", "FACT_LIMIT", "FILE_LIMIT", "BYTE_LIMIT", "TIME_LIMIT",
};

// The categories holding at most one fact; the others hold lists.
bool is_single_fact_category(std::string_view category) {
    return category == "name" || category == "place";
}

tl::unexpected<ProfileCode> invalid() {
    return tl::make_unexpected(kStateInvalid);
}

ProfileResult<void> require(bool rule_holds) {
    if (!rule_holds) return invalid();
    return {};
}

bool is_integer(const Json& value) {
    return non_negative_integer(value).has_value();
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_one_of(const Json& value, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return is_text(value, word); });
}

bool is_clean_text(const Json& value, std::size_t max_chars) {
    return clean_required_text(value, max_chars).has_value();
}

// True when the object's member names are exactly `names`; no code, for the one record
// (the binding) whose member set chooses its form.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
    return check_request_fields(value, names).has_value();
}

// The member set picks one of two forms, and values are read only after it matched. A set that
// fits neither, such as dev and ino without uid, gives STATE_INVALID and not the field code other
// records give.
ProfileResult<void> check_binding(const Json& binding) {
    if (has_exactly(binding, {"dev", "ino", "uid"})) {
        return require(is_integer(binding["dev"]) && is_integer(binding["ino"]) &&
                       is_integer(binding["uid"]));
    }
    if (has_exactly(binding, {"platform", "volume_serial", "file_index", "owner_sid_sha256"})) {
        return require(is_text(binding["platform"], "windows") && is_integer(binding["volume_serial"]) &&
                       is_integer(binding["file_index"]) && is_sha256_hex(binding["owner_sid_sha256"]));
    }
    return invalid();
}

ProfileResult<void> check_observation(const Json& observation) {
    // Comes first here and in the other record checks, because indexing a const JSON object by a
    // name it lacks is undefined; the reads below rely on each name being present.
    TRY(check_request_fields(observation, {"sha256", "record_ref", "parser", "observed_at"}));
    return require(is_sha256_hex(observation["sha256"]) &&
                   is_clean_text(observation["record_ref"], kMostRecordRefChars) &&
                   is_clean_text(observation["parser"], kMostParserChars) &&
                   is_integer(observation["observed_at"]));
}

ProfileResult<void> check_source(const Json& source, std::set<std::string>& seen_ids) {
    TRY(check_request_fields(source, {"id", "path", "label", "kind", "enabled", "binding", "observations"}));
    const Json& id = source["id"];
    // The order within the condition matters: get would throw on an id that is not text. The
    // insert reports false for an id seen before, so two sources with one id make the state
    // invalid.
    TRY(require(is_sha256_hex(id) && seen_ids.insert(id.get<std::string>()).second));
    TRY(require(is_clean_text(source["path"], kMostPathChars) &&
                is_clean_text(source["label"], kMostLabelChars)));
    TRY(require(source["enabled"].is_boolean()));
    TRY(require(is_one_of(source["kind"], {"file", "directory"})));
    TRY(check_binding(source["binding"]));
    const Json& observations = source["observations"];
    TRY(require(observations.is_array()));
    for (const Json& observation : observations)
        TRY(check_observation(observation));
    return {};
}

// Sources by id, checked already, for matching provenance to what was observed.
using SourcesById = std::map<std::string, const Json*, std::less<>>;

// The entry names an observation of its source: same file digest, parser and refresh,
// and a record reference that continues the file's own reference after "#". Whether
// the source is enabled does not matter.
bool matches_an_observation(const Json& entry, const SourcesById& sources) {
    const auto source = sources.find(entry["source_id"].get_ref<const std::string&>());
    if (source == sources.end()) return false;
    const std::string& record_ref = entry["record_ref"].get_ref<const std::string&>();
    for (const Json& observation : (*source->second)["observations"]) {
        const std::string& file_ref = observation["record_ref"].get_ref<const std::string&>();
        if (json_equal(observation["sha256"], entry["source_sha256"]) &&
            json_equal(observation["parser"], entry["parser"]) &&
            json_equal(observation["observed_at"], entry["observed_at"]) &&
            record_ref.size() > file_ref.size() && record_ref.compare(0, file_ref.size(), file_ref) == 0 &&
            record_ref[file_ref.size()] == '#') {
            return true;
        }
    }
    return false;
}

ProfileResult<void> check_provenance_entry(const Json& entry, const SourcesById& sources) {
    TRY(check_request_fields(entry, {"source_id", "source_sha256", "record_ref", "parser", "observed_at"}));
    // The parser needs no check of its own: it must equal the parser of an observation, which
    // check_observation has already held to clean text.
    TRY(require(is_sha256_hex(entry["source_id"]) && is_sha256_hex(entry["source_sha256"]) &&
                is_clean_text(entry["record_ref"], kMostRecordRefChars) && is_integer(entry["observed_at"])));
    return require(matches_an_observation(entry, sources));
}

ProfileResult<void> check_fact(std::string_view category, const Json& fact, const SourcesById& sources) {
    TRY(check_request_fields(fact, {"id", "value", "status", "provenance"}));
    TRY(require(is_sha256_hex(fact["id"])));
    TRY(require(is_text(fact["status"], "DERIVED")));
    // A stored zone is judged by its name alone: a name the zone database has since
    // dropped must not lock the owner out of their own profile, forgetting included.
    const ZoneRules stored_zones{.root = std::string(kZoneInfoRoot), .require_database_entry = false};
    const auto normalized = normalize_profile_fact(category, fact["value"], stored_zones);
    // The stored value must come out of the normalization unchanged. A stricter or different
    // normalization therefore makes states that hold older values fail to load, so such a change
    // needs a plan for stored files.
    TRY(require(normalized.has_value() && json_equal(*normalized, fact["value"])));
    const Json& provenance = fact["provenance"];
    // A fact needs at least one origin and may have 32; a 33rd makes the state invalid.
    TRY(require(provenance.is_array() && !provenance.empty() && provenance.size() <= kMostProvenanceEntries));
    for (const Json& entry : provenance)
        TRY(check_provenance_entry(entry, sources));
    return {};
}

// A single-fact category says "nothing known" with null, a list category with an empty array. So
// "name": null passes, while "family": null is refused.
ProfileResult<void> check_category(std::string_view category, const Json& facts, const SourcesById& sources) {
    if (is_single_fact_category(category)) {
        if (facts.is_null()) return {};
        return check_fact(category, facts, sources);
    }
    TRY(require(facts.is_array()));
    for (const Json& fact : facts)
        TRY(check_fact(category, fact, sources));
    return {};
}

// The bound itself passes, and a value that is not a non-negative integer counts as out of range.
bool is_integer_at_most(const Json& value, std::uint64_t most) {
    const auto number = non_negative_integer(value);
    return number && *number <= most;
}

ProfileResult<void> check_last_refresh(const Json& refresh) {
    // Null stands for no refresh on record, as in a new state or after the facts were forgotten.
    if (refresh.is_null()) return {};
    TRY(check_request_fields(
        refresh, {"status", "observed_at", "files_read", "bytes_read", "records_read", "skipped", "limits"}));
    TRY(require(is_one_of(refresh["status"], {"READY", "PARTIAL"})));
    // `skipped` has no upper bound here, unlike the three totals before it.
    TRY(require(
        is_integer(refresh["observed_at"]) && is_integer_at_most(refresh["files_read"], kMostFilesRead) &&
        is_integer_at_most(refresh["bytes_read"], kMostBytesRead) &&
        is_integer_at_most(refresh["records_read"], kMostRecordsRead) && is_integer(refresh["skipped"])));
    const Json& limits = refresh["limits"];
    TRY(require(limits.is_array()));
    for (const Json& limit : limits) {
        TRY(require(limit.is_string() &&
                    std::find(kRefreshLimits.begin(), kRefreshLimits.end(),
                              limit.get_ref<const std::string&>()) != kRefreshLimits.end()));
    }
    return {};
}

} // namespace

ProfileResult<void> check_request_fields(const Json& value, std::initializer_list<std::string_view> names) {
    const auto fault = check_member_set(value, std::span(names.begin(), names.size()), true);
    if (!fault) return {};
    return tl::make_unexpected(*fault == MemberSetFault::NotAnObject ? kObjectRequired
                                                                     : kUnknownOrMissingField);
}

// The kind is tested first because get_ref throws on a value that is not text. Capital digits are
// refused, so one digest has one spelling and ids can be compared as plain text.
bool is_sha256_hex(const Json& value) {
    return value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), kSha256HexDigits);
}

// Takes its names from kProfileCategories, while validate_profile_state lists the names it accepts
// by hand. A category added to one and not the other would make even this empty profile fail the
// check.
Json empty_profile() {
    Json profile = Json::object();
    for (const std::string_view category : kProfileCategories)
        profile[std::string(category)] = is_single_fact_category(category) ? Json(nullptr) : Json::array();
    return profile;
}

// The store hands this out without validating it when there is no file, so it must satisfy the
// rules as it stands. UNSET blocks refresh and select_source until an allow, which as the first
// change saves generation 1.
Json initial_profile_state() {
    return Json{{"schema", kProfileStateSchema}, {"generation", 0U},
                {"permission", "UNSET"},         {"permission_version", kProfilePermissionVersion},
                {"sources", Json::array()},      {"profile", empty_profile()},
                {"last_refresh", nullptr}};
}

ProfileResult<void> validate_profile_state(const Json& state) {
    TRY(check_request_fields(state, {"schema", "generation", "permission", "permission_version", "sources",
                                     "profile", "last_refresh"}));
    TRY(require(is_text(state["schema"], kProfileStateSchema)));
    TRY(require(is_text(state["permission_version"], kProfilePermissionVersion)));
    TRY(require(is_integer_at_most(state["generation"], kGenerationBound - 1)));
    TRY(require(is_one_of(state["permission"], {"UNSET", "ALLOW", "DENY"})));
    const Json& profile = state["profile"];
    TRY(check_request_fields(
        profile, {"name", "place", "family", "interests", "payments", "events", "projects", "timezones"}));
    const Json& sources = state["sources"];
    TRY(require(sources.is_array()));

    // Lives across the whole loop, since a repeated id shows only when sources are compared with
    // those before them.
    std::set<std::string> seen_ids;
    SourcesById by_id;
    for (const Json& source : sources) {
        TRY(check_source(source, seen_ids));
        // The map points into `state` and copies no source; this holds because the state is const
        // here and the map ends with the call. Adding a source only after its check lets the
        // provenance match read observations without testing their kinds.
        by_id.emplace(source["id"].get<std::string>(), &source);
    }
    // Runs after all sources are in the map, since a fact may name any of them whatever their
    // order.
    for (const std::string_view category : kProfileCategories)
        TRY(check_category(category, profile[std::string(category)], by_id));
    TRY(check_last_refresh(state["last_refresh"]));

    // UNSET counts like DENY: a single name fact under either gives REVOKED_FACTS. Being last,
    // this code is given only for a state that is otherwise well formed. Listed sources are
    // allowed under any permission.
    if (!is_text(state["permission"], "ALLOW") && !json_equal(profile, empty_profile())) {
        return tl::make_unexpected(kRevokedFacts);
    }
    return {};
}

} // namespace selka
