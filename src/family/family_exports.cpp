#include "family/family_exports.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "family/family_calendar.hpp"
#include "family/family_store.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

constexpr std::string_view kLocalExport = "LOCAL_EXPORT";

Json answer_with(Json state, std::string_view key, Json export_object) {
    Json answer{{"ok", true}, {std::string(key), std::move(export_object)}};
    answer["data"] = std::move(state);
    return answer;
}

} // namespace

Json family_calendar_export(Json state) {
    Json calendar{{"content", render_family_calendar(state)},
                  {"filename", std::string(kCalendarFileName)},
                  {"status", std::string(kLocalExport)}};
    return answer_with(std::move(state), "calendar", std::move(calendar));
}

Json care_handoff(const Json& state, std::uint64_t created_at) {
    return Json{{"authority", "NONE"},
                {"created_at", created_at},
                {"delivery", "MANUAL_PRIVATE_HANDOFF"},
                {"events", member_or_null(state, "events")},
                {"generation", member_or_null(state, "generation")},
                {"interests", interest_summaries(member_or_null(state, "interests"))},
                {"memories", memory_summaries(member_or_null(state, "memories"))},
                {"notes", member_or_null(state, "mobile")},
                {"projects", member_or_null(state, "projects")},
                {"schema", std::string(kCareHandoffSchema)}};
}

FamilyResult<Json> family_mobile_export(Json state, const FamilyClock& clock) {
    std::string content;
    try {
        content = write_sorted_compact(care_handoff(state, clock()));
    } catch (const nlohmann::json::exception&) {
        return tl::make_unexpected(kFamilyEncode);
    }
    Json mobile{{"filename", std::string(kCareHandoffFileName)},
                {"integrity_sha256", wire_sha256_hex(content)},
                {"status", std::string(kLocalExport)}};
    mobile["content"] = std::move(content);
    return answer_with(std::move(state), "mobile", std::move(mobile));
}

} // namespace selka
