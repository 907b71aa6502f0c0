#pragma once

// The capability catalogue: the capabilities (product offerings and plugins) that family
// product records and plugin choices may name, each with the web hosts its links may
// point to. It is the page's own document (ui/selka-capability-catalog.json), compiled
// into the program by the build, and it ships with no entries, so every lookup finds
// nothing. The document is parsed afresh on every lookup; a document that does not parse,
// or whose `entries` is not a list, has no entries.

#include <string>
#include <string_view>
#include <vector>

namespace selka {

// The catalogue's bytes as the build compiled them in.
std::string_view capability_catalog_document();

// True when an entry's `id` is this text, byte for byte.
bool capability_catalog_has(std::string_view id);

// The text elements of `allowed_hosts` of the first entry whose `id` is this text, in
// order (other elements skipped); empty when there is no such entry or no such list.
std::vector<std::string> capability_allowed_hosts(std::string_view id);

// The same lookups over a given document.
bool capability_catalog_has(std::string_view document, std::string_view id);
std::vector<std::string> capability_allowed_hosts(std::string_view document, std::string_view id);

} // namespace selka
