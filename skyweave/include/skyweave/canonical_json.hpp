#pragma once

// The registry's one byte form of a JSON value and its one reader. Seals, receipts, the
// identity and head records and service request lines are all written canonically, so
// a digest taken over a value never depends on who built it; every JSON text the
// registry receives is read strictly, so nothing ambiguous is ever digested.

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {

// The deepest nesting the reader accepts (objects and arrays, the outermost counting as 1).
inline constexpr std::size_t kMaxJsonDepth = 127;

// Exactly one JSON text (white space around it allowed), valid UTF-8, no byte order mark,
// no repeated member name, finite numbers, at most kMaxJsonDepth levels. Numbers keep
// their kind: an integer without sign or fraction up to 2^64 - 1 is unsigned, a negative
// one down to -2^63 is signed, everything else ("-0", "1.0", "1e2", larger integers) is
// a double. Any fault is JSON_INVALID.
RegistryResult<Json> parse_json_value(std::string_view text);

// Appends the canonical text of the value: no white space, members in byte order of
// their names, strings escaped only where JSON requires it, doubles in their shortest
// round-trip digits and always with a fraction mark or an exponent ("1.0", "1e+16").
// JSON_INVALID for a string that is not valid UTF-8 or a value JSON cannot carry (what
// was appended before stays in `out`).
RegistryResult<void> write_canonical_json(const Json& value, std::string& out);

// The canonical text of the value in a new buffer.
RegistryResult<std::string> canonical_json_text(const Json& value);

} // namespace selka::skyweave
