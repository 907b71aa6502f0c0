/*
 * Matches and builds mail search text with one shared full Unicode lower-casing, so a plain
 * substring test is enough.
 */
#include "family/family_search.hpp"

#include <array>

#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {

bool match_sender_subject(bool has_provider_paging, std::string_view lowered_query, const Json& item) {
    if (has_provider_paging || lowered_query.empty()) return true;
    constexpr std::array<std::string_view, 3> searched = {"sender", "subject", "text"};
    for (std::string_view member : searched) {
        const std::string* text = string_member(item, member);
        if (text == nullptr) continue;
        // Only the item's side is lowered here, and each member is searched alone, so no match can
        // span the sender and the subject.
        if (unicode_full_lower(*text).find(lowered_query) != std::string::npos) return true;
    }
    return false;
}

std::string mail_search_text(std::string_view sender, std::string_view preview) {
    std::string text(sender);
    text.push_back(' ');
    text.append(preview);
    return unicode_full_lower(text);
}

} // namespace selka
