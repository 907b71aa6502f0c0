#pragma once

// The sender-and-subject search over message items that mail reads and the family's mail
// learning share.

#include <string_view>

#include "platform/json.hpp"

namespace selka {

// True when the read carries the provider's paging marker (the provider already
// filtered the page) or the query is empty; otherwise true exactly when the Unicode
// lower-cased `sender`, `subject` or `text` of the item (a missing or non-text member
// counting as empty) holds `lowered_query`, which the caller lower-cased the same way,
// as a plain substring.
bool match_sender_subject(bool has_provider_paging, std::string_view lowered_query, const Json& item);

} // namespace selka
