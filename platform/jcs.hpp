#pragma once

// RFC 8785 canonical JSON (the JSON Canonicalization Scheme): members ordered by the
// UTF-16 code units of their names, no white space, strings escaped as ECMAScript's
// JSON.stringify escapes them, numbers written as ECMAScript writes a double.
//
// It is a different text from write_sorted_compact (members by UTF-8 bytes, integers
// of any size, non-integers in the shortest form that keeps them non-integers); digests
// taken over one never stand in for the other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

enum class JcsError {
    TooDeep,           // an array or object nested deeper than the limit
    UnsupportedNumber, // a number the options refuse (or, never from our reader, NaN or infinity)
    InvalidString,     // a string or member name that is not valid UTF-8
};

struct JcsOptions {
    // The top value is at depth 0 and each array or object inside another one level
    // deeper; a container deeper than this is refused.
    std::size_t max_depth = 512;
    // Write only integers of magnitude at most 2^53 - 1 and refuse every other number,
    // so that the text never depends on how a double is rounded.
    bool safe_integers_only = false;
    // A member of the top-level object that is left out of the text, as when the text is
    // digested to produce that very member.
    std::optional<std::string_view> omit_top_level_member{};
};

// The canonical text of the value, or the first reason it cannot be written.
tl::expected<std::string, JcsError> write_jcs(const Json& value, const JcsOptions& options = {});

// ECMAScript's Number::toString of a finite double ("1e+21", "0.000001", "5e-324",
// "-0" written as "0"); nullopt for NaN and the infinities, which JSON cannot carry.
std::optional<std::string> ecmascript_number_text(double value);

// True when `a` sorts before `b` by UTF-16 code units (a proper prefix first). Both are
// taken as UTF-8; this differs from byte order only where one name has a character
// above U+FFFF and the other one from U+E000 to U+FFFF at the same place.
bool utf16_order_less(std::string_view a, std::string_view b) noexcept;

} // namespace selka
