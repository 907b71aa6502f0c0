#pragma once

// The sender-and-subject search over message items that mail reads share, and the search
// text of the family's mail learning, lowered the same way.

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace selka {

// True when the read carries the provider's paging marker (the provider already
// filtered the page) or the query is empty; otherwise true exactly when the Unicode
// lower-cased `sender`, `subject` or `text` of the item (a missing or non-text member
// counting as empty) holds `lowered_query`, which the caller lower-cased the same way,
// as a plain substring.
bool match_sender_subject(bool has_provider_paging, std::string_view lowered_query, const Json& item);

// What mail learning searches in a preview: the sender, one space and the preview, under
// the same full Unicode lower-casing, so its lower-case ASCII words are found as plain
// substrings with no regard for word boundaries.
std::string mail_search_text(std::string_view sender, std::string_view preview);

} // namespace selka
