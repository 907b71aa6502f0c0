/*
 * Answers whether a capability is in the catalogue and which hosts its links may use. The lookups
 * by id alone pass the compiled-in document to the overloads that take one, and those parse it and
 * scan its entries in order.
 */
#include "family/capability_catalog.hpp"
#include "platform/json_full.hpp"

#include "family/family_checks.hpp"

namespace selka {
namespace {

// The catalogue's entries, or an empty list when the document does not parse or holds
// none.
Json catalog_entries(std::string_view document) {
    auto parsed = read_json(document);
    if (!parsed) return Json::array();
    const Json* entries = find_member(*parsed, "entries");
    if (entries == nullptr || !entries->is_array()) return Json::array();
    // Returned by value, because the parsed document ends with this function.
    return *entries;
}

bool has_id(const Json& entry, std::string_view id) {
    const std::string* text = string_member(entry, "id");
    // An entry with no text id matches nothing, not even an empty id.
    return text != nullptr && *text == id;
}

} // namespace

bool capability_catalog_has(std::string_view id) {
    return capability_catalog_has(capability_catalog_document(), id);
}

std::vector<std::string> capability_allowed_hosts(std::string_view id) {
    return capability_allowed_hosts(capability_catalog_document(), id);
}

bool capability_catalog_has(std::string_view document, std::string_view id) {
    const Json entries = catalog_entries(document);
    for (const Json& entry : entries)
        if (has_id(entry, id)) return true;
    return false;
}

std::vector<std::string> capability_allowed_hosts(std::string_view document, std::string_view id) {
    const Json entries = catalog_entries(document);
    // The first match decides, even if it has no hosts; later entries with the same id are not
    // merged in.
    for (const Json& entry : entries)
        if (has_id(entry, id)) return collect_text_elements(member_or_null(entry, "allowed_hosts"));
    return {};
}

} // namespace selka
