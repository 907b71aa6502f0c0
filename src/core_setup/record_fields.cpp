/*
 * Provides the strict building blocks for reading JSON records. record_fields lines up the members
 * of an object or the elements of an array with a field list, and the other readers each turn one
 * resulting pointer into a typed value or a refusal. A null pointer stands for a field that was
 * not given: the required readers refuse it, while the optional ones treat it like JSON null.
 */
#include "core_setup/record_fields.hpp"

#include <limits>

namespace selka::core_fields {

// The result has one slot per field, in list order. Its pointers lead into `value`, which must
// outlive them. With fields mode and devices, an object holding only devices gives {null,
// pointer}; the object form does not refuse the missing member here but leaves that to the reader
// of the field.
Read<std::vector<const Json*>> record_fields(const Json& value, std::span<const FieldSpec> fields) {
    std::vector<const Json*> found(fields.size(), nullptr);
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member) {
            std::size_t index = 0;
            while (index < fields.size() && fields[index].name != member.key())
                ++index;
            if (index == fields.size()) return refuse("unknown member " + member.key());
            found[index] = &member.value();
        }
        return found;
    }
    if (value.is_array()) {
        // Array elements have no names, so only fields at the end can be left off. The minimum is
        // the position of the last required field plus one: required, optional, required needs 3
        // elements, while required, optional needs 1.
        std::size_t fewest = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].may_be_left_off) fewest = i + 1;
        }
        if (value.size() < fewest || value.size() > fields.size())
            return refuse("array form with " + std::to_string(value.size()) + " elements");
        for (std::size_t i = 0; i < value.size(); ++i)
            found[i] = &value[i];
        return found;
    }
    return refuse("a record must be an object or an array");
}

// Returns the position of the word in `words`, so the caller's table order gives the result its
// meaning. Comparison is exact, including case.
Read<std::size_t> read_word(const Json* value, std::span<const std::string_view> words, WordForms forms) {
    if (value == nullptr) return refuse("missing enumeration");
    const std::string* word = nullptr;
    if (value->is_string()) {
        word = value->get_ptr<const std::string*>();
    } else if (value->is_object() && value->size() == 1) {
        const Json& behind = value->begin().value();
        bool empty_object = behind.is_object() && behind.empty();
        // Null behind the word is accepted in both forms, an empty object only in
        // WordForms::Request.
        if (!behind.is_null() && !(forms == WordForms::Request && empty_object))
            return refuse("enumeration word with a value behind it");
        word = &value->begin().key();
    } else {
        return refuse("an enumeration must be a word");
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == *word) return i;
    }
    return refuse("unknown word " + *word);
}

Read<std::string> required_text(const Json* value) {
    if (value == nullptr || !value->is_string()) return refuse("text required");
    return value->get<std::string>();
}

Read<std::optional<std::string>> optional_text(const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return refuse("text or null required");
    return std::optional<std::string>(value->get<std::string>());
}

Read<bool> required_bool(const Json* value) {
    if (value == nullptr || !value->is_boolean()) return refuse("boolean required");
    return value->get<bool>();
}

Read<std::optional<bool>> optional_bool(const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return refuse("boolean or null required");
    return std::optional<bool>(value->get<bool>());
}

Read<std::optional<std::uint64_t>> optional_u64(const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    // The kind is tested before the conversion, so negative and fractional numbers are refused
    // instead of being converted.
    if (json_number_kind(*value) != JsonNumberKind::NonNegativeInteger)
        return refuse("non-negative integer or null required");
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Read<std::optional<std::uint32_t>> optional_u32(const Json* value) {
    auto wide = optional_u64(value);
    if (!wide) return tl::make_unexpected(wide.error());
    if (!*wide) return std::optional<std::uint32_t>();
    // Checked before narrowing, which would drop the high bits: 4294967295 passes, 4294967296 is
    // refused.
    if (**wide > std::numeric_limits<std::uint32_t>::max()) return refuse("number beyond 32 bits");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**wide));
}

} // namespace selka::core_fields
