#pragma once

// Reading the setup records from parsed JSON, for the sources of core setup only (it
// includes the full JSON header). A record arrives as an object keyed by field name or
// as an array of its field values in declared order; an enumeration as its word or as
// an object whose one member is the word. Every refusal is a value whose reason is for
// tests and debugging alone: callers answer their own code instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core_setup/core_records.hpp"
#include "platform/json_full.hpp"

namespace selka::core_fields {

template <typename T>
using Read = tl::expected<T, RecordRefusal>;

inline tl::unexpected<RecordRefusal> refuse(std::string reason) {
    return tl::make_unexpected(RecordRefusal{std::move(reason)});
}

struct FieldSpec {
    std::string_view name;
    // The field has a default, so the array form may leave it off the end.
    bool may_be_left_off = false;
};

// The value of each field (null pointer: not given), in the order of `fields`.
// Object form: every member must name a field. Array form: the values by position,
// every field given except trailing ones that may be left off, no extra element.
// Any other JSON kind is refused.
Read<std::vector<const Json*>> record_fields(const Json& value, std::span<const FieldSpec> fields);

// Which forms an enumeration word may take besides the bare word.
enum class WordForms {
    Stored,  // also {"WORD": null}
    Request, // also {"WORD": null} and {"WORD": {}}
};

// The index of the word in `words`, read from a field's value.
Read<std::size_t> read_word(const Json* value, std::span<const std::string_view> words, WordForms forms);

template <typename Enum, std::size_t N>
Read<Enum> read_enum(const Json* value, const std::array<std::string_view, N>& words, WordForms forms) {
    auto index = read_word(value, words, forms);
    if (!index) return tl::make_unexpected(index.error());
    return static_cast<Enum>(*index);
}

// Required fields: present and of the kind. Optional fields: absent or null is
// nothing, otherwise the kind. Unsigned numbers must be non-negative integers that fit
// the width (a fractional number such as 3.0 is refused).
Read<std::string> required_text(const Json* value);
Read<std::optional<std::string>> optional_text(const Json* value);
Read<bool> required_bool(const Json* value);
Read<std::optional<bool>> optional_bool(const Json* value);
Read<std::optional<std::uint64_t>> optional_u64(const Json* value);
Read<std::optional<std::uint32_t>> optional_u32(const Json* value);

} // namespace selka::core_fields
