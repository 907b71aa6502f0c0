#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace selka {

// The one JSON value type. Objects keep each member name once, ordered by the names'
// UTF-8 bytes; numbers keep their kind (see JsonNumberKind). Include
// <nlohmann/json.hpp> only in sources that build or walk values.
using Json = nlohmann::json;

// A JSON value held by value in records whose headers must stay light: copies deep,
// defaults to null.
class JsonBox {
public:
    JsonBox();
    JsonBox(const Json& value);
    JsonBox(Json&& value);
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    const Json& get() const noexcept { return *value_; }
    Json& get() noexcept { return *value_; }
    bool is_null() const noexcept;

private:
    std::unique_ptr<Json> value_;
};

enum class DuplicateKeys {
    Refuse,    // a repeated member name fails the read, naming the member
    LaterWins, // the last occurrence of a member replaces the earlier ones
};

struct JsonReadOptions {
    DuplicateKeys duplicates = DuplicateKeys::Refuse;
    std::size_t max_depth = 128; // nested objects and arrays, the outermost counting as 1
};

enum class JsonErrorKind { Syntax, InvalidUtf8, DuplicateKey, TooDeep, NumberOutOfRange };

struct JsonError {
    JsonErrorKind kind;
    std::string message;
    std::string key; // the repeated member name, for DuplicateKey
};

// Strict reader: exactly one JSON text (surrounding white space allowed) and every byte
// of the input part of it, valid UTF-8 throughout, no byte order mark, finite numbers
// only. A syntax error names the byte offset where it was found. Never throws for bad
// input.
tl::expected<Json, JsonError> read_json(std::string_view text, JsonReadOptions options = {});

// Compact text with no white space outside strings and members in byte order of
// their names. Only the quotation mark, the backslash and U+0000..U+001F are escaped
// (\b \t \n \f \r by name, the rest as \u00xx in lower case); everything else,
// the solidus, U+007F and non-ASCII characters included, is written as its bytes.
std::string write_sorted_compact(const Json& value);

// The same text handed to `sink` in consecutive chunks as it is written, without
// building it whole (a digest reads it this way).
using JsonChunkSink = std::function<void(std::string_view chunk)>;
void write_sorted_compact_to(const Json& value, const JsonChunkSink& sink);

// Appends one text as a JSON string escaped exactly as the compact writers escape it, for
// writers that lay out their own records (members in a declared order) around it.
void append_json_string(std::string& out, std::string_view text);

// The same text indented by two spaces, members on their own lines, no final newline.
std::string write_pretty(const Json& value);

enum class JsonNumberKind { NonNegativeInteger, NegativeInteger, NonInteger };

// The kind of a number value (nullopt for non-numbers). An integer built in code from a
// signed type with a value >= 0 is a NonNegativeInteger like one read from text.
std::optional<JsonNumberKind> json_number_kind(const Json& value);

// The number when the value is a JSON integer from 0 to 2^64 - 1 (7, never 7.0, 7e0, -7
// or "7"); nothing for every other value.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// Lenient member access for replies of peers: the member, or a null value when the
// value is not an object or has no such member.
const Json& member_or_null(const Json& object, std::string_view key);

// The member itself, or nothing when the value is not an object or has no such member
// (a member that is present as null is found).
const Json* find_member(const Json& object, std::string_view key);

// The member's text when it is a string; nothing otherwise.
const std::string* string_member(const Json& object, std::string_view key);

// Structural equality that keeps number kinds apart: 7 and 7.0 differ, while an
// integer 7 compares equal to 7 however it was built.
bool json_equal(const Json& a, const Json& b);

} // namespace selka
