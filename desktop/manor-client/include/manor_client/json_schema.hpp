#pragma once

// The evaluator of the JSON Schema (draft 2020-12) subset that the routing documents
// use, and the registry that holds documents by their "$id". It knows exactly these
// keywords: "$ref", "type", "const", "enum", "allOf", "anyOf", "oneOf", "if"/"then",
// "minimum", "minLength", "maxLength", "pattern" (two fixed patterns only), "format"
// ("date-time" only), "items", "required", "properties" and "additionalProperties"
// false. Every other keyword neither accepts nor rejects.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

// Schema nodes nested (or references followed) deeper than this reject the value.
inline constexpr unsigned kMaxSchemaDepth = 64;

// The two patterns the evaluator recognises, by their exact text; any other pattern
// rejects every string.
inline constexpr std::string_view kSha256Pattern = "^[0-9a-f]{64}$";
inline constexpr std::string_view kUtcDateTimePattern =
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$)";

namespace detail {
struct CompiledSchemas;
}

// Parsed schema documents keyed by their "$id". Documents never move once added, so a
// pointer to one stays good for the registry's life. Each addition also prepares the
// documents for evaluation (keywords picked out, references resolved), so a registry is
// built first and then only read, from any number of threads.
class SchemaRegistry {
public:
    SchemaRegistry();
    SchemaRegistry(SchemaRegistry&&) noexcept;
    SchemaRegistry& operator=(SchemaRegistry&&) noexcept;
    ~SchemaRegistry();

    // Parses the text and enters it under its "$id", which must be a string. The error
    // says what was wrong with the text.
    tl::expected<void, std::string> add_text(std::string_view text);
    void add(std::string id, Json document);

    // The document entered under exactly this "$id", or nullptr.
    const Json* find(std::string_view id) const;

    const detail::CompiledSchemas& compiled() const { return *compiled_; }

private:
    void prepare();

    std::map<std::string, JsonBox, std::less<>> documents_;
    std::unique_ptr<detail::CompiledSchemas> compiled_;
};

// True when `value` satisfies `schema`. `document` is the one a reference that begins
// with "#" resolves in; `depth` starts at 0. Never says why a value was rejected.
bool check_schema_node(const SchemaRegistry& registry, const Json& document, const Json& schema,
                       const Json& value, unsigned depth);

} // namespace selka
