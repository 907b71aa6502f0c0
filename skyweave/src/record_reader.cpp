/*
 * Turns one JSON object into typed values, one field at a time, and answers every mismatch with
 * the single refusal code given to the reader. The typed accessors go through member, which notes
 * each name asked for, and finish then compares those notes with the keys actually present. A
 * caller therefore asks for all the fields it knows, optional ones included, and calls finish
 * last.
 */
#include "skyweave/record_reader.hpp"

#include <algorithm>

#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::skyweave {

RecordReader::RecordReader(const Json& value, std::string_view refusal) : value_(value), refusal_(refusal) {}

tl::unexpected<RegistryError> RecordReader::refuse() const {
    return registry_failure(refusal_);
}

RegistryResult<const Json*> RecordReader::member(std::string_view field) {
    if (!value_.is_object()) return refuse();
    // The name is noted before the lookup, so asking counts even when the field turns out to be
    // absent.
    asked_.emplace_back(field);
    return find_member(value_, field);
}

RegistryResult<const Json*> RecordReader::required(std::string_view field) {
    const Json* found = TRY(member(field));
    // Only an absent field is refused here. A JSON null passes, to be refused by the type checks
    // of the typed accessors or handed on by value.
    if (found == nullptr) return refuse();
    return found;
}

RegistryResult<std::string> RecordReader::text(std::string_view field) {
    const Json* found = TRY(required(field));
    if (!found->is_string()) return refuse();
    return found->get<std::string>();
}

RegistryResult<std::uint64_t> RecordReader::counter(std::string_view field) {
    const Json* found = TRY(required(field));
    auto number = non_negative_integer(*found);
    // This tests for an empty result, not for the number 0.
    if (!number) return refuse();
    return *number;
}

RegistryResult<bool> RecordReader::flag(std::string_view field) {
    const Json* found = TRY(required(field));
    if (!found->is_boolean()) return refuse();
    return found->get<bool>();
}

RegistryResult<std::vector<std::string>> RecordReader::text_list(std::string_view field) {
    const Json* found = TRY(required(field));
    if (!found->is_array()) return refuse();
    std::vector<std::string> list;
    list.reserve(found->size());
    for (const Json& element : *found) {
        // One element that is not a string refuses the whole list, while an empty array gives an
        // empty list.
        if (!element.is_string()) return refuse();
        list.push_back(element.get<std::string>());
    }
    return list;
}

RegistryResult<std::map<std::string, std::string>> RecordReader::text_map(std::string_view field) {
    const Json* found = TRY(required(field));
    if (!found->is_object()) return refuse();
    std::map<std::string, std::string> map;
    for (const auto& [name, element] : found->get_ref<const Json::object_t&>()) {
        if (!element.is_string()) return refuse();
        map.emplace(name, element.get<std::string>());
    }
    return map;
}

RegistryResult<const Json*> RecordReader::record(std::string_view field) {
    const Json* found = TRY(required(field));
    if (!found->is_object()) return refuse();
    return found;
}

// Any JSON type passes, null included, so the caller checks it, as read_catalogue_record does for
// its array.
RegistryResult<const Json*> RecordReader::value(std::string_view field) {
    return required(field);
}

RegistryResult<std::optional<std::string>> RecordReader::optional_text(std::string_view field) {
    const Json* found = TRY(member(field));
    // Absent and null both mean no text; an empty string is still a value.
    if (found == nullptr || found->is_null()) return std::nullopt;
    if (!found->is_string()) return refuse();
    return found->get<std::string>();
}

RegistryResult<void> RecordReader::finish() const {
    // A caller may reach this without asking for anything, and get_ref below throws on a value
    // that is not an object.
    if (!value_.is_object()) return refuse();
    for (const auto& entry : value_.get_ref<const Json::object_t&>()) {
        // After asking for "schema" and "modules", an object that also has "note" is refused, so
        // unknown keys are not silently ignored.
        if (std::find(asked_.begin(), asked_.end(), entry.first) == asked_.end()) return refuse();
    }
    return {};
}

} // namespace selka::skyweave
