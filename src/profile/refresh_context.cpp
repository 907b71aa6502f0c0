#include "profile/refresh_context.hpp"

#include <algorithm>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_facts.hpp"
#include "profile/profile_state.hpp"

namespace selka {
namespace {

constexpr std::string_view kFactIdPurpose = "ormin.selka.local-profile.v1";

bool holds_one_fact(std::string_view category) {
    return category == "name" || category == "place";
}

} // namespace

RefreshContext new_refresh_context(const RefreshClock& clock) {
    RefreshContext context;
    context.start = clock.monotonic();
    context.profile = empty_profile();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
    context.observed_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    return context;
}

void note_scan_limit(RefreshContext& context, std::string_view limit) {
    if (std::find(context.limits.begin(), context.limits.end(), limit) == context.limits.end()) {
        context.limits.emplace_back(limit);
    }
}

void merge_profile_facts(RefreshContext& context, std::string_view category, const Json& candidate,
                         const Json& source, std::string_view source_sha256, std::string_view record_ref,
                         std::string_view parser) {
    if (context.records_read >= kMostFactsPerRefresh) {
        note_scan_limit(context, kFactLimit);
        return;
    }
    auto value = normalize_profile_fact(category, candidate);
    if (!value) {
        // An event refused (no title, a date it cannot read, an end before its start)
        // is something the owner put in a calendar: the refresh says it was passed over.
        if (category == "events") ++context.skipped;
        return;
    }

    const Json source_id = member_or_null(source, "id");
    // The parser is not part of the id: the same record read again by a changed parser
    // is the same fact; the category and the record's place are, so equal values found
    // in different records stay apart.
    const std::string id = json_sha256_hex(
        Json::array({kFactIdPurpose, source_id, source_sha256, record_ref, category, *value}));
    const Json provenance = {{"source_id", source_id},
                             {"source_sha256", source_sha256},
                             {"record_ref", record_ref},
                             {"parser", parser},
                             {"observed_at", context.observed_at}};
    Json fact = {{"id", id},
                 {"value", std::move(*value)},
                 {"status", "DERIVED"},
                 {"provenance", Json::array({provenance})}};

    Json& slot = context.profile.get()[std::string(category)];
    if (holds_one_fact(category)) {
        if (!slot.is_null()) return;
        slot = std::move(fact);
        ++context.records_read;
        return;
    }
    const Json id_value = id;
    for (const Json& held : slot) {
        if (json_equal(member_or_null(held, "id"), id_value)) return;
    }
    slot.push_back(std::move(fact));
    ++context.records_read;
}

} // namespace selka
